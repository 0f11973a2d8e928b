// The lattice tracking loop against closed forms: a FODO line against the
// composition of its maps (the exact drift, the textbook 2 x 2 matrices on
// the quadrupoles' canonical momenta), round trips track/btrack with
// offsets, rolls and nesting, autophased quadrupoles, losses of a nested
// lattice turned by its placement, and the thread-count independence.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "beam/beam.hpp"
#include "elements/drift.hpp"
#include "magnets/quadrupole.hpp"
#include "lattice/lattice.hpp"
#include "lattice_test_support.hpp"
#include "runtime/constants.hpp"

using namespace lattice_test;

namespace {

using M2 = std::array<double, 4>;  // (m00, m01, m10, m11); x mm, x' mrad, lengths m

M2 drift_matrix(double L) { return {1, L, 0, 1}; }
// Thick quadrupole of strength K (1/m^2, > 0 focusing) and length L.
M2 quad_matrix(double K, double L) {
  if (K > 0) {
    const double k = std::sqrt(K);
    return {std::cos(k * L), std::sin(k * L) / k, -k * std::sin(k * L), std::cos(k * L)};
  }
  const double k = std::sqrt(-K);
  return {std::cosh(k * L), std::sinh(k * L) / k, k * std::sinh(k * L), std::cosh(k * L)};
}

// (x mm, x' mrad, y mm, y' mrad) through the matrices mx, my acting on the
// slopes (a drift) or on the canonical momenta 1000 (Px, Py)/|P| (a
// quadrupole: the flow of its paraxial Hamiltonian).
std::array<double, 4> through(std::array<double, 4> z, M2 const& mx, M2 const& my, bool canonical) {
  const double d = canonical ? std::sqrt(1 + (z[1] * z[1] + z[3] * z[3]) / 1e6) : 1;
  const double u = z[1] / d, v = z[3] / d;
  std::array<double, 4> o = {mx[0] * z[0] + mx[1] * u, mx[2] * z[0] + mx[3] * u, my[0] * z[2] + my[1] * v,
                             my[2] * z[2] + my[3] * v};
  const double w = canonical ? std::sqrt(1 - (o[1] * o[1] + o[3] * o[3]) / 1e6) : 1;
  o[1] /= w;
  o[3] /= w;
  return o;
}

constexpr double Ld = 1.5, Lq = 0.4, K1 = 1.2;  // m, m, 1/m^2
constexpr int cells = 4;

std::shared_ptr<Lattice> fodo_line() {
  auto line = std::make_shared<Lattice>();
  for (int c = 0; c < cells; ++c) {
    line->append(std::make_shared<Drift>(Ld));
    line->append(std::make_shared<Quadrupole>(Lq, P_ref, K1));
    line->append(std::make_shared<Drift>(Ld));
    line->append(std::make_shared<Quadrupole>(Lq, P_ref, -K1));
  }
  return line;
}

void expect_same_particles(Bunch6d const& a, Bunch6d const& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    Particle const &p = a.get_particle(i), &q = b.get_particle(i);
    EXPECT_NEAR(p.x, q.x, tol) << i;
    EXPECT_NEAR(p.xp, q.xp, tol) << i;
    EXPECT_NEAR(p.y, q.y, tol) << i;
    EXPECT_NEAR(p.yp, q.yp, tol) << i;
    EXPECT_NEAR(p.t, q.t, tol) << i;
    EXPECT_NEAR(p.Pc, q.Pc, tol) << i;
  }
}

}  // namespace

class LatticeTracking : public zlv_test::SeededTest<3> {};

