// A volume as an element of a lattice: drift, volume, drift tracks like the
// plain line, forward and backward, with an entry offset and a yaw; losses
// in the volume reach the lattice's list where the entry's rotation puts
// them; screen frames along the reference path give the volume's table rows.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "elements/drift.hpp"
#include "magnets/quadrupole.hpp"
#include "lattice/lattice.hpp"
#include "runtime/constants.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"
#include "volume/volume.hpp"

namespace {

class VolumeInLattice : public zlv_test::SeededTest<2> {};

constexpr double Pc = 100.0;  // MeV/c, protons

Bunch6d probe_bunch() {
  using zlv_test::particle;
  using zlv_test::proton;
  return zlv_test::bunch_of({particle(proton, 1.0, 2.0, -0.5, 1.0, 0.0, Pc),
                             particle(proton, -0.8, -1.0, 1.2, -2.0, 0.0, Pc),
                             particle(proton, 0.3, 0.5, 0.2, 0.4, 0.0, Pc)});
}

// A quadrupole of 0.4 m, K1 = 2 /m^2 at P/q = Pc.
std::shared_ptr<Quadrupole> quad() { return std::make_shared<Quadrupole>(0.4, Pc, 2.0); }

std::shared_ptr<Volume> volume_holding(std::shared_ptr<Element> e) {
  auto V = std::make_shared<Volume>();
  V->add(e, 0, 0, 0);
  V->odeint_epsabs = 1e-10;
  V->dt_mm = 10;
  return V;
}

struct Line {
  std::shared_ptr<Lattice> lattice = std::make_shared<Lattice>();
  void build(std::shared_ptr<Element> middle, double x_m, double yaw_rad) {
    lattice->append(std::make_shared<Drift>(0.5));
    lattice->append_ref(middle, x_m, 0, 0, 0, 0, yaw_rad, "entrance");
    lattice->append(std::make_shared<Drift>(0.5));
  }
};

// Offsets and angles of two bunches agree particle by particle.
void expect_same(Bunch6d const& a, Bunch6d const& b, double tol_mm, double tol_mrad, double tol_t) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    Particle const& p = a.get_particle(i);
    Particle const& q = b.get_particle(i);
    EXPECT_NEAR(p.x, q.x, tol_mm) << i;
    EXPECT_NEAR(p.y, q.y, tol_mm) << i;
    EXPECT_NEAR(p.xp, q.xp, tol_mrad) << i;
    EXPECT_NEAR(p.yp, q.yp, tol_mrad) << i;
    EXPECT_NEAR(p.t, q.t, tol_t) << i;
    EXPECT_NEAR(p.Pc, q.Pc, 1e-9 * Pc) << i;
  }
}

}  // namespace

TEST_F(VolumeInLattice, DriftVolumeDriftEqualsThePlainLineBothWays) {
  struct Case {
    double x_m, yaw_rad;
  };
  for (Case c : {Case{0, 0}, Case{0.5e-3, 0}, Case{0.5e-3, 2e-3}}) {
    Line plain, held;
    plain.build(quad(), c.x_m, c.yaw_rad);
    auto V = volume_holding(quad());
    held.build(V, c.x_m, c.yaw_rad);
    const Bunch6d in = probe_bunch();
    const Bunch6d a = plain.lattice->track(in);
    const Bunch6d b = held.lattice->track(in);
    // The lattice map of the quadrupole is paraxial; the volume integrates
    // the Lorentz force: they differ at second order in the angles (~1e-6).
    expect_same(a, b, 2e-5, 5e-5, 1e-4);
    EXPECT_NEAR(b.get_S(), 1.4, 1e-12);
    // Backward from the exit bunch back to the start.
    const Bunch6d back = held.lattice->btrack(b);
    expect_same(back, plain.lattice->btrack(a), 2e-5, 5e-5, 1e-4);
    expect_same(back, in, 5e-5, 1e-4, 2e-4);
  }
}

