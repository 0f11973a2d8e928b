// The sector bend against the textbook first-order transport (K. L. Brown,
// SLAC-75): the sector-dipole and combined-function matrices with their
// dispersion, the thin edge lens of the pole faces with the fringe term, the
// rectangular bend (RBend) as edge-body-edge, the path length against a
// quadrature along the trajectory, the reference orbit, spin precession by
// a gamma per turn of the momentum, the field in the curved region.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/field_element_test_support.hpp"
#include "magnets/sbend.hpp"
#include "runtime/constants.hpp"
#include "support/closed_forms.hpp"
#include "support/exact_bend.hpp"

using namespace element_test;
using field_element_test::beta_of;
using field_element_test::tracked;

namespace {

constexpr double P_ref = 2000;  // reference P/Q, MeV/c per unit charge

using zlv_test::M2;
using zlv_test::plane_matrix;
M2 times(M2 const& a, M2 const& b) {
  return {a.m11 * b.m11 + a.m12 * b.m21, a.m11 * b.m12 + a.m12 * b.m22, a.m21 * b.m11 + a.m22 * b.m21,
          a.m21 * b.m12 + a.m22 * b.m22};
}
M2 edge(double kick_per_m) { return {1, 0, kick_per_m, 1}; }

// A proton of momentum Pc with charge Q.
Particle proton(double Pc, double x, double xp, double y, double yp, double Q = 1) {
  Particle p = electron(x, xp, y, yp, 0, Pc);
  p.mass = ZLV::protonmass;
  p.Q = Q;
  return p;
}


}  // namespace

TEST(SBend, ReferenceParticleStaysOnAxisAndTakesLOverBeta) {
  for (double angle : {0.4, -0.25, 0.0}) {
    SBend b(1.5, angle, P_ref, 0, 0, 0.3);
    b.set_nsteps(5);
    const Particle p = proton(P_ref, 0, 0, 0, 0);
    const Particle out = tracked(b, p);
    // The exact pieces keep the axis to rounding, over some hundred pieces.
    EXPECT_NEAR(out.x, 0, 1e-12) << angle;
    EXPECT_NEAR(out.xp, 0, 1e-12) << angle;
    EXPECT_EQ(out.y, 0);
    EXPECT_EQ(out.yp, 0);
    EXPECT_NEAR(out.t, 1500 / beta_of(p), 1e-12 * out.t) << angle;
  }
}

// First order in delta = dP/P: x = R11 x0 + R12 x0' + R16 delta with
// R16 = h (1 - cos(sqrt(Kx) L))/Kx, R26 = h sin(sqrt(Kx) L)/sqrt(Kx),
// Kx = h^2 + K1, Ky = -K1.
TEST(SBend, SectorAndCombinedFunctionMatricesWithDispersion) {
  struct Case {
    char const* what;
    double L, angle, K1;
  } cases[] = {
      {"sector dipole", 2.0, 0.3, 0.0},
      {"strong sector dipole", 1.0, 1.2, 0.0},
      {"combined function, focusing", 2.0, 0.3, 0.5},
      {"combined function, negative angle, defocusing", 1.5, -0.2, -0.4},
      {"gradient cancelling the weak focusing", 1.0, 0.5, -0.25},
      {"gradient cancelling it but for 1e-13", 1.0, 0.5, -0.25 * (1 + 1e-13)},
  };
  for (Case const& c : cases) {
    SBend b(c.L, c.angle, P_ref, 0, 0, c.K1);
    const double h = c.angle / c.L, Kx = h * h + c.K1;
    const M2 mx = plane_matrix(std::fabs(Kx) < 1e-12 ? 0.0 : Kx, c.L), my = plane_matrix(-c.K1, c.L);
    const double R16 = std::fabs(Kx) < 1e-12 ? h * c.L * c.L / 2 : h * (1 - mx.m11) / Kx;  // m
    const double R26 = h * mx.m12;                                                        // rad
    // The map is exact (its sixth-order scheme with K1 keeps the linear part
    // to some 1e-9): its first order by symmetric differences of starts of
    // e = 1e-3 mm and mrad (the second order cancels, the third is of order
    // 1e-10 of the first).
    const double starts[][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0.6, -0.4, 1.2, 0.3}};
    const double e = 1e-3, tol = c.K1 == 0 ? 1e-9 : 5e-9;
    for (auto const& s : starts) {
      const Particle a = tracked(b, proton(P_ref, e * s[0], e * s[1], e * s[2], e * s[3]));
      const Particle z = tracked(b, proton(P_ref, -e * s[0], -e * s[1], -e * s[2], -e * s[3]));
      EXPECT_NEAR((a.x - z.x) / (2 * e), mx.m11 * s[0] + mx.m12 * s[1], tol) << c.what;
      EXPECT_NEAR((a.xp - z.xp) / (2 * e), mx.m21 * s[0] + mx.m22 * s[1], tol) << c.what;
      EXPECT_NEAR((a.y - z.y) / (2 * e), my.m11 * s[2] + my.m12 * s[3], tol) << c.what;
      EXPECT_NEAR((a.yp - z.yp) / (2 * e), my.m21 * s[2] + my.m22 * s[3], tol) << c.what;
    }
    // Off momentum, on axis: the dispersion, to first order in delta.
    const double delta = 1e-6;
    const Particle out = tracked(b, proton(P_ref * (1 + delta), 0, 0, 0, 0));
    EXPECT_NEAR(out.x, 1000 * R16 * delta, 1e-5 * std::fabs(1000 * R16 * delta)) << c.what;
    EXPECT_NEAR(out.xp, 1000 * R26 * delta, 1e-5 * std::fabs(1000 * R26 * delta)) << c.what;
    EXPECT_EQ(out.y, 0);
  }
}

