// The step bound of a volume run's drivers: where no step reaches it, the
// bounded evolution loop is GSL's driver itself, bit for bit (the same
// states, times, next steps and step counts, chunk after chunk), for every
// driven algorithm; and the bound keeps every step in front of a field it
// approaches and ends it on the near side of the planes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>

#include "numerics/parallel_ode_solver.hpp"
#include "volume/volume_field_sum.hpp"
#include "volume/volume_motion.hpp"
#include "volume/volume_step_bound.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(VolumeStepBound, WithoutABoundInReachTheLoopIsTheDriverBitForBit) {
  gsl_set_error_handler_off();
  // Crossed static fields fill the volume; a field far behind the particles
  // gives a bound that no step reaches.
  Volume V;
  V.set_static_Efield(2e5, 0, -1e6);
  V.set_static_Bfield(0.05, 0, 0.4);
  V.set_s0(-1.0);
  V.set_s1(1.0);
  Volume far = V;
  far.add(constant_field(0.1, {0, 0, 1e6}, {0, 0, 0}), 0, 0, -200.0);
  far.set_s0(-1.0);
  VolumeFieldSum sum(V);
  const VolumeStepBound none(V), behind(far);
  ASSERT_EQ(behind.shortest_slab(), 100.0);
  for (char const* algorithm : {"rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "yoshida4"}) {
    for (VolumeStepBound const* bound : {&none, &behind}) {
      ZLV::volume::OdeParams P;
      P.mass = zlv_test::electron_species.mass;
      P.Q = zlv_test::electron_species.Q;
      P.a = nan_value;
      P.s0 = V.get_s0();
      P.s1 = V.get_s1();
      P.volume = &V;
      P.field = &sum;
      std::vector<gsl_odeiv2_system> systems(2, gsl_odeiv2_system{ZLV::volume::equations_of_motion, nullptr, 10, &P});
      Parallel_ODE_Solver solver;
      ASSERT_TRUE(solver.set_odeint_algorithm(algorithm));
      solver.init_gsl_drivers(systems, 1e-6, 0);
      gsl_odeiv2_driver *a = solver.gsl_drivers[0], *b = solver.gsl_drivers[1];
      double ya[10] = {0.3, -0.2, 0.0, 0.4, -0.1, 3.0, 0, 0, 0, 0}, yb[10];
      std::memcpy(yb, ya, sizeof ya);
      double ta = 0, tb = 0;
      gsl_odeiv2_driver_reset_hstart(a, 5.0);
      gsl_odeiv2_driver_reset_hstart(b, 5.0);
      for (int chunk = 1; chunk <= 4; ++chunk) {  // chunks carry the driver's step
        ASSERT_EQ(gsl_odeiv2_driver_apply(a, &ta, 60.0 * chunk, ya), GSL_SUCCESS) << algorithm;
        ASSERT_EQ(ZLV::volume::bounded_driver_apply(b, &tb, 60.0 * chunk, yb, P.mass, *bound), GSL_SUCCESS)
            << algorithm;
        const std::string what = std::string(algorithm) + " chunk " + std::to_string(chunk);
        EXPECT_TRUE(same_bits(ta, tb)) << what;
        EXPECT_TRUE(same_bits(a->h, b->h)) << what;
        EXPECT_EQ(a->n, b->n) << what;
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(same_bits(ya[i], yb[i])) << what << " component " << i;
      }
      EXPECT_GT(a->n, 0u) << algorithm;
    }
  }
}

// From points before, inside and beyond a slab of 50 mm (unrotated and
// turned), moving either way in time, fast or slow: the bounded step never
// carries a particle in a straight line past a plane ahead (from on a
// plane, a step goes at most a margin of 1e-9 of the slab across), and
// from outside never past the slab's first half.
TEST(VolumeStepBound, AStepEndsBeforeThePlanesAhead) {
  for (double yaw : {0.0, 0.4}) {
    Volume V;
    V.add(constant_field(0.05, {0, 0, 1e6}, {0, 0, 0}), 0, 0, 0.1, 0, 0, yaw);
    const VolumeStepBound bound(V);
    Frame const& f = V.get_element_placements()[0].field_frame;
    const double m = zlv_test::electron_species.mass, L = 50, across = 2e-9 * L;
    for (double z_nominal : {-300.0, -1.0, 0.0, 20.0, 49.9, 50.0, 80.0})
      for (double P : {-5.0, -0.01, 0.01, 5.0})
        for (double direction : {1.0, -1.0}) {
          // The momentum along the slab's axis, a little across it.
          const StaticVector<3> r = f.to_parent(StaticVector<3>(1.0, -2.0, z_nominal));
          const double z_local = f.to_local(r)[2];  // as rounded
          const StaticVector<3> p = f.vector_to_parent(StaticVector<3>(0.1 * P, 0.0, P));
          const double y[10] = {r[0], r[1], r[2], p[0], p[1], p[2], 0, 0, 0, 0};
          const double h = bound.bound(direction * 1e5, y, m);
          ASSERT_TRUE(h * direction > 0);
          const double speed = direction * P / ZLV::norm4(m, p[0], p[1], p[2]);  // along the axis
          const double z_end = z_local + speed * std::fabs(h);
          const std::string what = "z " + std::to_string(z_local) + " P " + std::to_string(P) + " dir " +
                                   std::to_string(direction) + " yaw " + std::to_string(yaw);
          if (z_local < 0) {
            EXPECT_LT(z_end, z_local > -across ? across : 0.0) << what;
            EXPECT_LE(std::fabs(h), L / 2 - z_local + 1e-9) << what;
          } else if (z_local >= L) {
            EXPECT_GT(z_end, z_local < L + across ? L - across : L) << what;
            EXPECT_LE(std::fabs(h), L / 2 + z_local - L + 1e-9) << what;
          } else {
            EXPECT_TRUE(z_end >= -across && z_end <= L + across) << what << ": ends at " << z_end;
            if (z_local > across && z_local < L - across) {
              EXPECT_TRUE(z_end > 0 && z_end < L) << what << ": ends at " << z_end;
            }
          }
        }
  }
}

}  // namespace
