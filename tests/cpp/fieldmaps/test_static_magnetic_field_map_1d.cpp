// Static_Magnetic_FieldMap_1d: the paraxial field of an on-axis Bz, both
// instances.  Maxwell's equations by fourth-order differences inside one cell
// (exact for the cubic polynomials of one cell, so div and curl vanish to
// rounding), closed forms for constant and linear samples, the window and the
// static field, smoothing by hand, refusals, and tracking: Busch's theorem and
// the Larmor angle -int Bz dz / (2 B rho), independent of the thread count.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <type_traits>
#include <vector>

#include "fieldmaps/static_magnetic_field_map_1d.hpp"
#include "support/field_element_test_support.hpp"
#include "support/maxwell_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

namespace {

using field_element_test::particle;
using field_element_test::tracked;

Mesh1d samples(std::vector<double> const& v) {
  Mesh1d m(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) m(i) = v[i];
  return m;
}

Mesh1d random_samples(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Mesh1d m(n);
  for (std::size_t i = 0; i < n; ++i) m(i) = value(gen);
  return m;
}

template <class Map>
class StaticMap1d : public ::testing::Test {};
using Instances = ::testing::Types<Static_Magnetic_FieldMap_1d_LINT, Static_Magnetic_FieldMap_1d_CINT>;
TYPED_TEST_SUITE(StaticMap1d, Instances);

// Inside a cell every component is a polynomial of degree <= 3 in x, y and z,
// for which the five-point difference is exact: div B is zero to rounding at
// random points of every kind of cell (first, inner, last), on and off the
// axis, while the gradients themselves are of order 1e-1 T/mm; so is curl B
// for the cubic instance, whose B'' is the derivative of its B'.  (The
// linear one's B' is constant in a cell: its B'' comes from the second
// differences and the curl it leaves inside a cell is balanced by the jumps
// of Br at the nodes; its convergence is the next test.)
TYPED_TEST(StaticMap1d, DivergenceAndCurlVanishInsideACell) {
  const double hz_mm = 10;
  TypeParam map(random_samples(8, 7), hz_mm / ZLV::mm_per_m);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> frac(0.25, 0.75), transverse(-6.0, 6.0);
  const double h = 0.02;  // mm, the stencil stays inside the cell
  for (int cell : {0, 1, 3, 5, 6}) {
    for (int k = 0; k < 4; ++k) {
      const double x = k == 0 ? 0.0 : transverse(gen), y = k == 0 ? 0.3 : transverse(gen);
      const double z = (cell + frac(gen)) * hz_mm;
      const auto dc = maxwell_test::div_curl(map, x, y, z, h);
      const double scale = maxwell_test::gradient_scale(map, x, y, z, h);
      ASSERT_GT(scale, 1e-3);
      EXPECT_LT(std::fabs(dc.div), 1e-11 * scale) << "cell " << cell;
      if (std::is_same<TypeParam, Static_Magnetic_FieldMap_1d_CINT>::value) {
        for (double c : dc.curl) EXPECT_LT(std::fabs(c), 1e-11 * scale) << "cell " << cell;
      }
    }
  }
}

// The bell B(z) = B0/(1 + z^2/a^2) sampled from its peak (B' = 0 and B'' at
// its largest on the first node, as at a cathode in a solenoid) to 3a: the
// off-axis field at rho = a/4 against the expansion of the bell's own
// derivatives, in the first, a middle and the last node interval, falls at
// least as fast as the spacing as the sampling is refined (the cubic one as
// its square), and at the finest (hz = a/16) is near the spline's smoothing,
// (hz^2/6) B'' = 1.3e-3 B0 at the peak.  (A first interval whose third
// derivative were the second difference would grow as 1/hz there.)
TYPED_TEST(StaticMap1d, OffAxisFieldConvergesInEveryInterval) {
  const double a = 40, B0 = 0.5, x = 6, y = 8;  // mm, T; rho = 10 mm
  auto bell = [&](int D, double z) {
    const double u = z / a, q = 1 + u * u;
    const double d[4] = {1 / q, -2 * u / (q * q), (6 * u * u - 2) / (q * q * q),
                         24 * u * (1 - u * u) / (q * q * q * q)};
    return B0 * d[D] / std::pow(a, D);
  };
  const bool cubic = std::is_same<TypeParam, Static_Magnetic_FieldMap_1d_CINT>::value;
  double previous = 0;
  for (int refine = 0; refine < 3; ++refine) {
    const std::size_t cells = std::size_t(12) << refine;
    const double hz = 3 * a / double(cells);
    Mesh1d Bz(cells + 1);
    for (std::size_t i = 0; i <= cells; ++i) Bz(i) = bell(0, double(i) * hz);
    TypeParam map(Bz, hz / ZLV::mm_per_m);
    double error = 0;  // T
    for (double s : {0.3, 0.7, 0.5 * double(cells), double(cells) - 0.6}) {
      const double z = s * hz, r2 = x * x + y * y;
      const auto B = map.get_field(x, y, z, 0).second;
      const double G = -bell(1, z) / 2 + r2 / 16 * bell(3, z);
      error = std::max({error, std::fabs(B[0] - x * G), std::fabs(B[1] - y * G),
                        std::fabs(B[2] - (bell(0, z) - r2 / 4 * bell(2, z)))});
    }
    if (refine > 0) {
      EXPECT_LT(error, (cubic ? 0.3 : 0.6) * previous) << "refinement " << refine;
    }
    previous = error;
  }
  EXPECT_LT(previous, (cubic ? 1.5e-3 : 5e-3) * B0);  // hz = a/16
}

// Constant samples: Bz = B on and off the axis, the transverse field is the
// static field alone (the cubic ends reproduce constants).
TYPED_TEST(StaticMap1d, ConstantSamplesGiveAUniformField) {
  TypeParam map(samples({0.7, 0.7, 0.7, 0.7, 0.7, 0.7}), 0.01);
  map.set_static_Bfield(0.01, -0.02, 0.1);
  for (double z : {0.0, 3.0, 17.5, 33.3, 50.0})
    for (double r : {0.0, 1.0, 25.0}) {
      const auto f = map.get_field(r, -0.5 * r, z, 0);
      EXPECT_NEAR(f.second[0], 0.01, 1e-15);
      EXPECT_NEAR(f.second[1], -0.02, 1e-15);
      EXPECT_NEAR(f.second[2], 0.8, 1e-14);
      EXPECT_EQ(f.first[0], 0.0);
    }
}

// The window: zero outside [z0, z1], the static field alone beyond the last
// node, set_length(-1) back to the whole map whatever z0 is, set_z0 moving
// the entrance and keeping z1.
TYPED_TEST(StaticMap1d, WindowAndStaticFieldBeyondTheNodes) {
  TypeParam map(samples({1, 1, 1, 1, 1}), 0.01, 0.06);  // nodes up to 40 mm, element 60 mm
  map.set_static_Bfield(0.1, 0.2, 0.3);
  EXPECT_DOUBLE_EQ(map.get_length(), 0.06);
  EXPECT_EQ(map.get_nsteps(), 4);
  const auto inside = map.get_field(2, 1, 20, 0).second;
  EXPECT_NEAR(inside[2], 1.3, 1e-14);
  for (double z : {40.5, 55.0, 60.0}) {
    const auto f = map.get_field(2, 1, z, 0).second;
    EXPECT_EQ(f[0], 0.1);
    EXPECT_EQ(f[1], 0.2);
    EXPECT_EQ(f[2], 0.3);
  }
  for (double z : {-1e-9, 60.001}) {
    const auto f = map.get_field(2, 1, z, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.second[i], 0.0) << z;
  }
  map.set_z0(0.015);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.06);
  EXPECT_NEAR(map.get_length(), 0.045, 1e-15);
  EXPECT_NEAR(map.get_field(0, 0, 5, 0).second[2], 1.3, 1e-14);   // map coordinate 20 mm
  EXPECT_EQ(map.get_field(0, 0, 30, 0).second[2], 0.3);             // map coordinate 45 mm
  map.set_length(-1);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.04);
  EXPECT_NEAR(map.get_length(), 0.025, 1e-15);
  map.set_hz(0.02);  // the spacing alone
  EXPECT_DOUBLE_EQ(map.get_hz(), 0.02);
  EXPECT_DOUBLE_EQ(map.get_z1(), 0.04);
  EXPECT_EQ(map.get_nz(), 5.0);
}