// The body (track0 alone, without the pole faces) against the flow of its
// exact Hamiltonian in the curvilinear coordinates of the arc, integrated by
// the classical Runge-Kutta rule in 20000 steps (support/exact_bend.hpp):
// position, momenta and the path length (the time over beta) of particles
// off the axis and off momentum,
// near the axis and at 10 mm, through dipoles, combined-function bends and
// bends with a sextupole component.  (Before, the linear map on the slopes
// and its paraxial path length, the ends of its second order off by 2e-4 of
// the path's excess.)
TEST(SBend, BodyIsTheFlowOfItsExactHamiltonian) {
  struct Case {
    double K1, K2, p_rel, scale;
    int nsteps;
  } cases[] = {{0.0, 0.0, 1.01, 1, 1},  {0.0, 0.0, 1.01, 1, 4},  {0.6, 0.0, 1.01, 1, 1}, {0.6, 0.0, 1.01, 1, 4},
               {-0.9, 0.0, 1.01, 1, 1}, {-0.9, 0.0, 0.98, 6, 4}, {0.0, 0.0, 0.97, 6, 2}, {0.3, 8.0, 1.002, 6, 3},
               {0.0, -20.0, 0.995, 6, 1}};
  const double L = 1.2, angle = 0.35, h = angle / L;
  for (Case const& c : cases) {
    SBend b(L, angle, P_ref, 0, 0, c.K1);
    b.set_K2(c.K2);
    b.set_nsteps(c.nsteps);
    const Particle p = proton(P_ref * c.p_rel, 1.5 * c.scale, -2.0 * c.scale, -0.8 * c.scale, 1.2 * c.scale);
    Particle out = p;
    b.track0(out, 0, c.nsteps, c.nsteps, 0);
    const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6);
    const zlv_test::BendState in{p.x / 1000, p.xp / d, p.y / 1000, p.yp / d, 0};
    const zlv_test::BendState want =
        zlv_test::body_flow(in, h, h / c.p_rel, c.K1 / c.p_rel, c.K2 / c.p_rel, L, 20000);
    const double w = std::sqrt(1 - want.u * want.u - want.v * want.v);
    // The dipole is solved exactly; the scheme with K1 or K2 errs by its
    // seventh order in pieces of phase advance 0.05: some 1e-9 of the
    // amplitude.  The path is some 1200 mm, its rounding 1e-14 of that.
    const double tol = (c.K1 == 0 && c.K2 == 0 ? 1e-12 : 3e-9) * c.scale;  // mm, mrad
    EXPECT_NEAR(out.x, 1000 * want.x, tol) << c.K1 << " " << c.K2 << " " << c.nsteps;
    EXPECT_NEAR(out.xp, 1000 * want.u / w, tol) << c.K1 << " " << c.K2 << " " << c.nsteps;
    EXPECT_NEAR(out.y, 1000 * want.y, tol) << c.K1 << " " << c.K2 << " " << c.nsteps;
    EXPECT_NEAR(out.yp, 1000 * want.v / w, tol) << c.K1 << " " << c.K2 << " " << c.nsteps;
    EXPECT_NEAR(out.t * beta_of(p) - 1000 * L, 1000 * (want.l - L), tol + 2e-11) << c.K1 << " " << c.K2 << " " << c.nsteps;
  }
}

namespace {

// The linear part of a face map at the axis, (x, x', y, y') in mm and mrad,
// by symmetric differences of starts e = 1e-2 (the second order cancels,
// the third is some 1e-13 of the first; the exact turns of a face round
// the momenta to some 1e-17 of their sum with the face angle).
struct Face4 {
  double m[4][4];
};
Face4 face_matrix(SBend& b, bool finalize, bool backward, double Pc) {
  Face4 J{};
  const double e = 1e-2;
  for (int k = 0; k < 4; ++k) {
    double s[4] = {0, 0, 0, 0};
    s[k] = e;
    Bunch6d bunch = bunch_of({proton(Pc, s[0], s[1], s[2], s[3]), proton(Pc, -s[0], -s[1], -s[2], -s[3])});
    if (finalize)
      b.track0_finalize(bunch, backward);
    else
      b.track0_initialize(bunch, backward);
    Particle const &a = bunch.get_particle(0), &z = bunch.get_particle(1);
    const double d[4] = {a.x - z.x, a.xp - z.xp, a.y - z.y, a.yp - z.yp};
    for (int i = 0; i < 4; ++i) J.m[i][k] = d[i] / (2 * e);
  }
  return J;
}

}  // namespace

