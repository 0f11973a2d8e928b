// One beamline two ways: a Lattice integrating its field elements in s, and
// a Volume holding the same lattice integrated in time, agree at s1.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "elements/drift.hpp"
#include "magnets/quadrupole.hpp"
#include "lattice/lattice.hpp"
#include "support/closed_forms.hpp"
#include "volume_test_support.hpp"

using namespace volume_test;

namespace {
class VolumeVsLattice : public zlv_test::SeededTest<2> {};

Bunch6d probe_bunch() {
  Bunch6d b(3);
  b.get_particle(0) = zlv_test::particle(zlv_test::proton, 1.0, 0.5, -2.0, 0.3, 0.0, 150.0);
  b.get_particle(1) = zlv_test::particle(zlv_test::proton, -0.5, -1.0, 0.7, 0.0, 0.2, 160.0);
  b.get_particle(2) = zlv_test::particle(zlv_test::proton, 0.0, 2.0, 0.0, -1.5, -0.1, 140.0);
  return b;
}
}  // namespace

TEST_F(VolumeVsLattice, DriftsAndUniformFieldsAgreeAtS1) {
  auto lattice = std::make_shared<Lattice>();
  lattice->append(std::make_shared<Drift>(0.3));
  auto f1 = constant_field(0.5, {2e5, 0, 1e5}, {0, 0.02, 0.01});
  auto f2 = constant_field(0.4, {0, -1e5, 0}, {0.01, 0, 0.03});
  for (auto const& f : {f1, f2}) {
    f->set_odeint_algorithm("rkf45");
    f->set_odeint_epsabs(1e-10);
    f->set_nsteps(50);
  }
  lattice->append(f1);
  lattice->append(std::make_shared<Drift>(0.2));
  lattice->append(f2);
  const Bunch6d in = probe_bunch();
  const Bunch6d by_lattice = lattice->track(in);

  Volume V;
  V.add(std::shared_ptr<Lattice const>(lattice), 0, 0, 0);
  V.odeint_algorithm = "rkf45";
  V.odeint_epsabs = 1e-10;
  V.dt_mm = 5;
  const Bunch6d by_volume = V.track(in);
  ASSERT_EQ(by_volume.size(), 3u);
  EXPECT_NEAR(by_volume.get_S(), by_lattice.get_S(), 1e-12);
  for (std::size_t i = 0; i < 3; ++i) {
    Particle const& a = by_lattice.get_particle(i);
    Particle const& b = by_volume.get_particle(i);
    EXPECT_NEAR(b.x, a.x, 1e-6);
    EXPECT_NEAR(b.xp, a.xp, 1e-6);
    EXPECT_NEAR(b.y, a.y, 1e-6);
    EXPECT_NEAR(b.yp, a.yp, 1e-6);
    EXPECT_NEAR(b.t, a.t, 1e-6);
    EXPECT_NEAR(b.Pc, a.Pc, 1e-6 * a.Pc);
  }
}

// A quadrupole placed in a volume against its thick-lens matrix: the linear
// map holds to second order in the amplitudes (x 1 mm, x' 1 mrad give
// deviations of order K x^2 L ~ 1e-3 mm).
TEST_F(VolumeVsLattice, QuadrupoleAgainstThickLensMatrix) {
  const double L = 0.4, K1 = 2.0, P = 200.0;  // m, 1/m^2, MeV/c
  Volume V;
  V.add(std::make_shared<Quadrupole>(L, P, K1), 0, 0, 0);
  V.odeint_algorithm = "rk8pd";
  V.odeint_epsabs = 1e-10;
  V.dt_mm = 5;
  Bunch6d in(1);
  in.get_particle(0) = zlv_test::particle(zlv_test::proton, 1.0, 1.0, 1.0, -1.0, 0, P);
  const Bunch6d out = V.track(in);
  ASSERT_EQ(out.size(), 1u);
  const zlv_test::M2 mx = zlv_test::plane_matrix(K1, L), my = zlv_test::plane_matrix(-K1, L);
  Particle const& p = out.get_particle(0);
  EXPECT_NEAR(p.x, mx.m11 * 1.0 + mx.m12 * 1.0, 2e-3);
  EXPECT_NEAR(p.xp, mx.m21 * 1.0 + mx.m22 * 1.0, 2e-3);
  EXPECT_NEAR(p.y, my.m11 * 1.0 - my.m12 * 1.0, 2e-3);
  EXPECT_NEAR(p.yp, my.m21 * 1.0 - my.m22 * 1.0, 2e-3);
}
