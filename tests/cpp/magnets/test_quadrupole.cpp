// The quadrupole's thick and thin maps against the textbook transfer
// matrices, its path-length term against a numerical quadrature along the
// closed-form trajectory, autophase of a NaN strength, its field, and the
// Thomas-BMT spin rotation against an explicit rotation matrix.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/field_element_test_support.hpp"
#include "magnets/quadrupole.hpp"
#include "runtime/constants.hpp"
#include "support/closed_forms.hpp"

using namespace element_test;
using field_element_test::beta_of;
using field_element_test::tracked;

namespace {

constexpr double P_ref = 1000;  // reference P/q, MeV/c per unit charge

using zlv_test::M2;
using zlv_test::plane_matrix;

Particle particle(double Q, double Pc, double x, double xp, double y, double yp) {
  Particle p = electron(x, xp, y, yp, 0, Pc);
  p.Q = Q;
  return p;
}


// The maps act on the momenta u = 1000 Px/|P| (mrad), the slopes' canonical
// partners: from slopes to u, v and back.
void to_momenta(double xp, double yp, double& u, double& v) {
  const double d = std::sqrt(xp * xp + yp * yp + 1e6);
  u = 1000 * xp / d;
  v = 1000 * yp / d;
}
void to_slopes(double u, double v, double& xp, double& yp) {
  const double w = std::sqrt(1e6 - u * u - v * v);
  xp = 1000 * u / w;
  yp = 1000 * v / w;
}

void expect_close(double got, double want, double scale, char const* what) {
  EXPECT_NEAR(got, want, 1e-12 * scale) << what;
}

}  // namespace

// c, ks, s against the textbook forms on both sides of the series range
// (|K h^2| = 1/4), and a negative step as the inverse of a positive one.
TEST(FocusingTerms, TextbookFormsAndTheInverseStep) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double K : {4.0, 0.9, 0.2, 1e-9, 0.0, -1e-9, -0.2, -0.9, -4.0, -40.0}) {
    for (double h : {0.5, 0.05}) {
      const FocusingTerms f = focusing_terms(K, h), b = focusing_terms(K, -h);
      const M2 m = plane_matrix(K, h);
      EXPECT_NEAR(f.c, m.m11, 2e-15 * std::fabs(m.m11)) << K << " " << h;
      EXPECT_NEAR(f.s, m.m12, 2e-15 * std::fabs(m.m12)) << K << " " << h;
      EXPECT_NEAR(f.ks, -m.m21, 4e-15 * std::fabs(m.m21) + 1e-300) << K << " " << h;
      // [[c, s], [-ks, c]] (h) times the same at -h is the identity.
      const double round = 1e-15 * (1 + f.c * f.c + std::fabs(f.s * f.ks));
      EXPECT_NEAR(f.c * b.c - f.s * b.ks, 1, round);
      EXPECT_NEAR(f.c * b.s + f.s * b.c, 0, round * h);
      EXPECT_NEAR(-f.ks * b.c - f.c * b.ks, 0, round * (1 + std::fabs(K)));
    }
  }
  const FocusingTerms zero = focusing_terms(0, 0.3);
  EXPECT_EQ(zero.c, 1);
  EXPECT_EQ(zero.ks, 0);
  EXPECT_EQ(zero.s, 0.3);
  const FocusingTerms undefined = focusing_terms(nan, 0.3);
  EXPECT_TRUE(std::isnan(undefined.c) && std::isnan(undefined.ks) && std::isnan(undefined.s));
}