// To first order a face is the thin edge lens x' += sigma k0 tan(E) x,
// y' -= sigma k0 tan(E - psi) y (K. L. Brown, SLAC-75; psi the fringe term);
// beyond it the face map is exact (the turn into the face's plane, the
// hard-edge fringe, the turn back in the field), so x, y and t change at
// second order.  (Before, the lens itself, to 1e-14 at 2 mm: its second
// order was missing.)
TEST(SBend, PoleFacesAreThinEdgeLensesWithTheFringeTerm) {
  const double E1 = 0.15, E2 = -0.1, p_rel = 1.25, k0 = 0.3 / p_rel;
  const double Pc = P_ref * p_rel;
  auto expect_lens = [](Face4 const& J, double kx, double ky, char const* what) {
    const double want[4][4] = {{1, 0, 0, 0}, {kx, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, ky, 1}};
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(J.m[i][k], want[i][k], 1e-11) << what << " " << i << k;
  };
  // Half gaps and fringe integrals for a fringe angle psi of about 0.006 and
  // of about 0.25 rad.
  const double gaps[][2] = {{0.025, 0.5}, {0.5, 1.0}};
  for (auto const& gap : gaps) {
    const double hgap = gap[0], fint = gap[1];
    SBend b(1.0, 0.3, P_ref, E1, E2);
    b.set_hgap(hgap);
    b.set_fint(fint);
    // psi = K g h (1 + sin^2 E)/cos E with the full gap g = 2 hgap.
    auto psi = [&](double E) { return fint * 2 * hgap * k0 * (1 + std::sin(E) * std::sin(E)) / std::cos(E); };
    struct Case {
      bool finalize, backward;
      double E, sigma;
    } cases[] = {{false, false, E1, 1}, {true, false, E2, 1}, {false, true, E2, -1}, {true, true, E1, -1}};
    for (Case const& c : cases) {
      expect_lens(face_matrix(b, c.finalize, c.backward, Pc), c.sigma * k0 * std::tan(c.E),
                  -c.sigma * k0 * std::tan(c.E - psi(c.E)), "face");
      // Off the axis the exact face moves the particle at second order
      // (k0 y^2/2 of the fringe: some 3e-4 mm).
      Bunch6d bunch = bunch_of({proton(Pc, 2.0, 0.5, -1.5, 0.3)});
      if (c.finalize)
        b.track0_finalize(bunch, c.backward);
      else
        b.track0_initialize(bunch, c.backward);
      Particle const& out = bunch.get_particle(0);
      EXPECT_NEAR(out.x, 2.0, 1e-3) << hgap;
      EXPECT_NE(out.x, 2.0) << hgap;
    }
  }
  // An exit face with its own fringe integral (0: no exit lens at all), the
  // entrance keeping fint: a zero-length bend of K0 = H is one thin edge.
  SBend edge_only(0.0, 0.0, P_ref, E1, 0);
  edge_only.set_K0(0.3);
  edge_only.set_hgap(0.025);
  edge_only.set_fint(0.5);
  edge_only.set_fintx(0);
  const double psi1 = 0.5 * 2 * 0.025 * k0 * (1 + std::sin(E1) * std::sin(E1)) / std::cos(E1);
  expect_lens(face_matrix(edge_only, false, false, Pc), k0 * std::tan(E1), -k0 * std::tan(E1 - psi1), "edge");
  const Particle p = proton(Pc, 2.0, 0.5, -1.5, 0.3);
  Bunch6d one = bunch_of({p});
  edge_only.track0_finalize(one, false);
  EXPECT_EQ(one.get_particle(0).xp, p.xp);
  EXPECT_EQ(one.get_particle(0).yp, p.yp);

  // No face angles and no fringe: no lens (the crossing angle of a particle
  // still focuses it at second order).
  SBend plain(1.0, 0.3, P_ref);
  expect_lens(face_matrix(plain, false, false, Pc), 0, 0, "plain");
}