// Smoothing by hand on x^2 samples: one pass [0, 2, 5, 10, 16], two passes
// [0, 2.5, 6, 10.5, 16]; smooth(0) restores the samples exactly.  A huge pass
// count ends (the passes settle) on the straight line between the ends.
TYPED_TEST(StaticMap1d, SmoothingReplacesInnerNodesByNeighbourMeans) {
  TypeParam map(samples({0, 1, 4, 9, 16}), 0.01);
  auto nodes = [&] { return std::vector<double>(map.get_Bz().begin(), map.get_Bz().end()); };
  map.set_smooth(1);
  EXPECT_EQ(nodes(), (std::vector<double>{0, 2, 5, 10, 16}));
  map.set_smooth(2);
  EXPECT_EQ(nodes(), (std::vector<double>{0, 2.5, 6, 10.5, 16}));
  map.set_smooth(0);
  EXPECT_EQ(nodes(), (std::vector<double>{0, 1, 4, 9, 16}));
  for (std::size_t n : {4, 5, 6, 11}) {
    const Mesh1d raw = random_samples(n, unsigned(n));
    TypeParam big(raw, 0.01);
    big.set_smooth(ULONG_MAX);
    const auto& b = big.get_Bz();
    for (std::size_t j = 0; j < n; ++j)
      EXPECT_NEAR(b(j), raw(0) + (raw(n - 1) - raw(0)) * double(j) / double(n - 1), 1e-12) << n;
  }
  TypeParam two(samples({1, 2}), 0.01);
  two.set_smooth(5);
  EXPECT_EQ(two.get_Bz()(1), 2.0);
}