TEST(Quadrupole, ThickMapIsTheTextbookMatrixForEveryStrengthChargeAndMomentum) {
  struct Case {
    char const* what;
    double L, K1, Q, Pc;
    double K;  // the focusing the particle should see, 1/m^2
  } cases[] = {
      {"focusing", 0.5, 2.0, 1, P_ref, 2.0},
      {"weak focusing", 0.4, 0.5, 1, P_ref, 0.5},
      {"K L^2 just below 1", 0.5, 3.9, 1, P_ref, 3.9},
      {"K L^2 just above 1", 0.5, 4.2, 1, P_ref, 4.2},
      {"strong focusing past pi/2", 1.0, 30.0, 1, P_ref, 30.0},
      {"defocusing", 0.5, -3.0, 1, P_ref, -3.0},
      {"strong defocusing", 1.0, -5.0, 1, P_ref, -5.0},
      {"weak defocusing", 0.3, -0.2, 1, P_ref, -0.2},
      {"negative charge flips the planes", 0.5, 2.0, -1, P_ref, -2.0},
      {"twice the reference P/q sees K/2", 0.5, 2.0, 1, 2 * P_ref, 1.0},
      {"same P/q at charge 2", 0.5, 2.0, 2, 2 * P_ref, 2.0},
      {"no strength is a drift", 0.5, 0.0, 1, P_ref, 0.0},
      {"a neutral particle drifts", 0.5, 2.0, 0, P_ref, 0.0},
  };
  for (Case const& c : cases) {
    Quadrupole q(c.L, P_ref, c.K1);
    const M2 mx = plane_matrix(c.K, c.L), my = plane_matrix(-c.K, c.L);
    // Unit vectors of each plane, and a mixed one.
    const double starts[][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0.7, -0.3, -1.1, 0.4}};
    for (auto const& s : starts) {
      const Particle out = tracked(q, particle(c.Q, c.Pc, s[0], s[1], s[2], s[3]));
      const double scale = 1 + std::fabs(mx.m11) + std::fabs(mx.m21) + std::fabs(my.m11) + std::fabs(my.m21);
      double u, v, xp, yp;
      to_momenta(s[1], s[3], u, v);
      to_slopes(mx.m21 * s[0] + mx.m22 * u, my.m21 * s[2] + my.m22 * v, xp, yp);
      expect_close(out.x, mx.m11 * s[0] + mx.m12 * u, scale, c.what);
      expect_close(out.xp, xp, scale, c.what);
      expect_close(out.y, my.m11 * s[2] + my.m12 * v, scale, c.what);
      expect_close(out.yp, yp, scale, c.what);
      EXPECT_EQ(out.Pc, c.Pc) << c.what;
    }
  }
}

TEST(Quadrupole, OnAxisParticleKeepsItsSpinAndTakesLOverBeta) {
  Quadrupole q(0.8, P_ref, 2.5);
  q.set_nsteps(4);
  Particle p = particle(1, 300, 0, 0, 0, 0);
  p.mass = ZLV::muonmass;
  p.lifetime = 1e6;
  p.anomalous_magnetic_moment = ZLV::muon_anomalous_magnetic_moment;
  p.Sx = 0.6;
  p.Sz = 0.8;
  const Particle out = tracked(q, p);
  const double beta = beta_of(p), gamma = std::sqrt(p.mass * p.mass + p.Pc * p.Pc) / p.mass;
  EXPECT_EQ(out.x, 0);
  EXPECT_EQ(out.xp, 0);
  EXPECT_EQ(out.y, 0);
  EXPECT_EQ(out.yp, 0);
  EXPECT_NEAR(out.t, 800 / beta, 1e-12 * 800 / beta);
  EXPECT_NEAR(out.lifetime, 1e6 - 800 / beta / gamma, 1e-9);
  EXPECT_EQ(out.Sx, 0.6);
  EXPECT_EQ(out.Sy, 0);
  EXPECT_EQ(out.Sz, 0.8);
}

TEST(Quadrupole, NStepsEqualOneStepAndABackwardPassUndoesAForwardOne) {
  for (double K1 : {2.0, -1.5, 0.0}) {
    Quadrupole one(0.6, P_ref, K1), many(0.6, P_ref, K1);
    many.set_nsteps(7);
    Particle p = particle(1, 800, 1.2, -0.8, -0.5, 1.5);
    p.mass = ZLV::muonmass;
    p.lifetime = ZLV::muonlifetime;
    p.t = 5;
    const Particle a = tracked(one, p), b = tracked(many, p);
    const std::string what = "K1 = " + std::to_string(K1);
    for (double Particle::*m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp})
      EXPECT_NEAR(b.*m, a.*m, 1e-13 * 10) << what;
    EXPECT_NEAR(b.t, a.t, 1e-12 * a.t) << what;
    EXPECT_NEAR(b.lifetime, a.lifetime, 1e-12 * p.lifetime) << what;

    const Particle back = tracked(many, b, true);
    for (double Particle::*m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp})
      EXPECT_NEAR(back.*m, p.*m, 1e-12 * 10) << what;
    EXPECT_NEAR(back.t, p.t, 1e-11 * b.t) << what;
    EXPECT_NEAR(back.lifetime, p.lifetime, 1e-12 * p.lifetime) << what;
    EXPECT_TRUE(std::isnan(back.S_lost));
  }
}