// Without fringe the faces and the body of a dipole are the exact path
// through the hard-edge field between the turned faces: a straight line to
// the entrance face, the helix in the field, a straight line from the exit
// face to the exit plane, in Cartesian geometry (support/exact_bend.hpp).
// Particles off momentum, at 10 mm and 5 mrad, in the plane y = 0 (the
// hard-edge fringe, the field's vertical focusing at the edges that the
// uniform field between planes leaves out, acts on y and is 0 there).
// (Before, the linear edge lenses and body, the second order missing.)
TEST(SBend, FacesAndBodyOfADipoleAreItsHardEdgeGeometry) {
  struct Case {
    double L, angle, E1, E2, p_rel, x, xp;
  } cases[] = {{1.0, 0.3, 0.0, 0.0, 1.0, 10, 5},    {1.0, 0.3, 0.15, -0.1, 0.98, 10, -5},
               {2.0, -0.4, -0.2, 0.3, 1.03, -8, 3}, {0.5, 0.8, 0.4, 0.4, 1.0, 5, 0},
               {1.5, 0.2, 0.1, 0.1, 0.9, -10, -2}};
  for (Case const& c : cases) {
    SBend b(c.L, c.angle, P_ref, c.E1, c.E2);
    const Particle p = proton(P_ref * c.p_rel, c.x, c.xp, 0, 0);
    const Particle out = tracked(b, p);
    const double h = c.angle / c.L;
    const zlv_test::SlopeState want =
        zlv_test::hard_edge_dipole({c.x / 1000, c.xp / 1000, 0, 0, 0}, h, c.L, c.E1, c.E2, h / c.p_rel);
    EXPECT_NEAR(out.x, 1000 * want.x, 1e-11) << c.angle << " " << c.E1;
    EXPECT_NEAR(out.xp, 1000 * want.xp, 1e-11) << c.angle << " " << c.E1;
    EXPECT_NEAR(out.y, 1000 * want.y, 1e-11) << c.angle << " " << c.E1;
    EXPECT_NEAR(out.yp, 1000 * want.yp, 1e-11) << c.angle << " " << c.E1;
    EXPECT_NEAR(out.t * beta_of(p), 1000 * want.l, 1e-10) << c.angle << " " << c.E1;
  }
}

// A rectangular magnet is a sector bend between two edges of angle/2: the
// product edge * sector * edge, horizontally R11 = R22 = 1, R21 = 0.
TEST(SBend, RectangularBendIsEdgeSectorEdge) {
  for (double fint : {0.0, 0.6}) {
    const double L = 1.0, angle = 0.4, hgap = 0.03;
    SBend r = RBend(L, angle, P_ref);
    r.set_hgap(hgap);
    r.set_fint(fint);
    const double arc = r.get_length(), h = angle / arc, t = std::tan(angle / 2);
    const double E = angle / 2, psi = fint * 2 * hgap * h * (1 + std::sin(E) * std::sin(E)) / std::cos(E);
    const M2 mx = times(edge(h * t), times(plane_matrix(h * h, arc), edge(h * t)));
    const M2 ey = edge(-h * std::tan(E - psi));
    const M2 my = times(ey, times(plane_matrix(0, arc), ey));
    if (fint == 0) {
      EXPECT_NEAR(mx.m11, 1, 1e-14);
      EXPECT_NEAR(mx.m21, 0, 1e-14);
    }
    // The faces and the body are exact maps: their first order by symmetric
    // differences of starts of e = 1e-3 mm and mrad.
    const double starts[][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    const double e = 1e-3;
    for (auto const& s : starts) {
      const Particle a = tracked(r, proton(P_ref, e * s[0], e * s[1], e * s[2], e * s[3]));
      const Particle z = tracked(r, proton(P_ref, -e * s[0], -e * s[1], -e * s[2], -e * s[3]));
      EXPECT_NEAR((a.x - z.x) / (2 * e), mx.m11 * s[0] + mx.m12 * s[1], 1e-9) << fint;
      EXPECT_NEAR((a.xp - z.xp) / (2 * e), mx.m21 * s[0] + mx.m22 * s[1], 1e-9) << fint;
      EXPECT_NEAR((a.y - z.y) / (2 * e), my.m11 * s[2] + my.m12 * s[3], 1e-9) << fint;
      EXPECT_NEAR((a.yp - z.yp) / (2 * e), my.m21 * s[2] + my.m22 * s[3], 1e-9) << fint;
    }
  }
}

TEST(SBend, BackwardPassThroughFacesAndBodyRestoresTheStart) {
  SBend b(1.3, 0.45, P_ref, 0.2, -0.12, 0.35);
  b.set_hgap(0.02);
  b.set_fint(0.45);
  b.set_nsteps(6);
  std::vector<Particle> particles;
  for (double p_rel : {1.0, 0.97, 1.05}) {
    Particle p = proton(P_ref * p_rel, 1.1, -0.6, 0.7, 0.9);
    p.mass = ZLV::muonmass;
    p.lifetime = ZLV::muonlifetime;
    p.t = 3;
    particles.push_back(p);
  }
  Beam beam(bunch_of(particles));
  b.track_beam(beam, false);
  const double t_exit = beam[0].get_particle(0).t;
  b.track_beam(beam, true);
  for (std::size_t i = 0; i < particles.size(); ++i) {
    Particle const &p = particles[i], &q = beam[0].get_particle(i);
    for (double Particle::*m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp})
      EXPECT_NEAR(q.*m, p.*m, 1e-12 * 10) << i;
    EXPECT_NEAR(q.t, p.t, 1e-12 * t_exit) << i;
    EXPECT_NEAR(q.lifetime, p.lifetime, 1e-12 * p.lifetime) << i;
  }
}