// A NaN sample is a place no particle can be: where it enters Bz the electric
// field is NaN (the integrator's loss test), on the axis too.
TYPED_TEST(StaticMap1d, NaNSamplesMarkTheirCells) {
  TypeParam map(samples({1, 1, NAN, 1, 1, 1, 1}), 0.01);
  EXPECT_TRUE(std::isnan(map.get_field(0, 0, 15, 0).first[0]));
  EXPECT_TRUE(std::isnan(map.get_field(1, 2, 15, 0).first[0]));
  EXPECT_EQ(map.get_field(1, 2, 55, 0).first[0], 0.0);
  const Particle out = tracked(map, particle(ZLV::protonmass, 1, 1.0, 0, 0, 0, 50));
  EXPECT_FALSE(std::isnan(out.S_lost));
  EXPECT_LT(out.S_lost, 0.03);  // at the latest in the cells next to the NaN node
}

TYPED_TEST(StaticMap1d, RefusesAnEmptyMesh) {
  const auto errors = ZLV::error_line_count();
  try {
    TypeParam map(Mesh1d(0), 0.01);
    ADD_FAILURE() << "built";
  } catch (ZLV::EXCEPTION e) {
    EXPECT_EQ(e, ZLV::INPUT_ERROR);
  }
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(ZLV::last_error_line(), "Static_Magnetic_FieldMap_1d: mesh Bz has an empty axis (shape 0)");
  // One node is a map: a single sample, no cells.
  TypeParam one(samples({0.5}), 0.01);
  EXPECT_EQ(one.get_nsteps(), 0);
  EXPECT_EQ(one.get_field(1, 1, 0, 0).second[2], 0.5);
}