TEST_F(VolumeInLattice, LossesLandWhereTheEntryRotationPutsThem) {
  // A rectangular aperture of +-2 mm in x and +-10 mm in y: a particle at
  // y = 3 mm passes unless the entry is rolled by 90 degrees, which turns
  // its y into the element's x.
  for (double roll : {0.0, ZLV::pi / 2}) {
    auto d = std::make_shared<Drift>(0.4);
    d->set_aperture(2e-3, 10e-3, "rectangular");
    auto V = volume_holding(d);
    auto L = std::make_shared<Lattice>();
    L->append(std::make_shared<Drift>(0.5));
    L->append_ref(V, 0, 0, 0, roll, 0, 0, "entrance");
    L->append(std::make_shared<Drift>(0.5));
    const Bunch6d out = L->track(zlv_test::bunch_of({zlv_test::particle(zlv_test::proton, 0, 0, 3.0, 0, 0, Pc)}));
    const MatrixNd lost = L->get_lost_particles();
    EXPECT_TRUE(V->get_lost_particle_list().empty());  // collected by the lattice
    if (roll == 0) {
      EXPECT_EQ(out.get_ngood(), 1u);
      EXPECT_EQ(lost.rows(), 0u);
      continue;
    }
    EXPECT_EQ(out.get_ngood(), 0u);
    ASSERT_EQ(lost.rows(), 1u);
    const Particle p = L->get_lost_particle_list().at(0);
    EXPECT_NEAR(p.x, 0.0, 1e-9);  // back in the lattice's axes: where it was
    EXPECT_NEAR(p.y, 3.0, 1e-9);
    EXPECT_GE(p.S_lost, 0.5 - 1e-12);  // inside the volume, along the whole line
    EXPECT_LE(p.S_lost, 0.5 + 0.4);
    EXPECT_NEAR(p.xp, 0.0, 1e-9);
    EXPECT_NEAR(p.yp, 0.0, 1e-9);
  }
}

TEST_F(VolumeInLattice, ScreenFramesGiveTableRowsAlongThePath) {
  // A field-free volume of 0.4 m: rows at S_e + L/4, L/2, 3L/4 on straight lines.
  auto V = volume_holding(std::make_shared<Drift>(0.4));
  V->set_tt_nsteps(4);
  auto L = std::make_shared<Lattice>();
  L->append(std::make_shared<Drift>(0.5));
  L->append_ref(V);
  const Bunch6d in = zlv_test::bunch_of({zlv_test::particle(zlv_test::proton, 1.0, 2.0, 0.0, -1.0, 0.0, Pc)});
  Beam beam{in};
  // The volume by itself, as the lattice calls it: three rows.
  Beam local = beam;
  const TransportTable rows = V->track_beam(local, false);
  const std::vector<MatrixNd> T = rows.get_transport_table("%mean_x %mean_y");
  ASSERT_EQ(T.size(), 1u);
  ASSERT_EQ(T[0].rows(), 3u);
  const std::vector<Frame> frames = V->get_screen_frames();
  ASSERT_EQ(frames.size(), 3u);
  // The reference path starts at (1, 0) mm on s0 with slopes (2, -1) mrad.
  const double n = std::sqrt(1 + 4e-6 + 1e-6);
  // The root search stops at 1e-5 mm/c of time: ~1e-6 mm of path per frame.
  for (int i = 0; i < 3; ++i) {
    const double s = 100.0 * (i + 1);  // mm of path
    const StaticVector<3> o = frames[std::size_t(i)].get_origin();
    EXPECT_NEAR(o[0], 1.0 + 2e-3 * s / n, 1e-8);
    EXPECT_NEAR(o[1], -1e-3 * s / n, 1e-8);
    EXPECT_NEAR(o[2], s / n, 5e-6);
    const StaticVector<3> z = frames[std::size_t(i)].get_nz();
    EXPECT_NEAR(z[0], 2e-3 / n, 1e-9);
    EXPECT_NEAR(z[1], -1e-3 / n, 1e-9);
    // One particle on the reference path: it is at the frame's origin.
    EXPECT_NEAR(T[0][i][0], 0.0, 1e-6);
    EXPECT_NEAR(T[0][i][1], 0.0, 1e-6);
  }
  // In the lattice: the rows sit at S_e + L/4, L/2, 3L/4.
  L->track(in);
  const std::vector<MatrixNd> LT = L->get_transport_table("%S");
  ASSERT_EQ(LT.size(), 1u);
  std::vector<double> S;
  for (std::size_t i = 0; i < LT[0].rows(); ++i) S.push_back(LT[0][i][0]);
  for (double want : {0.6, 0.7, 0.8}) {
    bool found = false;
    for (double s : S) found = found || std::fabs(s - want) < 1e-9;
    EXPECT_TRUE(found) << want;
  }
  // tt_nsteps 1 or 0, and a beam without bunches: no rows, no frames.
  for (int nsteps : {0, 1}) {
    V->set_tt_nsteps(nsteps);
    Beam b{in};
    EXPECT_TRUE(V->track_beam(b, false).get_transport_table("%mean_x").empty() ||
                V->track_beam(b, false).get_transport_table("%mean_x")[0].rows() == 0);
    EXPECT_TRUE(V->get_screen_frames().empty());
  }
  V->set_tt_nsteps(4);
  Beam none;
  EXPECT_NO_THROW(V->track_beam(none, false));
  EXPECT_TRUE(none.empty());
}