TEST(RBend, ArcLengthOverTheThreeBranchesOfItsSinc) {
  const double L = 2.0;
  // Half angles in each branch: the quotient, the series with and without
  // its a^4 term, and exactly 1.
  for (double half : {0.3, 0.02, 0.005, 1e-5, 1e-7, 1e-9, 0.0}) {
    const double angle = 2 * half;
    const SBend b = RBend(L, angle, P_ref, 0.01, -0.02);
    const long double a = half;
    const long double want = half == 0 ? L : L * a / std::sin(a);
    EXPECT_NEAR(b.get_length(), static_cast<double>(want), 2e-16 * L) << half;
    EXPECT_DOUBLE_EQ(b.get_E1(), 0.01 + half);
    EXPECT_DOUBLE_EQ(b.get_E2(), -0.02 + half);
    EXPECT_EQ(b.get_angle(), angle);
    EXPECT_EQ(b.get_K1(), 0);
    EXPECT_EQ(b.get_P_over_Q(), P_ref);
  }
  // Assigned to a bend (the way a script receives it), it stays the same bend.
  SBend held;
  held = RBend(L, 0.3, P_ref, 0.01, 0.02);
  held.set_name("rb");
  const SBend copy = held;
  EXPECT_EQ(copy.get_length(), RBend(L, 0.3, P_ref).get_length());
  EXPECT_EQ(copy.get_E2(), 0.02 + 0.15);
  EXPECT_EQ(copy.get_name(), "rb");
  // Small angles: the arc exceeds the chord by about L angle^2/24.
  EXPECT_NEAR(RBend(L, 0.01, P_ref).get_length() - L, L * 1e-4 / 24, 1e-3 * L * 1e-4 / 24);
}

// Relative to its momentum, the spin of a reference particle turns by a gamma
// times the bending angle, in the sense of the bend (the spin tune a gamma):
// a Dirac particle (a = 0) keeps its spin along its momentum.
TEST(SBend, SpinPrecessesByAGammaTimesTheBendingAngle) {
  struct Case {
    double mass, Q, a, Pc;
  } cases[] = {{ZLV::protonmass, 1, ZLV::proton_anomalous_magnetic_moment, 3000},
               {ZLV::electronmass, -1, ZLV::electron_anomalous_magnetic_moment, 5000},
               {ZLV::protonmass, 1, 0.0, 3000}};
  for (Case const& c : cases) {
    const double angle = 0.3;
    SBend b(2.0, angle, c.Pc / c.Q);
    b.set_nsteps(10);
    Particle p = proton(c.Pc, 0, 0, 0, 0, c.Q);
    p.mass = c.mass;
    p.anomalous_magnetic_moment = c.a;
    const double gamma = std::sqrt(c.mass * c.mass + c.Pc * c.Pc) / c.mass, turn = c.a * gamma * angle;
    p.Sz = 1;
    Particle along = tracked(b, p);
    p.Sz = 0;
    p.Sx = 1;
    Particle across = tracked(b, p);
    // A turn by -a gamma angle about y (the bend turns the momentum from z
    // towards -x).
    EXPECT_NEAR(along.Sx, -std::sin(turn), 1e-12) << c.a;
    EXPECT_NEAR(along.Sz, std::cos(turn), 1e-12) << c.a;
    EXPECT_NEAR(across.Sx, std::cos(turn), 1e-12) << c.a;
    EXPECT_NEAR(across.Sz, std::sin(turn), 1e-12) << c.a;
    EXPECT_EQ(along.Sy, 0);
  }
}