// The time of flight is (1000 L + dL)/beta with dL = 1/2 int (u^2 + v^2) ds
// (the paraxial Hamiltonian's path length, u = Px/|P|), here integrated by
// Simpson's rule along the textbook trajectory in metres and radians.
TEST(Quadrupole, PathLengthTermMatchesAQuadratureAlongTheTrajectory) {
  const double L = 0.7;
  for (double K : {3.0, -2.0, 0.1}) {
    for (int nsteps : {1, 5}) {
      Quadrupole q(L, P_ref, K);
      q.set_nsteps(nsteps);
      const Particle p = particle(1, P_ref, 2.0, 3.0, -1.5, -4.0);
      const Particle out = tracked(q, p);
      double Xp, Yp;
      to_momenta(3.0, -4.0, Xp, Yp);
      Xp /= 1000;
      Yp /= 1000;
      const double X = 2e-3, Y = -1.5e-3;
      auto slope_squares = [&](double s) {
        const M2 mx = plane_matrix(K, s), my = plane_matrix(-K, s);
        const double xp = mx.m21 * X + mx.m22 * Xp, yp = my.m21 * Y + my.m22 * Yp;
        return xp * xp + yp * yp;
      };
      const int n = 2000;
      double sum = slope_squares(0) + slope_squares(L);
      for (int i = 1; i < n; ++i) sum += (i % 2 == 1 ? 4 : 2) * slope_squares(L * i / n);
      const double dL_mm = 1000 * 0.5 * sum * (L / n) / 3;
      const double got = out.t * beta_of(p) - 1000 * L;
      EXPECT_NEAR(got, dL_mm, 1e-8 * dL_mm) << "K = " << K << ", " << nsteps << " steps";
      EXPECT_GT(dL_mm, 1e-3);
    }
  }
}

TEST(Quadrupole, ThinLensFractionsAddUpToOneKick) {
  const double K1L = 0.8;  // 1/m
  Quadrupole thin(0, P_ref * K1L);
  const Particle p = particle(1, 2 * P_ref, 1.5, 0.2, -0.7, 0.1);
  // The particle has twice the reference P/q: f = K1L/2, the kick of u = 1000 Px/|P|.
  const double f = K1L / 2;
  double u, v, xp, yp;
  to_momenta(p.xp, p.yp, u, v);
  to_slopes(u - f * p.x, v + f * p.y, xp, yp);
  for (int nsteps : {1, 3, 8}) {
    thin.set_nsteps(nsteps);
    const Particle out = tracked(thin, p);
    EXPECT_NEAR(out.xp, xp, 1e-15) << nsteps;
    EXPECT_NEAR(out.yp, yp, 1e-15) << nsteps;
    EXPECT_EQ(out.x, p.x);
    EXPECT_EQ(out.y, p.y);
    EXPECT_EQ(out.t, p.t);
  }
  // Stretches of one pass asked for directly: 0 -> 2, 2 -> 3, 3 -> 5.
  Particle q = p;
  thin.track0(q, 0, 2, 5, 0);
  thin.track0(q, 2, 3, 5, 0);
  thin.track0(q, 3, 5, 5, 0);
  EXPECT_NEAR(q.xp, xp, 1e-15);
  EXPECT_NEAR(q.yp, yp, 1e-15);
}