// The default map: 4 zero samples, no length; its field is zero everywhere
// (the zero spacing is never divided into a NaN).
TYPED_TEST(StaticMap1d, DefaultMap) {
  TypeParam map;
  EXPECT_EQ(map.get_nz(), 4.0);
  EXPECT_EQ(map.get_hz(), 0.0);
  EXPECT_EQ(map.get_length(), 0.0);
  EXPECT_EQ(map.get_nsteps(), 1);
  const auto f = map.get_field(1, 2, 0, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.first[i], 0.0);
    EXPECT_EQ(f.second[i], 0.0);
  }
}

// A solenoid-like bell Bz = B0/(1 + (z - zc)^2/a^2) that vanishes at both
// ends: a proton entering parallel at (x0, 0) leaves with its mechanical
// angular momentum x y' - y x' back at zero (Busch's theorem), its position
// turned by the Larmor angle -int Bz dz/(2 B rho) (paraxial), and the same
// bits on 1 and 3 threads.
TYPED_TEST(StaticMap1d, TrackingKeepsBuschsTheoremAndTurnsByTheLarmorAngle) {
  const std::size_t n = 201;
  const double hz_mm = 5, zc = 500, a = 60, B0 = 0.5;
  Mesh1d Bz(n);
  double integral = 0;  // T mm, trapezoidal over the samples (exact for the linear instance)
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (double(i) * hz_mm - zc) / a;
    Bz(i) = B0 / (1 + u * u) - B0 / (1 + (zc / a) * (zc / a));
    integral += (i == 0 || i + 1 == n ? 0.5 : 1.0) * Bz(i) * hz_mm;
  }
  TypeParam map(Bz, hz_mm / ZLV::mm_per_m);
  map.set_odeint_algorithm("rk4");
  map.set_odeint_epsabs(1e-10);
  map.set_nsteps(800);
  const double Pc = 100;  // MeV/c, B rho = 0.3336 T m
  const Particle in = particle(ZLV::protonmass, 1, 1.0, 0, 0, 0, Pc);
  const Particle out = tracked(map, in);
  const double L_out = out.x * out.yp - out.y * out.xp;  // mm mrad
  EXPECT_LT(std::fabs(L_out), 1e-6);
  const double Brho_T_mm = Pc / ZLV::MeV_per_T_m * ZLV::mm_per_m;
  const double larmor = -integral / (2 * Brho_T_mm);
  EXPECT_NEAR(std::atan2(out.y, out.x), larmor, 2e-3 * std::fabs(larmor));
  EXPECT_GT(std::fabs(larmor), 0.1);
  field_element_test::expect_thread_independent(
      map, zlv_test::bunch_of({in, particle(ZLV::protonmass, 1, -2, 1, 3, -0.5, Pc)}));
}

}  // namespace

// Linear instance only: Br = -a r/2 inside every interval of linear samples
// a z, Bz independent of the radius, and at the last node the slope of the
// last interval.
TEST(StaticMap1dLinear, LinearSamplesGiveTheFirstOrderField) {
  const double hz_mm = 10, slope = 0.02;  // T/mm
  std::vector<double> v;
  for (int i = 0; i < 6; ++i) v.push_back(slope * i * hz_mm);
  Static_Magnetic_FieldMap_1d_LINT map(samples(v), hz_mm / ZLV::mm_per_m);
  for (double z : {3.0, 25.0, 47.0, 50.0}) {
    const auto B = map.get_field(3, -4, z, 0).second;
    EXPECT_NEAR(B[0], -slope * 3 / 2, 1e-15) << z;
    EXPECT_NEAR(B[1], slope * 4 / 2, 1e-15) << z;
    EXPECT_NEAR(B[2], slope * z, 1e-13) << z;
  }
  // A kink: at the last node the slope is that of the last interval (near the
  // axis, where the r^3 term of the kink's second differences is 1e-9 T).
  Static_Magnetic_FieldMap_1d_LINT kink(samples({0, 0, 0, 1}), 0.01);
  EXPECT_NEAR(kink.get_field(0.02, 0, 30, 0).second[0], -0.02 * 0.1 / 2, 1e-9);
  EXPECT_NEAR(kink.get_field(0.02, 0, 15, 0).second[0], 0.0, 1e-9);
}