// Points given in the bend's own curvilinear coordinates (arc angle phi,
// offset x_l, y) sit at C + (rho + x_l)(cos phi, 0, sin phi), C = (-rho, 0, 0);
// the field there is B0 y_hat + g (y x_hat_l + x_l y_hat).
TEST(SBend, FieldFollowsTheCurvedGeometry) {
  for (double K1 : {0.0, 0.8}) {
    for (double angle : {0.5, -0.5}) {
      const double L = 2.0;
      SBend b(L, angle, P_ref, 0, 0, K1);
      b.set_width(0.1);  // half width 50 mm
      const double rho = 1000 * L / angle, B0 = (angle / L) * P_ref / 299.792458, g = P_ref * K1 / 299.792458 / 1000;
      auto at = [&](double phi, double xl, double y) {
        return b.get_field((rho + xl) * std::cos(phi) - rho, y, (rho + xl) * std::sin(phi), 0).second;
      };
      for (double frac : {0.01, 0.5, 0.99}) {
        for (double xl : {-30.0, 0.0, 40.0}) {
          const double phi = frac * angle, y = 7.0;
          const auto B = at(phi, xl, y);
          EXPECT_NEAR(B[0], g * y * std::cos(phi), 1e-12) << K1 << " " << angle;
          EXPECT_NEAR(B[1], B0 + g * xl, 1e-12) << K1 << " " << angle;
          EXPECT_NEAR(B[2], g * y * std::sin(phi), 1e-12) << K1 << " " << angle;
        }
      }
      // At the half width the particle cannot be: NaN.
      for (double xl : {50.001, -50.001})
        for (double B : at(0.5 * angle, xl, 0)) EXPECT_TRUE(std::isnan(B));
      for (double B : at(0.5 * angle, 49.999, 0)) EXPECT_FALSE(std::isnan(B));
      // Past the exit face, and before the entrance face: nothing.
      for (double B : at(1.01 * angle, 0, 0)) EXPECT_EQ(B, 0);
      for (double B : b.get_field(0, 0, -1e-6, 0).second) EXPECT_EQ(B, 0);
    }
  }
  // Turned faces: the entrance plane z = tan(E1) x.
  SBend faced(2.0, 0.5, P_ref, 0.2, 0);
  EXPECT_EQ(faced.get_field(10, 0, 1, 0).second[1], 0);
  EXPECT_GT(faced.get_field(10, 0, 3, 0).second[1], 0);
  // A straight magnet: the uniform field and the gradient, no width test;
  // also with a dipole field set on its straight frame (set_K0 turns the
  // angle, not the frame).
  SBend straight(1.0, 0.0, P_ref, 0, 0, 0.8);
  straight.set_K0(0.1);
  EXPECT_EQ(straight.get_h(), 0);
  const auto B = straight.get_field(100, 5, 500, 0).second;
  EXPECT_NEAR(B[1], 0.1 * P_ref / 299.792458 + 100 * P_ref * 0.8 / 299.792458 / 1000, 1e-12);
  EXPECT_NEAR(B[0], 5 * P_ref * 0.8 / 299.792458 / 1000, 1e-12);
  EXPECT_EQ(straight.get_field(0, 0, 1000.001, 0).second[1], 0);
  // A zero-length bend acts by its kick only.
  for (double b0 : SBend(0.0, 0.1, P_ref).get_field(0, 0, 0, 0).second) EXPECT_EQ(b0, 0);
}

// The field along the arc, in the curvilinear frame, is the Cartesian field
// at the same point turned into the local axes; the body spans 0 <= s <= L
// with both ends (where the first and the last collective kick of the
// schedule read it), and a point on a pole face is inside the Cartesian
// region too.
TEST(SBend, FieldAlongThePathIsTheFieldInTheLocalAxes) {
  for (double K1 : {0.0, 0.8}) {
    for (double angle : {0.5, -0.5}) {
      const double L = 2.0;
      SBend b(L, angle, P_ref, 0, 0, K1);
      b.set_width(0.1);
      const double rho = 1000 * L / angle;
      for (double frac : {0.0, 0.3, 0.999}) {
        for (double xl : {-30.0, 0.0, 40.0}) {
          const double s = frac * 1000 * L, phi = s / rho, y = 7.0;
          const auto local = b.get_field_along_path(xl, y, s, 0).second;
          // Cartesian at the same point, turned by -phi about y into the local axes.
          const double X = (rho + xl) * std::cos(phi) - rho, Z = (rho + xl) * std::sin(phi);
          const auto cart = b.get_field(X, y, Z, 0).second;
          EXPECT_NEAR(local[0], cart[0] * std::cos(phi) + cart[2] * std::sin(phi), 1e-12) << frac << " " << xl;
          EXPECT_NEAR(local[1], cart[1], 1e-12) << frac << " " << xl;
          EXPECT_NEAR(local[2], -cart[0] * std::sin(phi) + cart[2] * std::cos(phi), 1e-12) << frac << " " << xl;
          EXPECT_GT(std::fabs(local[1]), 0.0);
        }
      }
      // Both ends of the arc are in the body, off axis too.
      for (double s : {0.0, 1000 * L})
        for (double xl : {-30.0, 40.0}) EXPECT_NEAR(b.get_field_along_path(xl, 3, s, 0).second[1],
                                                     b.get_field_along_path(xl, 3, 1000, 0).second[1], 1e-12);
      for (double s : {-1e-6, 1000 * L + 1e-6})
        for (double B : b.get_field_along_path(0, 0, s, 0).second) EXPECT_EQ(B, 0);
      for (double B : b.get_field_along_path(50.001, 0, 1000, 0).second) EXPECT_TRUE(std::isnan(B));
    }
  }
  // The on-axis field of the entrance and exit faces, turned or not.
  SBend faced(2.0, 0.5, P_ref, 0.2, -0.1);
  const double B0 = 0.25 * P_ref / 299.792458;
  EXPECT_DOUBLE_EQ(faced.get_field(0, 0, 0, 0).second[1], B0);
  EXPECT_DOUBLE_EQ(faced.get_field_along_path(0, 0, 0, 0).second[1], B0);
  EXPECT_DOUBLE_EQ(faced.get_field_along_path(0, 0, 2000, 0).second[1], B0);
  // A straight bend: the path frame is its frame.
  SBend straight(1.0, 0.0, P_ref, 0, 0, 0.8);
  for (double z : {0.0, 500.0, 1000.0})
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(straight.get_field_along_path(100, 5, z, 0).second[j], straight.get_field(100, 5, z, 0).second[j]);
}