// (Before: the product of the matrices on the slopes, which the
// quadrupoles' canonical map leaves at third order in the angles.)
TEST_F(LatticeTracking, FodoLineIsTheCompositionOfItsMaps) {
  auto expected = [](Particle const& p) {
    std::array<double, 4> z = {p.x, p.xp, p.y, p.yp};
    for (int c = 0; c < cells; ++c) {
      z = through(z, drift_matrix(Ld), drift_matrix(Ld), false);
      z = through(z, quad_matrix(K1, Lq), quad_matrix(-K1, Lq), true);
      z = through(z, drift_matrix(Ld), drift_matrix(Ld), false);
      z = through(z, quad_matrix(-K1, Lq), quad_matrix(K1, Lq), true);
    }
    return z;
  };

  const std::vector<Particle> in = {proton(1, 0, 0, 0), proton(0, 1, 0, 0), proton(0, 0, 1, 0),
                                    proton(0, 0, 0, 1), proton(0.3, -0.2, -0.5, 0.7)};
  auto line = fodo_line();
  const Bunch6d out = line->track(bunch_of(in));
  ASSERT_EQ(out.size(), in.size());
  EXPECT_DOUBLE_EQ(out.S, cells * 2 * (Ld + Lq));
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const& q = out.get_particle(i);
    const std::array<double, 4> z = expected(in[i]);
    EXPECT_NEAR(q.x, z[0], 1e-12) << i;
    EXPECT_NEAR(q.xp, z[1], 1e-12) << i;
    EXPECT_NEAR(q.y, z[2], 1e-12) << i;
    EXPECT_NEAR(q.yp, z[3], 1e-12) << i;
  }
  // Default recording: the incoming beam and one row after every entry.
  const std::vector<MatrixNd> table = line->get_transport_table("%S");
  ASSERT_EQ(table.size(), 1u);
  ASSERT_EQ(table[0].rows(), 1u + 4 * cells);
  EXPECT_DOUBLE_EQ(table[0](0, 0), 0.0);
  EXPECT_NEAR(table[0](4, 0), 2 * (Ld + Lq), 1e-12);
}

TEST_F(LatticeTracking, BacktrackRestoresTheBeamWithOffsetsRollsAndNesting) {
  auto line = std::make_shared<Lattice>();
  line->append(std::make_shared<Drift>(1.0));
  line->append(std::make_shared<Quadrupole>(0.5, P_ref, 0.8), 0.001, -0.0005, 0.0, 0.02, 0.001, -0.002, "center");
  auto nested = std::make_shared<Lattice>();
  nested->append(std::make_shared<Drift>(0.7));
  nested->append(std::make_shared<Quadrupole>(0.3, P_ref, -1.1), 0.0, 0.0002, 0.0, -0.03, 0.0, 0.0);
  nested->append(std::make_shared<Drift>(0.4));
  line->append(nested, -0.0003, 0.0004, 0.0, 0.01, -0.0005, 0.0007, "exit");
  line->append(std::make_shared<Drift>(0.6));

  const Bunch6d in = bunch_of({proton(0.5, 0.2, -0.3, 0.1, 3.0), proton(-1, -0.4, 0.8, 0.3, -2.0, 0.99 * P_ref),
                               proton(0.1, 0.0, 0.0, -0.6, 0.5, 1.02 * P_ref)},
                              2.0);
  const Bunch6d there = line->track(in);
  EXPECT_NEAR(there.S, 2.0 + line->get_length(), 1e-12);
  const Bunch6d back = line->btrack(there);
  EXPECT_NEAR(back.S, 2.0, 1e-12);
  expect_same_particles(back, in, 1e-9);
  EXPECT_TRUE(line->get_lost_particle_list().empty());
}

TEST_F(LatticeTracking, QuadrupoleWithNanPOverQIsAutophasedFromTheBeam) {
  // The average of the bunch is the reference momentum, so the autophased
  // quadrupole has the strength of the one given P/q.
  const Bunch6d in = bunch_of({proton(1, 0.1, -0.5, 0.2, 0, 0.98 * P_ref), proton(-0.4, 0.3, 0.6, -0.1, 0, 1.02 * P_ref)});
  const double nan = std::nan("");
  Lattice given, deferred;
  for (Lattice* l : {&given, &deferred}) l->append(std::make_shared<Drift>(0.5));
  given.append(std::make_shared<Quadrupole>(0.4, P_ref, 1.7));
  deferred.append(std::make_shared<Quadrupole>(0.4, nan, 1.7));
  ASSERT_TRUE(deferred.get_quadrupoles()[0]->needs_autophase());
  const Bunch6d a = given.track(in), b = deferred.track(in);
  expect_same_particles(b, a, 1e-12);
  EXPECT_FALSE(deferred.get_quadrupoles()[0]->needs_autophase());
  EXPECT_NEAR(deferred.get_quadrupoles()[0]->get_strength(), given.get_quadrupoles()[0]->get_strength(), 1e-9);

  // A beam without bunches is never asked for its bunch 0.
  Lattice empty_beam;
  empty_beam.append(std::make_shared<Quadrupole>(0.4, nan, 1.7));
  EXPECT_TRUE(empty_beam.track(Beam()).empty());
  EXPECT_TRUE(empty_beam.get_quadrupoles()[0]->needs_autophase());
}