TEST(Quadrupole, NaNStrengthIsTakenFromTheReferenceParticle) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Particle reference = particle(1, 2 * P_ref, 0, 0, 0, 0);
  for (double L : {0.5, 0.0}) {
    Quadrupole q(L, nan, 2.0);
    EXPECT_TRUE(q.needs_autophase());
    EXPECT_EQ(q.get_K1(123.0), 2.0);
    EXPECT_EQ(q.get_K1L(123.0), 2.0 * L);
    q.autophase(reference);
    EXPECT_FALSE(q.needs_autophase());
    // A zero-length quadrupole takes K1 as its integrated strength.
    EXPECT_DOUBLE_EQ(q.get_strength(), L != 0 ? 2 * P_ref * 2.0 * L : 2 * P_ref * 2.0);
    if (L != 0) {
      EXPECT_DOUBLE_EQ(q.get_K1(2 * P_ref), 2.0);
      Quadrupole set(L, 2 * P_ref, 2.0);
      const Particle p = particle(1, 1500, 1, 0.5, -1, 0.2);
      const Particle a = tracked(q, p), b = tracked(set, p);
      EXPECT_EQ(a.x, b.x);
      EXPECT_EQ(a.yp, b.yp);
    }
  }
  // Autophase leaves a strength that is a number alone.
  Quadrupole set(0.5, P_ref, 2.0);
  set.autophase(reference);
  EXPECT_EQ(set.get_strength(), P_ref * 2.0 * 0.5);
  // Fewer than three arguments start with K1 = 0: a strength made NaN later
  // autophases to 0, not to garbage.
  Quadrupole two(0.5, 300.0);
  two.set_strength(nan);
  EXPECT_EQ(two.get_K1(P_ref), 0.0);
  two.autophase(reference);
  EXPECT_EQ(two.get_strength(), 0.0);
  // Before autophase a NaN strength gives NaN coordinates.
  Quadrupole unset(0.5, nan, 2.0);
  EXPECT_TRUE(std::isnan(tracked(unset, particle(1, P_ref, 1, 0, 0, 0)).x));
}

TEST(Quadrupole, StrengthAccessorsConvertThroughTheRigidity) {
  Quadrupole q(0.5, 1000.0, 2.0);
  EXPECT_EQ(q.get_strength(), 1000);
  EXPECT_DOUBLE_EQ(q.get_K1(1000), 2);
  EXPECT_DOUBLE_EQ(q.get_K1L(1000), 1);
  // G = K1 B rho = 2 * 1000/299.792458 T/m.
  EXPECT_DOUBLE_EQ(q.get_gradient(), 2 * 1000 / 299.792458);
  q.set_length(1.0);
  EXPECT_EQ(q.get_strength(), 1000);
  EXPECT_DOUBLE_EQ(q.get_K1(1000), 1);
  q.set_gradient(3.5);
  EXPECT_DOUBLE_EQ(q.get_gradient(), 3.5);
  Quadrupole thin(0.0, 1000.0, 2.0);
  EXPECT_EQ(thin.get_strength(), 0);
  thin.set_K1L(1000, 1.5);
  EXPECT_EQ(thin.get_strength(), 1500);
}

TEST(Quadrupole, FieldIsTheLinearGradientInsideItsBox) {
  Quadrupole q(0.5, P_ref, 2.0);
  q.set_width(0.04);   // half width 20 mm
  q.set_height(0.02);  // half height 10 mm
  const double G = 2.0 * P_ref / 299.792458 / 1000;  // T/mm
  struct Point {
    double x, y, z;
    bool inside;
  } points[] = {{3, -2, 250, true},   {20, 10, 0, true},     {-20, -10, 500, true}, {20.000001, 0, 250, false},
                {0, 10.000001, 250, false}, {1, 1, -1e-9, false}, {1, 1, 500.000001, false}};
  for (Point const& pt : points) {
    const auto f = q.get_field(pt.x, pt.y, pt.z, 0);
    const double want_Bx = pt.inside ? G * pt.y : 0, want_By = pt.inside ? G * pt.x : 0;
    EXPECT_NEAR(f.second[0], want_Bx, 1e-15) << pt.x << " " << pt.y << " " << pt.z;
    EXPECT_NEAR(f.second[1], want_By, 1e-15) << pt.x << " " << pt.y << " " << pt.z;
    EXPECT_EQ(f.second[2], 0);
    for (double E : f.first) EXPECT_EQ(E, 0);
  }
  // A thin quadrupole acts by its kick: no field, never a division by L = 0.
  const Quadrupole thin(0, 500.0);
  for (double z : {0.0, 1e-9}) {
    const auto f = thin.get_field(1, 1, z, 0);
    for (double B : f.second) EXPECT_EQ(B, 0);
  }
}

TEST(Quadrupole, ParticlesOutsideTheApertureAreLostAtTheStartOfTheirStep) {
  // Drift (no strength) with x' = 10 mrad, u = 10/sqrt(1.0001) mrad:
  // x = 0.25 j u mm at step j of 4 over 1 m; a 6 mm aperture stops it at
  // the start of step 3.
  Quadrupole q(1.0, 0.0);
  q.set_nsteps(4);
  q.set_aperture(0.006);
  const Particle out = tracked(q, particle(1, P_ref, 0, 10, 0, 0));
  EXPECT_DOUBLE_EQ(out.S_lost, 0.75);
  EXPECT_NEAR(out.x, 7.5 / std::sqrt(1.0001), 1e-14);
  const Particle outside = tracked(q, particle(1, P_ref, 7, 0, 0, 0));
  EXPECT_EQ(outside.S_lost, 0);
  EXPECT_EQ(outside.x, 7);
}