namespace {

// The slopes (mrad) after a magnetic kick (dPx, dPy) (MeV/c) at constant |P|:
// Pz = sqrt(P^2 - Px^2 - Py^2).
std::pair<double, double> kicked_slopes(Particle const& p, double dPx, double dPy) {
  const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + 1e6);
  const double Px = p.Pc * p.xp / d + dPx, Py = p.Pc * p.yp / d + dPy;
  const double Pz = std::sqrt(p.Pc * p.Pc - Px * Px - Py * Py);
  return {1000 * Px / Pz, 1000 * Py / Pz};
}

}  // namespace

// The thin bend turns the frame by the angle and the particle by its
// dipole kick dPx = angle (Pc - P0), with K1L focusing as a thin quadrupole
// of the reference momentum P0: dPx = -K1L P0 x, dPy = K1L P0 y (x, y in m),
// a magnetic kick at constant |P|; its fractions over the steps add up.
// (Before, the slopes were changed by angle (1 - 1/p_rel) and K1L x/p_rel,
// the same to first order in the angles.)
TEST(SBend, ZeroLengthBendIsAThinKickWhoseFractionsAddUp) {
  const double angle = 0.02, K1L = 0.3;
  SBend thin(0.0, angle, P_ref);
  thin.set_K1L(K1L);
  for (double p_rel : {1.0, 2.0}) {
    const Particle p = proton(P_ref * p_rel, 1.5, 0.1, -0.5, 0.2);
    const auto want = kicked_slopes(p, angle * (p.Pc - P_ref) - K1L * P_ref * p.x / 1000, K1L * P_ref * p.y / 1000);
    for (int nsteps : {1, 4}) {
      thin.set_nsteps(nsteps);
      const Particle out = tracked(thin, p);
      EXPECT_NEAR(out.xp, want.first, 1e-13) << p_rel;
      EXPECT_NEAR(out.yp, want.second, 1e-13) << p_rel;
      EXPECT_EQ(out.x, p.x);
      // The frame turns by the angle: a particle at x travels angle x
      // further (mm), in the time angle x / beta.
      EXPECT_NEAR(out.t - p.t, angle * p.x * p.get_total_energy() / p.Pc, 1e-15) << p_rel;
    }
  }
  // With a frame curvature h it is the slice of arc angle/h of a bend: the
  // slice's weak focusing dPx = -h angle P0 x joins (the thick map's h k0 L).
  const double h = 0.4;
  thin.set_h(h);
  thin.set_nsteps(1);
  for (double p_rel : {1.0, 2.0}) {
    const Particle p = proton(P_ref * p_rel, 1.5, 0.1, -0.5, 0.2);
    const auto want =
        kicked_slopes(p, angle * (p.Pc - P_ref) - (K1L + h * angle) * P_ref * p.x / 1000, K1L * P_ref * p.y / 1000);
    const Particle out = tracked(thin, p);
    EXPECT_NEAR(out.xp, want.first, 1e-13) << p_rel;
    EXPECT_NEAR(out.yp, want.second, 1e-13) << p_rel;
  }
}