TEST_F(LatticeTracking, LossesOfANestedLatticeAreTurnedByItsPlacement) {
  // Outer: drift 2 m, then the nested lattice (drift 1 m, killer 1 m losing
  // particles with x > 12 mm at 0.5 m along it), placed 1 mm to the side and
  // turned by a yaw of -0.01 rad about its entrance: in its frame the first
  // particle reaches the killer at x = 6 + 10.5 mm, the second at -1 + 10 mm.
  const double yaw = -0.01, dx_mm = 1.0;
  auto killer = std::make_shared<Killer>(1.0, 12.0, 0.5);
  auto nested = std::make_shared<Lattice>();
  nested->append(std::make_shared<Drift>(1.0));
  nested->append_ref(killer);
  Lattice line;
  line.append(std::make_shared<Drift>(2.0));
  line.append_ref(nested, dx_mm / 1000, 0, 0, 0, 0, yaw);
  line.append(std::make_shared<Drift>(1.0));

  const Bunch6d out = line.track(bunch_of({proton(6, 0.5, 0.2, -0.1), proton(0, 0, 0, 0)}));
  EXPECT_EQ(out.size(), 1u);
  ASSERT_EQ(killer->kills.size(), 1u);
  ASSERT_EQ(line.get_lost_particle_list().size(), 1u);
  EXPECT_TRUE(nested->get_lost_particle_list().empty());

  // Where the killer saw it, in the nested frame (z from its entrance), then
  // r' = Ry(yaw) r + (dx, 0, 0) in the outer frame, entrance at S = 2 m.
  Particle const& k = killer->kills[0];
  const double c = std::cos(yaw), s = std::sin(yaw);
  const double z = 1500;  // mm: 1 m drift plus 0.5 m into the killer
  const double X = c * k.x + s * z + dx_mm, Y = k.y, Z = -s * k.x + c * z;
  const double vx = c * k.xp + s * 1000, vy = k.yp, vz = -s * k.xp + c * 1000;
  Particle const& lost = line.get_lost_particle_list()[0];
  EXPECT_NEAR(lost.x, X, 1e-9);
  EXPECT_NEAR(lost.y, Y, 1e-9);
  EXPECT_NEAR(lost.S_lost, 2.0 + Z / 1000, 1e-12);
  EXPECT_NEAR(lost.xp, 1000 * vx / vz, 1e-9);
  EXPECT_NEAR(lost.yp, 1000 * vy / vz, 1e-9);
  EXPECT_EQ(lost.Pc, k.Pc);
  EXPECT_EQ(lost.t, k.t);

  const MatrixNd table = line.get_lost_particles();
  ASSERT_EQ(table.rows(), 1u);
  ASSERT_EQ(table.columns(), 11u);
  EXPECT_EQ(table(0, 0), lost.x);
  EXPECT_EQ(table(0, 6), lost.S_lost);
  EXPECT_EQ(table(0, 7), lost.mass);
}

TEST_F(LatticeTracking, LossesWithIdentityPlacementsCarryTheirSAlongTheLine) {
  // The same killer, on the axis, behind 2 m, directly and nested: the loss
  // is at S = 2.5 m (direct) and 3.5 m (nested after a 1 m drift).
  for (bool nest : {false, true}) {
    auto killer = std::make_shared<Killer>(1.0, 3.0, 0.5);
    Lattice line;
    line.append(std::make_shared<Drift>(2.0));
    auto inner = std::make_shared<Lattice>();
    if (nest) {
      inner->append(std::make_shared<Drift>(1.0));
      inner->append_ref(killer);
      line.append_ref(inner);
    } else {
      line.append_ref(killer);
    }
    const Bunch6d out = line.track(bunch_of({proton(6, 0, 0, 0), proton(0, 0, 0, 0)}));
    EXPECT_EQ(out.size(), 1u);
    ASSERT_EQ(line.get_lost_particle_list().size(), 1u) << nest;
    EXPECT_NEAR(line.get_lost_particle_list()[0].S_lost, nest ? 3.5 : 2.5, 1e-12);
    EXPECT_EQ(line.get_lost_particle_list()[0].x, 6.0);
  }
}

