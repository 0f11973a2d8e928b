// The thin RF kick against its closed form: the energy change Q V cos(omega
// (t - t0) + phi), the transverse momentum, position and time kept, the
// fraction of the kick over a stretch of the steps, backward tracking taking
// it back, particles it stops lost, t0 from the first bunch when unset, and
// the same particles on their own in a lattice's stretch.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "lattice/lattice.hpp"
#include "rf/rf_kick.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"
#include "support/bunch_builder.hpp"

namespace {

constexpr double f_Hz = 352e6;
const double omega = ZLV::two_pi * f_Hz / ZLV::s;  // 1/mm

Bunch6d kicked(RF_Kick& kick, Bunch6d const& b, bool backward = false) {
  Beam beam(b);
  kick.track_beam(beam, backward);
  return beam[0];
}

TEST(RfKick, EnergyChangeKeepsTheTransverseMomentum) {
  struct Case {
    zlv_test::Species species;
    double V_MV, phi_deg, t_mm, xp, yp, Pc;
    int nsteps;  // the kick spread over this many steps
  };
  const Case cases[] = {
      {zlv_test::proton, 2.0, 0.0, 0.0, 0.0, 0.0, 3000.0, 1},
      {zlv_test::proton, 2.0, 30.0, 120.0, 2.0, -1.5, 3000.0, 1},
      {zlv_test::electron_species, -1.5, 160.0, -40.0, -3.0, 0.5, 20.0, 3},
      {zlv_test::proton, 5.0, -70.0, 300.0, 40.0, 25.0, 500.0, 7},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.phi_deg);
    RF_Kick kick(c.V_MV, f_Hz);
    kick.set_phid(c.phi_deg);
    kick.set_t0(10.0);
    kick.set_nsteps(c.nsteps);
    const Particle a = zlv_test::particle(c.species, 1.0, c.xp, -2.0, c.yp, c.t_mm, c.Pc);
    const Particle b = kicked(kick, zlv_test::bunch_of({a})).get_particle(0);
    const double dE = a.Q * c.V_MV * std::cos(omega * (c.t_mm - 10.0) + c.phi_deg * ZLV::pi / 180);
    EXPECT_NEAR(b.get_total_energy() - a.get_total_energy(), dE, 1e-12 * a.get_total_energy());
    for (int k : {0, 1}) EXPECT_NEAR(b.get_Px_Py_Pz()[k], a.get_Px_Py_Pz()[k], 1e-12 * a.Pc);
    EXPECT_EQ(b.x, a.x);
    EXPECT_EQ(b.y, a.y);
    EXPECT_EQ(b.t, a.t);
    // Backward: the kick taken back, to rounding.
    const Particle back = kicked(kick, zlv_test::bunch_of({b}), true).get_particle(0);
    EXPECT_NEAR(back.Pc, a.Pc, 1e-13 * a.Pc);
    EXPECT_NEAR(back.xp, a.xp, 1e-13 * (1 + std::fabs(a.xp)));
    EXPECT_NEAR(back.yp, a.yp, 1e-13 * (1 + std::fabs(a.yp)));
  }
}

TEST(RfKick, StoppedParticlesAreLostAndT0ComesFromTheFirstBunch) {
  RF_Kick kick(3.0, f_Hz);
  kick.set_phid(180.0);
  kick.set_t0(0.0);
  // 50 MeV/c protons have 1.3 MeV of kinetic energy: 3 MeV off crest stops them.
  const Bunch6d out = kicked(kick, zlv_test::bunch_of({zlv_test::particle(zlv_test::proton, 0, 0, 0, 0, 0, 50.0),
                                                       zlv_test::particle(zlv_test::proton, 0, 0, 0, 0, 0, 500.0)}));
  EXPECT_FALSE(out.get_particle(0).is_valid());
  EXPECT_EQ(out.get_particle(0).S_lost, 0.0);
  EXPECT_TRUE(out.get_particle(1).is_valid());

  RF_Kick unset(1.0, f_Hz);
  EXPECT_TRUE(unset.needs_autophase());
  kicked(unset, zlv_test::bunch_of({zlv_test::particle(zlv_test::proton, 0, 0, 0, 0, 7.0, 500.0),
                                    zlv_test::particle(zlv_test::proton, 0, 0, 0, 0, 3.0, 500.0)}));
  EXPECT_TRUE(unset.t0_is_set());
  EXPECT_EQ(unset.get_t0(), 3.0);
  EXPECT_THROW(unset.set_voltage(std::nan("")), ZLV::EXCEPTION);
  EXPECT_EQ(unset.get_voltage(), 1.0);
}

TEST(RfKick, TrackedInALatticeStretchAsOnItsOwn) {
  auto kick = std::make_shared<RF_Kick>(2.0, f_Hz);
  kick->set_phid(40.0);
  kick->set_t0(5.0);
  std::vector<Particle> ps;
  for (int i = 0; i < 20; ++i)
    ps.push_back(zlv_test::particle(zlv_test::proton, 0.1 * i, 0.2, 0, -0.1, 3.0 * i, 900.0));
  const Bunch6d b = zlv_test::bunch_of(ps);
  Lattice lattice;
  lattice.append_ref(kick);
  EXPECT_TRUE(kick->tracks_each_particle_alone());
  const Bunch6d in_lattice = lattice.track(b);
  const Bunch6d alone = kicked(*kick, b);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    EXPECT_EQ(in_lattice.get_particle(i).Pc, alone.get_particle(i).Pc);
    EXPECT_EQ(in_lattice.get_particle(i).xp, alone.get_particle(i).xp);
  }
}

}  // namespace