TEST(SBend, ReferenceMomentumByAutophaseAndLinkedSetters) {
  SBend b(2.0, 0.2, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(b.needs_autophase());
  EXPECT_TRUE(std::isnan(b.get_Brho()));
  b.autophase(proton(P_ref, 0, 0, 0, 0, 2));
  EXPECT_FALSE(b.needs_autophase());
  EXPECT_EQ(b.get_P_over_Q(), P_ref / 2);
  EXPECT_DOUBLE_EQ(b.get_Bfield(), 0.1 * P_ref / 2 / 299.792458);

  SBend s(2.0, 0.2, 1000.0);
  EXPECT_DOUBLE_EQ(s.get_h(), 0.1);
  s.set_E1d(30);
  EXPECT_DOUBLE_EQ(s.get_E1(), ZLV::pi / 6);
  s.set_angled(10);
  EXPECT_DOUBLE_EQ(s.get_angle(), 10 * ZLV::pi / 180);
  EXPECT_DOUBLE_EQ(s.get_h(), 10 * ZLV::pi / 180 / 2);
  EXPECT_DOUBLE_EQ(s.get_K0(), s.get_h());
  s.set_length(4.0);  // L only
  EXPECT_DOUBLE_EQ(s.get_h(), 10 * ZLV::pi / 180 / 2);
  s.set_K0(0.05);
  EXPECT_DOUBLE_EQ(s.get_angle(), 0.2);
  s.set_gradient(3.0);
  EXPECT_DOUBLE_EQ(s.get_gradient(), 3.0);
  EXPECT_DOUBLE_EQ(s.get_K1L(), s.get_K1() * 4.0);
  s.set_Bfield(0.5);
  EXPECT_DOUBLE_EQ(s.get_Bfield(), 0.5);
}

TEST(SBend, LossesAtTheStartOfTheStepAndThreadIndependence) {
  SBend b(1.0, 0.3, P_ref, 0.1, 0.1, 0.4);
  b.set_nsteps(4);
  b.set_aperture(0.006);
  // Straight out of the aperture: 10 mrad grows x past 6 mm by step 3.
  const Particle lost = tracked(b, proton(P_ref, 0, 12, 0, 0));
  EXPECT_FALSE(std::isnan(lost.S_lost));
  EXPECT_EQ(std::fmod(lost.S_lost * 4, 1.0), 0.0);

  std::vector<Particle> particles;
  for (int i = 0; i < 301; ++i) {
    Particle p = proton(P_ref * (0.95 + 0.0003 * i), 0.02 * i - 3, 0.5 - 0.003 * i, 1 - 0.005 * i, 0.002 * i);
    p.anomalous_magnetic_moment = ZLV::proton_anomalous_magnetic_moment;
    p.Sz = 1;
    particles.push_back(p);
  }
  std::vector<Beam> results;
  for (std::size_t threads : {1, 3}) {
    ThreadCount count(threads);
    Beam beam(bunch_of(particles));
    b.track_beam(beam, false);
    results.push_back(beam);
  }
  for (std::size_t i = 0; i < particles.size(); ++i) {
    Particle const &a = results[0][0].get_particle(i), &c = results[1][0].get_particle(i);
    for (double Particle::*m :
         {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t, &Particle::Sx, &Particle::Sz})
      EXPECT_EQ(a.*m, c.*m) << i;
    EXPECT_EQ(std::isnan(a.S_lost), std::isnan(c.S_lost)) << i;
  }
}

TEST(SBend, VisitorsReachTheBendOverload) {
  struct Typed : ConstVisitor {
    using ConstVisitor::visit;
    std::vector<std::string> seen;
    void visit(Element const*) override { seen.push_back("element"); }
    void visit(SBend const*) override { seen.push_back("bend"); }
  } typed;
  struct Generic : Visitor {
    using Visitor::visit;
    std::vector<std::string> seen;
    void visit(Element*) override { seen.push_back("element"); }
  } generic;
  SBend b(1.0, 0.1, P_ref);
  static_cast<SBend const&>(b).accept_(typed);
  b.accept_(generic);
  EXPECT_EQ(typed.seen, std::vector<std::string>{"bend"});
  EXPECT_EQ(generic.seen, std::vector<std::string>{"element"});
  EXPECT_NE(dynamic_cast<Boundless const*>(b.clone().get()), nullptr);
}

// With nothing scheduled inside, the faces are kicked around the body in
// track0; with a table row the schedule gives them as separate passes.  Both
// give the same numbers, forward and backward.
TEST(SBend, FacesAroundTheBodyEqualFacesAsSeparatePasses) {
  std::vector<Particle> particles;
  for (int i = 0; i < 50; ++i) particles.push_back(proton(P_ref * (0.98 + 0.001 * i), 0.1 * i - 2, 0.3, 1 - 0.04 * i, -0.2));
  for (bool backward : {false, true}) {
    SBend fused(1.2, 0.3, P_ref, 0.1, -0.07, 0.2), passes(1.2, 0.3, P_ref, 0.1, -0.07, 0.2);
    for (SBend* b : {&fused, &passes}) {
      b->set_hgap(0.02);
      b->set_fint(0.5);
    }
    passes.set_tt_nsteps(1);
    Beam a(bunch_of(particles)), c(bunch_of(particles));
    fused.track_beam(a, backward);
    passes.track_beam(c, backward);
    for (std::size_t i = 0; i < particles.size(); ++i)
      for (double Particle::*m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t})
        EXPECT_EQ(a[0].get_particle(i).*m, c[0].get_particle(i).*m) << i << " " << backward;
    EXPECT_NE(a[0].get_particle(0).yp, particles[0].yp);
  }
}