TEST_F(LatticeTracking, TableRowsWithNesting) {
  // Outer: drift 1, nested (drift 1, drift 1 with 2 rows of its own), drift 1.
  struct Case {
    char const* what;
    int outer_tt, nested_tt;
    std::vector<double> S;  // the S of every row
  };
  const std::vector<Case> cases = {
      {"defaults: incoming, after every entry of both lattices", -1, -1, {0, 1, 2, 2.5, 3, 3, 3, 4}},
      {"outer in 2 sections", 2, -1, {0, 2, 2.5, 3, 3, 3, 4}},
      {"outer in 4 sections, nested adds nothing", 4, 0, {0, 1, 2.5, 3, 3, 4}},
      {"outer adds no row after entries, the element records", -2, 0, {0, 2.5, 3}},
  };
  for (Case const& c : cases) {
    auto nested = std::make_shared<Lattice>();
    nested->set_tt_nsteps(c.nested_tt);
    nested->append(std::make_shared<Drift>(1.0));
    auto two_rows = std::make_shared<Drift>(1.0);  // rows at its middle and exit
    two_rows->set_tt_nsteps(2);
    nested->append(two_rows);
    Lattice line;
    line.append(std::make_shared<Drift>(1.0));
    line.append_ref(nested);
    line.append(std::make_shared<Drift>(1.0));
    line.set_tt_nsteps(c.outer_tt);
    line.track(bunch_of({proton(0, 0, 0, 0)}));
    const std::vector<MatrixNd> table = line.get_transport_table("%S");
    ASSERT_EQ(table.size(), 1u) << c.what;
    ASSERT_EQ(table[0].rows(), c.S.size()) << c.what;
    for (std::size_t i = 0; i < c.S.size(); ++i) EXPECT_NEAR(table[0](i, 0), c.S[i], 1e-12) << c.what << " row " << i;
  }

  // set_tt_nsteps(0) reaches every element of the tree: no row at all.
  Lattice line;
  auto nested = std::make_shared<Lattice>();
  auto two_rows = std::make_shared<Drift>(1.0);
  two_rows->set_tt_nsteps(2);
  nested->append(two_rows);
  line.append(nested);
  line.set_tt_nsteps(0);
  EXPECT_EQ(line.get_lattices()[0]->get_tt_nsteps(), 0);
  EXPECT_EQ(line.get_drifts()[0]->get_tt_nsteps(), 0);
  line.track(bunch_of({proton(0, 0, 0, 0)}));
  EXPECT_TRUE(line.get_transport_table("%S").empty());

  // A count other than 0 leaves the elements alone; 0 reaches them all.
  line.get_drifts()[0]->set_sc_nsteps(7);
  line.set_sc_nsteps(5);
  EXPECT_EQ(line.get_drifts()[0]->get_sc_nsteps(), 7);
  line.set_sc_nsteps(0);
  EXPECT_EQ(line.get_drifts()[0]->get_sc_nsteps(), 0);
  line.get_drifts()[0]->set_cfx_nsteps(3);
  line.set_cfx_nsteps(0);
  EXPECT_EQ(line.get_drifts()[0]->get_cfx_nsteps(), 0);
}

TEST_F(LatticeTracking, ResultsDoNotDependOnTheThreadCount) {
  auto line = std::make_shared<Lattice>();
  line->append(std::make_shared<Drift>(1.0));
  line->append(std::make_shared<Quadrupole>(0.5, P_ref, 0.8), 0.001, 0.0, 0.0, 0.02, 0.001, 0.0);
  line->append(std::make_shared<Drift>(1.0));
  line->append(std::make_shared<Killer>(0.2, 2.5, 0.1));
  const Bunch6d in = zlv_test::bunch_of(500, [](std::size_t i, Particle& p) {
    const double u = static_cast<double>(i) / 500;
    p = proton(6 * u - 3, std::sin(7 * u), std::cos(5 * u), 0.3 * u, u, P_ref * (1 + 0.01 * (u - 0.5)));
  });
  Bunch6d out1, out8;
  MatrixNd lost1, lost8;
  {
    ThreadCount t(1);
    out1 = line->track(in);
    lost1 = line->get_lost_particles();
  }
  {
    ThreadCount t(8);
    out8 = line->track(in);
    lost8 = line->get_lost_particles();
  }
  expect_same_particles(out1, out8, 0.0);
  ASSERT_EQ(lost1.rows(), lost8.rows());
  EXPECT_GT(lost1.rows(), 0u);
  for (std::size_t i = 0; i < lost1.rows(); ++i)
    for (std::size_t j = 0; j < 11; ++j) EXPECT_EQ(lost1(i, j), lost8(i, j));
}