// Thomas-BMT in its textbook decomposition (J. D. Jackson, eq. 11.171): the
// spin turns about -Q B_perp (1 + a gamma)/gamma - Q B_par (1 + a)/gamma,
// times e c^2/(m) per unit time; parallel and perpendicular to the velocity.
// The rotation is applied with Rodrigues' matrix.
TEST(RotateSpin, MatchesAnExplicitRotationMatrix) {
  struct Case {
    double Q, mass, a, Pc, xp, yp;
    StaticVector<3> B;
  } cases[] = {
      {1, ZLV::protonmass, ZLV::proton_anomalous_magnetic_moment, 2000, 0, 0, StaticVector<3>(0.0, 1.5, 0.0)},
      {-1, ZLV::electronmass, ZLV::electron_anomalous_magnetic_moment, 3000, 0, 0, StaticVector<3>(0.0, 0.0, 2.0)},
      {1, ZLV::muonmass, ZLV::muon_anomalous_magnetic_moment, 500, 40, -25, StaticVector<3>(0.3, -0.8, 1.1)},
      {-1, ZLV::protonmass, ZLV::proton_anomalous_magnetic_moment, 100, -300, 200, StaticVector<3>(-1.0, 0.5, 0.2)},
  };
  for (Case const& c : cases) {
    Particle p = particle(c.Q, c.Pc, 0, c.xp, 0, c.yp);
    p.mass = c.mass;
    p.anomalous_magnetic_moment = c.a;
    const double S0[3] = {0.48, -0.6, 0.64};
    p.Sx = S0[0];
    p.Sy = S0[1];
    p.Sz = S0[2];
    const double E = std::sqrt(c.mass * c.mass + c.Pc * c.Pc), beta = c.Pc / E, gamma = E / c.mass;
    const double dt = 350;  // mm/c

    const double nn = std::sqrt(c.xp * c.xp + c.yp * c.yp + 1e6);
    const double n[3] = {c.xp / nn, c.yp / nn, 1000 / nn};
    const double Bpar = c.B[0] * n[0] + c.B[1] * n[1] + c.B[2] * n[2];
    double Omega[3];  // rad per mm/c
    for (int i = 0; i < 3; ++i) {
      const double par = Bpar * n[i], perp = c.B[i] - par;
      Omega[i] = -c.Q / c.mass * 0.299792458 * ((1 + c.a * gamma) / gamma * perp + (1 + c.a) / gamma * par);
    }
    const double w = std::sqrt(Omega[0] * Omega[0] + Omega[1] * Omega[1] + Omega[2] * Omega[2]);
    const double angle = w * dt, u[3] = {Omega[0] / w, Omega[1] / w, Omega[2] / w};
    const double C = std::cos(angle), Sn = std::sin(angle);
    double R[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) R[i][j] = (i == j ? C : 0) + (1 - C) * u[i] * u[j];
    R[0][1] -= Sn * u[2];
    R[0][2] += Sn * u[1];
    R[1][0] += Sn * u[2];
    R[1][2] -= Sn * u[0];
    R[2][0] -= Sn * u[1];
    R[2][1] += Sn * u[0];
    double want[3];
    for (int i = 0; i < 3; ++i) want[i] = R[i][0] * S0[0] + R[i][1] * S0[1] + R[i][2] * S0[2];

    rotate_spin(p, c.B, dt, beta, gamma);
    EXPECT_GT(angle, 1e-3);
    EXPECT_NEAR(p.Sx, want[0], 1e-13);
    EXPECT_NEAR(p.Sy, want[1], 1e-13);
    EXPECT_NEAR(p.Sz, want[2], 1e-13);
  }
  // No field, no change.
  Particle p = particle(1, 100, 0, 0, 0, 0);
  p.anomalous_magnetic_moment = 0.001;
  p.Sy = 1;
  rotate_spin(p, StaticVector<3>(0.0), 100, 0.9, 2);
  EXPECT_EQ(p.Sy, 1);
  EXPECT_EQ(p.Sx, 0);
}

// A second method: the same quadrupole's field integrated with the Lorentz
// force and the Thomas-BMT equation (GenericField, rk4 in fine steps).  The
// map turns the spin in the field at the start of each step, so the two agree
// to the step size.
TEST(Quadrupole, SpinFollowsTheFieldIntegrationOfTheSameMagnet) {
  auto quad = std::make_shared<Quadrupole>(0.5, P_ref, 4.0);
  struct Integrated : GenericField {
    std::shared_ptr<Quadrupole> q;
    explicit Integrated(std::shared_ptr<Quadrupole> q_) : GenericField(q_->get_length()), q(std::move(q_)) {}
    using GenericField::get_field;
    Field get_field(double x, double y, double z, double t) const override { return q->get_field(x, y, z, t); }
    std::shared_ptr<Element> clone() const override { return std::make_shared<Integrated>(*this); }
  } field(quad);
  field.set_odeint_algorithm("rk4");
  field.set_nsteps(2000);
  quad->set_nsteps(400);
  Particle p = particle(1, 2000, 4, 1, -3, -2);
  p.mass = ZLV::protonmass;
  p.anomalous_magnetic_moment = ZLV::proton_anomalous_magnetic_moment;
  p.Sz = 0.6;
  p.Sx = 0.8;
  const Particle a = tracked(*quad, p), b = tracked(field, p);
  EXPECT_NEAR(a.x, b.x, 1e-4 * std::fabs(b.x - p.x));
  EXPECT_NEAR(a.yp, b.yp, 1e-4 * std::fabs(b.yp - p.yp));
  const double turned = std::hypot(b.Sx - p.Sx, b.Sy - p.Sy, b.Sz - p.Sz);
  EXPECT_GT(turned, 1e-4);
  EXPECT_NEAR(a.Sx, b.Sx, 1e-2 * turned);
  EXPECT_NEAR(a.Sy, b.Sy, 1e-2 * turned);
  EXPECT_NEAR(a.Sz, b.Sz, 1e-2 * turned);
}

TEST(Quadrupole, ResultsDoNotDependOnTheThreadCount) {
  std::vector<Particle> particles;
  for (int i = 0; i < 257; ++i) {
    Particle p = particle(i % 3 == 0 ? -1 : 1, 900 + i, 0.01 * i - 1, 0.3 - 0.002 * i, 0.5 - 0.004 * i, 0.001 * i);
    p.mass = ZLV::muonmass;
    p.lifetime = ZLV::muonlifetime;
    p.anomalous_magnetic_moment = ZLV::muon_anomalous_magnetic_moment;
    p.Sy = 1;
    particles.push_back(p);
  }
  Quadrupole q(0.4, P_ref, 3.0);
  q.set_nsteps(3);
  q.set_aperture(0.002);
  std::vector<Beam> results;
  for (std::size_t threads : {1, 4}) {
    ThreadCount count(threads);
    Beam beam(bunch_of(particles));
    q.track_beam(beam, false);
    results.push_back(beam);
  }
  for (std::size_t i = 0; i < particles.size(); ++i) {
    Particle const &a = results[0][0].get_particle(i), &b = results[1][0].get_particle(i);
    for (double Particle::*m : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t,
                                &Particle::lifetime, &Particle::Sx, &Particle::Sy, &Particle::Sz})
      EXPECT_EQ(a.*m, b.*m) << i;
    EXPECT_EQ(std::isnan(a.S_lost), std::isnan(b.S_lost)) << i;
  }
}

TEST(Quadrupole, VisitorsReachTheQuadrupoleOverload) {
  struct Typed : Visitor {
    using Visitor::visit;
    std::vector<std::string> seen;
    void visit(Element*) override { seen.push_back("element"); }
    void visit(Quadrupole*) override { seen.push_back("quadrupole"); }
  } typed;
  struct Generic : ConstVisitor {
    using ConstVisitor::visit;
    std::vector<std::string> seen;
    void visit(Element const*) override { seen.push_back("element"); }
  } generic;
  Quadrupole q(0.5, 100.0);
  q.accept_(typed);
  static_cast<Quadrupole const&>(q).accept_(generic);
  EXPECT_EQ(typed.seen, std::vector<std::string>{"quadrupole"});
  EXPECT_EQ(generic.seen, std::vector<std::string>{"element"});
  const auto copy = q.clone();
  EXPECT_EQ(std::dynamic_pointer_cast<Quadrupole>(copy)->get_strength(), 100.0);
}
