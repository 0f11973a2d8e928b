// Integration through an element's own field, checked against the exact
// pushes through uniform fields of the bunch layer, against closed forms and
// against a second method (a soft-edged field against hard edges with
// end-field kicks).

#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "beam/uniform_field.hpp"
#include "elements/drift.hpp"
#include "numerics/rotation.hpp"
#include "support/element_test_support.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

using namespace element_test;

namespace {

class GslStatusCodes : public ::testing::Environment {
 public:
  void SetUp() override { gsl_set_error_handler_off(); }
};
::testing::Environment* const gsl_status_codes = ::testing::AddGlobalTestEnvironment(new GslStatusCodes);

using V3 = StaticVector<3>;

// Electrons of 10 MeV/c with a spread of positions and slopes, spin tracked.
Bunch6d electrons() {
  std::vector<Particle> ps;
  const double slopes[][2] = {{0, 0}, {5, -3}, {-20, 10}, {40, 40}, {-1, 2}, {12, -30}, {3, 3}};
  int i = 0;
  for (auto const& s : slopes) {
    Particle p = electron(0.5 * i - 1, s[0], 0.3 * i, s[1], 0.1 * i, 10 + i);
    p.lifetime = 1e6;
    p.anomalous_magnetic_moment = ZLV::electron_anomalous_magnetic_moment;
    p.Sx = 0.6;
    p.Sy = 0.0;
    p.Sz = 0.8;
    ps.push_back(p);
    ++i;
  }
  return bunch_of(ps);
}

struct Tolerance {
  char const* algorithm;
  double position_mm, slope_mrad, time_mm, lifetime_mm, spin, momentum_relative;
};

// What the tolerances allow.  The drivers run with an absolute error of
// 1e-10 per step; the crossed-field reference is itself good to about 1e-9 mm,
// 5e-7 mm/c in t and 4e-6 mm/c in the lifetime (see below).  "leapfrog" is
// second order with h = L/200 = 2.5 mm against a gyration radius of 0.8 m:
// about (h/rho)^2 L = 5e-3 mm.  "analytic" pushes through the field at each
// step's start, exactly for the helix; its spin precession and its crossed
// fields are first order in the push length.
const Tolerance tolerances[] = {
    {"analytic", 1e-5, 1e-5, 1e-3, 1e-5, 1e-6, 1e-9}, {"leapfrog", 2e-2, 1e-1, 2e-3, 1e-5, 1e-3, 1e-5},
    {"rk2", 1e-7, 1e-7, 2e-6, 2e-5, 1e-8, 1e-10},     {"rk4", 1e-7, 1e-7, 2e-6, 2e-5, 1e-8, 1e-10},
    {"rkf45", 1e-7, 1e-7, 2e-6, 2e-5, 1e-8, 1e-10},   {"rkck", 1e-7, 1e-7, 2e-6, 2e-5, 1e-8, 1e-10},
    {"rk8pd", 1e-7, 1e-7, 2e-6, 2e-5, 1e-8, 1e-10},   {"msadams", 1e-7, 1e-7, 2e-6, 2e-5, 1e-8, 1e-10},
    {"yoshida4", 1e-7, 1e-7, 2e-6, 2e-5, 1e-8, 1e-10},
};

void expect_close(Particle const& got, Particle const& want, Tolerance const& tol, std::string const& what) {
  EXPECT_NEAR(got.x, want.x, tol.position_mm) << what;
  EXPECT_NEAR(got.y, want.y, tol.position_mm) << what;
  EXPECT_NEAR(got.xp, want.xp, tol.slope_mrad) << what;
  EXPECT_NEAR(got.yp, want.yp, tol.slope_mrad) << what;
  EXPECT_NEAR(got.t, want.t, tol.time_mm) << what;
  EXPECT_NEAR(got.lifetime, want.lifetime, tol.lifetime_mm) << what;
  EXPECT_NEAR(got.Sx, want.Sx, tol.spin) << what;
  EXPECT_NEAR(got.Sy, want.Sy, tol.spin) << what;
  EXPECT_NEAR(got.Sz, want.Sz, tol.spin) << what;
  EXPECT_NEAR(got.Pc, want.Pc, tol.momentum_relative * want.Pc) << what;
}

// The field element with the algorithm and tight tolerances.
std::shared_ptr<UniformField> uniform(double L, V3 E, V3 B, char const* algorithm, int nsteps) {
  auto e = std::make_shared<UniformField>(L, E, B);
  EXPECT_TRUE(e->set_odeint_algorithm(algorithm));
  e->set_odeint_epsabs(1e-10);
  e->set_odeint_epsrel(0);
  e->set_nsteps(nsteps);
  return e;
}

}  // namespace

// The spin after a time T (mm/c) in a uniform magnetic field B (T), in
// closed form: the momentum turns about w = -Q B'/E (B' = c B in MeV/mm per
// unit charge) and the Thomas-BMT vector Omega turns with it, so in the frame
// that turns with the momentum the spin precesses about the fixed vector
// Omega_0 - w.
V3 spin_in_uniform_B(Particle const& p, V3 const& B, double T) {
  const double E = p.get_total_energy(), g = E / p.mass, a = p.anomalous_magnetic_moment;
  const V3 beta = p.get_Px_Py_Pz() / E, Bp = B * (ZLV::clight * 1e-9);
  const V3 w = Bp * (-p.Q / E);
  const V3 Omega = -(p.Q / p.mass) * ((a + 1 / g) * Bp - (a * g / (1 + g)) * dot(beta, Bp) * beta);
  const V3 d = Omega - w;
  const V3 S1 = Rotation::angle_axis(norm(d) * T, d).rotate(V3(p.Sx, p.Sy, p.Sz));
  return Rotation::angle_axis(norm(w) * T, w).rotate(S1);
}

// A helix through a uniform magnetic field and a crossed field with the
// magnetic part dominant, for every algorithm, on three threads, against the
// uniform-field push of the bunch layer.  Along B = Bz the helix keeps v_z,
// so one push lands exactly on the exit plane, and the spin has the closed
// form above.  In the crossed field the push converges with its length (first
// order), so the reference is 1e5 short pushes.
TEST(GenericField, EveryAlgorithmFollowsTheExactUniformFieldPush) {
  ThreadCount threads(3);
  const double L = 0.5;  // m
  struct Field {
    char const* what;
    V3 E, B;
  };
  const Field fields[] = {{"magnetic", V3(0.0), V3(0.0, 0.0, 0.04)}, {"crossed", V3(2e5, 0.0, 0.0), V3(0.0, 0.0, 0.04)}};
  for (Field const& f : fields) {
    const bool magnetic = f.E == V3(0.0);
    const Bunch6d start = electrons();
    Bunch6d reference = start;
    const int pushes = magnetic ? 1 : 100000;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      Particle& p = reference.get_particle(i);
      for (int k = 0; k < pushes; ++k) ASSERT_TRUE(track_in_uniform_EB(p, f.E, f.B, 1000 * L / pushes));
      if (magnetic) {
        const V3 S = spin_in_uniform_B(start.get_particle(i), f.B, p.t - start.get_particle(i).t);
        p.Sx = S[0];
        p.Sy = S[1];
        p.Sz = S[2];
      }
    }
    for (Tolerance const& tol : tolerances) {
      auto e = uniform(L, f.E, f.B, tol.algorithm, 200);
      Beam beam(start);
      e->track_beam(beam, false);
      EXPECT_DOUBLE_EQ(beam[0].S, L);
      for (std::size_t i = 0; i < reference.size(); ++i) {
        Particle const& p = beam[0].get_particle(i);
        ASSERT_TRUE(p.is_valid()) << f.what << " " << tol.algorithm << " " << i;
        expect_close(p, reference.get_particle(i), tol,
                     std::string(f.what) + " " + tol.algorithm + " " + std::to_string(i));
      }
    }
  }
}

// Leapfrog takes the force at the momentum before each kick, so under the
// velocity-dependent magnetic force it converges at first order: doubling the
// steps halves the error.
TEST(GenericField, LeapfrogConvergesAtFirstOrderInAMagneticField) {
  const V3 B(0.0, 0.0, 0.04);
  const Bunch6d start = electrons();
  Bunch6d reference = start;
  for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_TRUE(track_in_uniform_B(reference.get_particle(i), B, 500));
  double errors[2];
  for (int k = 0; k < 2; ++k) {
    auto e = uniform(0.5, V3(0.0), B, "leapfrog", 100 << k);
    Beam beam(start);
    e->track_beam(beam, false);
    errors[k] = 0;
    for (std::size_t i = 0; i < start.size(); ++i)
      errors[k] = std::fmax(errors[k], std::fabs(beam[0].get_particle(i).x - reference.get_particle(i).x));
  }
  EXPECT_NEAR(errors[0] / errors[1], 2, 0.1);
}

// "analytic" is the push of the bunch layer, step by step through the field
// at each step's start.
TEST(GenericField, AnalyticPushesStepByStep) {
  ThreadCount threads(3);
  const V3 E(1e5, -2e5, 3e5), B(0.01, -0.02, 0.04);
  for (bool backward : {false, true}) {
  auto e = uniform(0.5, E, B, "analytic", 25);
  Beam beam(electrons());
  Bunch6d reference = beam[0];
  e->track_beam(beam, backward);
  for (std::size_t i = 0; i < reference.size(); ++i) {
    Particle& q = reference.get_particle(i);
    for (int k = 0; k < 25; ++k) ASSERT_TRUE(track_in_uniform_EB(q, E, B, (backward ? -500.0 : 500.0) / 25));
    Particle const& p = beam[0].get_particle(i);
    for (double Particle::*field : {&Particle::x, &Particle::xp, &Particle::y, &Particle::yp, &Particle::t,
                                    &Particle::Pc, &Particle::lifetime, &Particle::Sx, &Particle::Sy, &Particle::Sz})
      EXPECT_EQ(p.*field, q.*field) << i;
  }
  }
}

// A purely magnetic field never changes Pc; an electric one does.
TEST(GenericField, OnlyAnElectricFieldChangesTheMomentum) {
  struct Case {
    char const* algorithm;
    double tolerance;  // MeV/c; leapfrog takes dP/ds at the momentum before each kick
  };
  for (Case const& c : {Case{"leapfrog", 1e-4}, Case{"rk4", 1e-8}, Case{"rkf45", 1e-8}}) {
    char const* algorithm = c.algorithm;
    auto magnetic = uniform(0.3, V3(0.0), V3(0.0, 0.05, 0.1), algorithm, 20);
    Beam beam(electrons());
    const Bunch6d before = beam[0];
    magnetic->track_beam(beam, false);
    for (std::size_t i = 0; i < before.size(); ++i)
      EXPECT_EQ(beam[0].get_particle(i).Pc, before.get_particle(i).Pc) << algorithm;

    auto electric = uniform(0.3, V3(0.0, 0.0, 1e6), V3(0.0), algorithm, 20);
    electric->track_beam(beam, false);
    // An electron in Ez = +1 MV/m loses Q Ez L = 0.3 MeV of energy.
    const Particle p = beam[0].get_particle(0);
    Particle q = before.get_particle(0);
    q.Pc = std::sqrt(std::pow(q.get_total_energy() - 0.3, 2) - q.mass * q.mass);
    EXPECT_NEAR(p.Pc, q.Pc, c.tolerance) << algorithm;
  }
}

// Without a field: straight lines, x by L x', t by 1000 L/beta_z.
TEST(GenericField, NoFieldMeansStraightLines) {
  ThreadCount threads(2);
  auto e = uniform(1.5, V3(0.0), V3(0.0), "rk2", 3);
  e->set_odeint_epsabs(1e-3);  // the default
  Beam beam(electrons());
  const Bunch6d before = beam[0];
  e->track_beam(beam, false);
  for (std::size_t i = 0; i < before.size(); ++i) {
    Particle const& a = before.get_particle(i);
    Particle const& b = beam[0].get_particle(i);
    const double bz = a.get_Vx_Vy_Vz()[2];
    EXPECT_NEAR(b.x, a.x + 1.5 * a.xp, 1e-9);
    EXPECT_NEAR(b.y, a.y + 1.5 * a.yp, 1e-9);
    EXPECT_NEAR(b.t, a.t + 1500 / bz, 1e-9);
    EXPECT_EQ(b.Pc, a.Pc);
    EXPECT_NEAR(b.xp, a.xp, 1e-12 * std::fabs(a.xp));
  }
}

// A field-free element moves by the exact drift whatever its integrator;
// an element whose field happens to be zero everywhere, unknown to the
// integration, is integrated along the same straight lines, to rounding.
namespace {
class Unknown : public GenericField {  // a zero field nobody declared
 public:
  using GenericField::GenericField;
  Field get_field(double, double, double, double) const override { return {}; }
  std::shared_ptr<Element> clone() const override { return std::make_shared<Unknown>(*this); }
};
}  // namespace

TEST(GenericField, FieldFreeElementsDriftAsTheIntegrationDoes) {
  ThreadCount threads(3);
  for (char const* algorithm : {"rk2", "rkf45", "rk8pd", "leapfrog", "analytic"}) {
    for (bool backward : {false, true}) {
      const std::string what = std::string(algorithm) + (backward ? " backward" : " forward");
      Drift drift(1.5);
      Unknown integrated(1.5);
      for (GenericField* e : {static_cast<GenericField*>(&drift), static_cast<GenericField*>(&integrated)}) {
        ASSERT_TRUE(e->set_odeint_algorithm(algorithm));
        e->set_nsteps(3);
      }
      ASSERT_TRUE(drift.field_is_zero());
      ASSERT_FALSE(integrated.field_is_zero());
      Beam a(electrons()), b(electrons());
      drift.track_beam(a, backward);
      integrated.track_beam(b, backward);
      for (std::size_t i = 0; i < a[0].size(); ++i) {
        Particle const& p = a[0].get_particle(i);
        Particle const& q = b[0].get_particle(i);
        const double scale = 1 + std::fabs(q.x) + std::fabs(q.y) + std::fabs(q.t);
        EXPECT_NEAR(p.x, q.x, 1e-13 * scale) << what;
        EXPECT_NEAR(p.y, q.y, 1e-13 * scale) << what;
        EXPECT_NEAR(p.t, q.t, 1e-13 * scale) << what;
        EXPECT_NEAR(p.xp, q.xp, 1e-13 * (1 + std::fabs(q.xp))) << what;
        EXPECT_NEAR(p.yp, q.yp, 1e-13 * (1 + std::fabs(q.yp))) << what;
        EXPECT_NEAR(p.lifetime, q.lifetime, 1e-13 * q.lifetime) << what;
        EXPECT_EQ(p.Pc, q.Pc) << what;
        EXPECT_EQ(p.Sx, q.Sx) << what;
        EXPECT_EQ(p.Sz, q.Sz) << what;
        EXPECT_TRUE(p.is_valid()) << what;
      }
    }
  }
}

// A field-free element loses particles where the integration does: a
// particle outside the aperture at the end of a step is lost at the start of
// that step, with the coordinates of that place (as the integration, which
// ends where its last step began); a particle without forward momentum is
// lost where it stands.
TEST(GenericField, FieldFreeLossesAtTheStartOfTheStepOutside) {
  Drift drift(1.0);
  Unknown integrated(1.0);
  for (GenericField* e : {static_cast<GenericField*>(&drift), static_cast<GenericField*>(&integrated)}) {
    e->set_nsteps(4);
    e->set_aperture(0.010, 0.010, "rectangular");  // 10 mm half-widths
  }
  std::vector<Particle> ps = {electron(0, 16, 0, 0, 0, 10),   // x = 4, 8, 12 mm at the steps: lost at 0.5 m
                              electron(0, 0, 0, -5, 0, 10),   // stays inside: x = 0, y = -5 mm
                              electron(11, 0, 0, 0, 0, 10),   // outside from the start
                              electron(0, 0, 0, 0, 0, -10)};  // no forward momentum
  Beam beam(bunch_of(ps)), by_rk2(bunch_of(ps));
  drift.track_beam(beam, false);
  integrated.track_beam(by_rk2, false);
  Bunch6d const& b = beam[0];
  for (std::size_t i = 0; i < ps.size(); ++i) {
    Particle const& p = b.get_particle(i);
    Particle const& q = by_rk2[0].get_particle(i);
    EXPECT_EQ(p.is_valid(), q.is_valid()) << i;
    if (!q.is_valid()) {
      EXPECT_NEAR(p.S_lost, q.S_lost, 1e-15) << i;
    }
    EXPECT_NEAR(p.x, q.x, 1e-12) << i;
    EXPECT_NEAR(p.y, q.y, 1e-12) << i;
  }
  EXPECT_DOUBLE_EQ(b.get_particle(0).S_lost, 0.5);
  EXPECT_NEAR(b.get_particle(0).x, 8.0, 1e-12);
  EXPECT_TRUE(b.get_particle(1).is_valid());
  EXPECT_NEAR(b.get_particle(1).y, -5.0, 1e-12);
  EXPECT_EQ(b.get_particle(2).S_lost, 0.0);
  EXPECT_EQ(b.get_particle(3).S_lost, 0.0);
}

// The same rule for lines that end at the edge of an ellipse or a rectangle,
// just inside or just outside it (1e-12 of the half size, far below the
// margin within which a line is not followed step by step), within that
// margin, and well inside, forward and backward: each survives, or is lost
// at the start of the first step whose end lies outside, as the rule says
// step by step with s_j = L j / N.
TEST(GenericField, FieldFreeLinesAtTheEdgeOfTheApertureFollowTheStepRule) {
  const double L = 1.0, ax = 10, ay = 6;  // m, mm
  const int N = 8;
  struct Line {
    double x, y, X, Y;  // mm at the two ends of the element
  };
  const double in = 1 - 1e-12, out = 1 + 1e-12, band = 1 - 0x1p-32, c = std::cos(0.7), s = std::sin(0.7);
  const std::vector<Line> lines = {
      {0, 0, ax * in, 0},          {0, 0, ax * out, 0},          {0, 0, 0, ay * out},
      {0, 0, ax * band, 0},        {ax * in, 0, 0, 0},           {ax * out, 0, 0, 0},
      {-2, 1, 3, -2},              {-4, 0, 16, 0},               {0, -ay * 0.5, 0, ay * 1.7},
      {0, 0, ax * c * in, ay * s * in}, {0, 0, ax * c * out, ay * s * out}, {1, 1, ax * in, ay * in}};
  for (char const* shape : {"circular", "rectangular"}) {
    for (bool backward : {false, true}) {
      SCOPED_TRACE(std::string(shape) + (backward ? " backward" : " forward"));
      auto inside = [&](double x, double y) {
        if (std::string(shape) == "rectangular") return ax > std::fabs(x) && ay > std::fabs(y);
        return ax * ax * ay * ay > ay * ay * x * x + ax * ax * y * y;
      };
      Drift drift(L);
      drift.set_nsteps(N);
      drift.set_aperture(ax / 1000, ay / 1000, shape);
      std::vector<Particle> ps;
      for (Line const& l : lines) {
        // Forward the line runs from (x, y) to (X, Y); backward from (X, Y) back to (x, y).
        const double xp = (l.X - l.x) / L, yp = (l.Y - l.y) / L;  // mrad
        ps.push_back(backward ? electron(l.X, xp, l.Y, yp, 0, 10) : electron(l.x, xp, l.y, yp, 0, 10));
      }
      Beam beam(bunch_of(ps));
      drift.track_beam(beam, backward);
      for (std::size_t i = 0; i < ps.size(); ++i) {
        Particle const& p0 = ps[i];
        Particle const& p = beam[0].get_particle(i);
        // The rule, step by step from the start.
        const double s0 = backward ? L : 0;
        double lost_at = std::nan("");
        if (!inside(p0.x, p0.y)) {
          lost_at = s0;
        } else {
          for (int j = 1; j <= N; ++j) {
            const double sj = backward ? L * (N - j) / N : L * j / N;
            if (!inside(p0.x + p0.xp * (sj - s0), p0.y + p0.yp * (sj - s0))) {
              lost_at = backward ? L * (N - j + 1) / N : L * (j - 1) / N;
              break;
            }
          }
        }
        if (std::isnan(lost_at)) {
          EXPECT_TRUE(p.is_valid()) << "line " << i;
          EXPECT_NEAR(p.x, p0.x + p0.xp * (backward ? -L : L), 1e-12) << "line " << i;
        } else {
          EXPECT_FALSE(p.is_valid()) << "line " << i;
          EXPECT_NEAR(p.S_lost, lost_at, 1e-15) << "line " << i;
          EXPECT_NEAR(p.x, p0.x + p0.xp * (lost_at - s0), 1e-12) << "line " << i;
        }
      }
    }
  }
}

// Backward tracking undoes forward tracking.
TEST(GenericField, BackwardTrackingRetracesTheForwardPath) {
  for (char const* algorithm : {"rk8pd", "msadams"}) {
    auto e = uniform(0.4, V3(0.0), V3(0.02, 0.0, 0.05), algorithm, 40);
    Beam beam(electrons());
    const Bunch6d before = beam[0];
    e->track_beam(beam, false);
    e->track_beam(beam, true);
    EXPECT_NEAR(beam[0].S, 0, 1e-15);
    for (std::size_t i = 0; i < before.size(); ++i) {
      expect_close(beam[0].get_particle(i), before.get_particle(i), {algorithm, 1e-6, 1e-6, 1e-6, 1e-6, 1e-9, 1e-12},
                   algorithm);
    }
  }
}

// Losses: outside the aperture at the start, leaving the aperture on the way,
// a NaN field beyond some z, and a particle turned back by an electric field.
TEST(GenericField, LostParticlesAreMarkedWhereTheyWereLost) {
  ThreadCount threads(3);
  const double L = 1.0;
  for (Tolerance const& tol : tolerances) {
    SCOPED_TRACE(tol.algorithm);
    auto e = uniform(L, V3(0.0), V3(0.0), tol.algorithm, 10);
    e->set_aperture(0.002, 0.002, "rectangular");
    // Outside from the start; crossing x = 2 mm at s = 0.45 m; inside throughout.
    Beam beam(bunch_of({electron(3, 0, 0, 0, 0, 10), electron(0.2, 4, 0, 0, 0, 10), electron(0, 1, 0, 0, 0, 10)}));
    e->track_beam(beam, false);
    EXPECT_EQ(beam[0].get_particle(0).S_lost, 0);
    const double crossing = 0.45;
    const double lost_at = beam[0].get_particle(1).S_lost;
    // Tested at the step starts ("analytic", "leapfrog") or where the driver
    // tried a point outside: within one step of the crossing.
    EXPECT_LE(lost_at, crossing + L / 10 + 1e-12);
    EXPECT_GE(lost_at, crossing - L / 10 - 1e-12);
    EXPECT_TRUE(beam[0].get_particle(2).is_valid());

    auto nan_beyond = uniform(L, V3(0.0), V3(0.0), tol.algorithm, 10);
    nan_beyond->z_nan_mm = 620;
    Beam beam2(electrons());
    nan_beyond->track_beam(beam2, false);
    for (std::size_t i = 0; i < beam2[0].size(); ++i) {
      const double s = beam2[0].get_particle(i).S_lost;
      // A stage may look beyond its step's end (yoshida4's reach 1.35 h), so
      // the loss can be reported at the start of the step before.
      EXPECT_GE(s, 0.62 - 2 * L / 10 - 1e-12) << i;
      EXPECT_LE(s, 0.62 + L / 10 + 1e-12) << i;
    }

    // 1 MeV/c electrons against 10 MV/m: they stop within about 0.1 m, and
    // 10 MeV/c electrons in 0.1 T turn back after a radius of 0.33 m.  Both
    // are losses, not integration failures.
    auto mirror = uniform(L, V3(0.0, 0.0, 1e7), V3(0.0), tol.algorithm, 100);
    Beam beam3(bunch_of({electron(0, 0, 0, 0, 0, 1)}));
    mirror->track_beam(beam3, false);
    EXPECT_FALSE(beam3[0].get_particle(0).is_valid());
    EXPECT_LT(beam3[0].get_particle(0).S_lost, 0.11);
    auto dipole = uniform(L, V3(0.0), V3(0.0, 0.1, 0.0), tol.algorithm, 10);
    Beam beam4(bunch_of({electron(0, 0, 0, 0, 0, 10)}));
    dipole->track_beam(beam4, false);
    EXPECT_NEAR(beam4[0].get_particle(0).S_lost, 10 / (ZLV::clight * 1e-6 * 0.1), L / 10 + 1e-9);
  }
}

TEST(GenericField, LeapfrogEvaluatesTheFieldOncePerStepAndOnceAtTheEnd) {
  class Counting : public UniformField {
   public:
    Counting() : UniformField(1, V3(0.0), V3(0.0, 0.0, 0.01)) {}
    Field get_field(double x, double y, double z, double t) const override {
      ++evaluations;
      return UniformField::get_field(x, y, z, t);
    }
    mutable std::atomic<int> evaluations{0};
  };
  Counting e;
  e.set_odeint_algorithm("leapfrog");
  e.set_nsteps(7);
  Beam beam(bunch_of({electron(0, 0, 0, 0, 0, 10)}));
  e.track_beam(beam, false);
  EXPECT_EQ(e.evaluations, 8);

  e.evaluations = 0;
  e.set_nsteps(6);
  e.set_tt_nsteps(2);  // two stretches of three steps
  FakeStatistics statistics;
  e.track_beam(beam, false);
  EXPECT_EQ(e.evaluations, 8);
}

TEST(GenericField, ANaNMomentSkipsTheSpin) {
  for (char const* algorithm : {"analytic", "leapfrog", "rk4"}) {
    auto e = uniform(0.5, V3(1e5, 0.0, 0.0), V3(0.0, 0.01, 0.0), algorithm, 10);
    Particle p = electron(0, 0, 0, 0, 0, 10);
    p.Sx = 0.3;
    p.Sy = 0.4;
    p.Sz = 0.5;
    Beam beam(bunch_of({p}));
    e->track_beam(beam, false);
    EXPECT_EQ(beam[0].get_particle(0).Sx, 0.3) << algorithm;
    EXPECT_EQ(beam[0].get_particle(0).Sy, 0.4) << algorithm;
    EXPECT_EQ(beam[0].get_particle(0).Sz, 0.5) << algorithm;
  }
}

// -------------------------------------------------------------- end fields

namespace {

// Ez = E0 S(z), Bz = B0 S(z) with a smooth window S rising at z1 and falling
// at z2 over a width w, and the radial fields that Maxwell's equations give
// to first order in r: E_r = -(r/2) dEz/dz, B_r = -(r/2) dBz/dz.
class SoftEdged : public GenericField {
 public:
  SoftEdged(double L_m, double z1_mm, double z2_mm, double w_mm, double E0, double B0)
      : GenericField(L_m), z1(z1_mm), z2(z2_mm), w(w_mm), E0_Vm(E0), B0_T(B0) {}
  using GenericField::get_field;
  Field get_field(double x, double y, double z, double) const override {
    const double a = std::tanh((z - z1) / w), b = std::tanh((z - z2) / w);
    const double S = 0.5 * (a - b), dS = 0.5 * ((1 - a * a) - (1 - b * b)) / w;
    return {V3(-0.5 * x * E0_Vm * dS, -0.5 * y * E0_Vm * dS, E0_Vm * S),
            V3(-0.5 * x * B0_T * dS, -0.5 * y * B0_T * dS, B0_T * S)};
  }
  std::shared_ptr<Element> clone() const override { return std::make_shared<SoftEdged>(*this); }
  double z1, z2, w, E0_Vm, B0_T;
};

}  // namespace

// The kicks of the hard edges stand for the fringes: a soft-edged field and
// the same field with hard edges plus end-field kicks give the same particle,
// for a slow electron (beta ~ 0.5, where a wrong beta_z factor would double
// or halve a kick) in a solenoid field and in a longitudinal electric field.
// The soft result approaches the hard one linearly in the fringe width w;
// with w = 12.5 um they agree to 1e-3 of the slopes.
TEST(GenericField, EndFieldKicksStandForTheFringes) {
  struct Case {
    char const* what;
    double E0, B0;
  };
  const Case cases[] = {{"solenoid", 0, 0.05}, {"electric", 2e5, 0}, {"both", 1e5, 0.03}};
  const double z1 = 20, z2 = 180, w = 0.0125;  // mm
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    auto make = [](GenericField& e, int n) {
      e.set_odeint_algorithm("rk8pd");
      e.set_odeint_epsabs(1e-12);
      e.set_odeint_epsrel(1e-12);
      e.set_nsteps(n);
    };
    const std::vector<Particle> start = {electron(1, 0, 0.5, 0, 0, 0.3), electron(-0.4, 2, 0.8, -1, 0, 0.3)};

    SoftEdged soft(0.2, z1, z2, w, c.E0, c.B0);
    make(soft, 400);
    Beam a(bunch_of(start));
    soft.track_beam(a, false);

    UniformField before(z1 / 1000, V3(0.0), V3(0.0)), after(z1 / 1000, V3(0.0), V3(0.0));
    UniformField hard((z2 - z1) / 1000, V3(0.0, 0.0, c.E0), V3(0.0, 0.0, c.B0));
    make(before, 10);
    make(after, 10);
    make(hard, 100);
    hard.enable_end_fields();
    Beam b(bunch_of(start));
    before.track_beam(b, false);
    hard.track_beam(b, false);
    after.track_beam(b, false);

    for (std::size_t i = 0; i < start.size(); ++i) {
      Particle const& p = a[0].get_particle(i);
      Particle const& q = b[0].get_particle(i);
      ASSERT_TRUE(p.is_valid());
      ASSERT_TRUE(q.is_valid());
      EXPECT_NEAR(q.x, p.x, 2e-3 * std::fabs(p.x) + 1e-3) << i;
      EXPECT_NEAR(q.y, p.y, 2e-3 * std::fabs(p.y) + 1e-3) << i;
      EXPECT_NEAR(q.xp, p.xp, 2e-3 * std::fabs(p.xp) + 1e-3) << i;
      EXPECT_NEAR(q.yp, p.yp, 2e-3 * std::fabs(p.yp) + 1e-3) << i;
      EXPECT_NEAR(q.Pc, p.Pc, 2e-5 * p.Pc) << i;
    }
  }
}

// Over 1 nm of field the exit kick undoes the entrance kick, up to the change
// of Pz that the entrance kick itself made (second order, 1e-8 of the slope).
TEST(GenericField, EndKicksCancelOverAVeryShortElementAndNeedLongitudinalFields) {
  for (bool backward : {false, true}) {
    auto e = uniform(1e-9, V3(0.0), V3(0.0, 0.0, 0.01), "rk4", 1);
    e->enable_end_fields();
    Beam beam(electrons());
    const Bunch6d before = beam[0];
    e->track_beam(beam, backward);
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_NEAR(beam[0].get_particle(i).xp, before.get_particle(i).xp, 1e-6);
      EXPECT_NEAR(beam[0].get_particle(i).yp, before.get_particle(i).yp, 1e-6);
    }
  }
  // Transverse fields only: the end kicks do nothing.
  auto with = uniform(0.2, V3(0.0), V3(0.05, 0.0, 0.0), "rk4", 10);
  auto without = uniform(0.2, V3(0.0), V3(0.05, 0.0, 0.0), "rk4", 10);
  with->enable_end_fields();
  Beam a(electrons()), b(electrons());
  with->track_beam(a, false);
  without->track_beam(b, false);
  for (std::size_t i = 0; i < a[0].size(); ++i) EXPECT_EQ(a[0].get_particle(i).xp, b[0].get_particle(i).xp);
}

// ---------------------------------------------- a length of its own making

namespace {

// A field element that reports its own length (as field maps and fields
// written in a script do) while the length GenericField stores says
// something else: a uniform Bz over the reported length, nothing beyond.
class SelfMeasured : public GenericField {
 public:
  SelfMeasured(double stored_m, double reported_m, double Bz_T)
      : GenericField(stored_m), reported(reported_m), Bz(Bz_T) {}
  double get_length() const override { return reported; }
  using GenericField::get_field;
  Field get_field(double, double, double z_mm, double) const override {
    const bool inside = z_mm >= 0 && z_mm <= 1000 * reported;
    return {V3(0.0), V3(0.0, 0.0, inside ? Bz : 0.0)};
  }
  std::shared_ptr<Element> clone() const override { return std::make_shared<SelfMeasured>(*this); }

  double reported, Bz;
};

}  // namespace

// The integration covers the reported length: without a field every
// particle goes straight over L = get_length(), x by L x', t by 1000 L/beta_z,
// and the bunch S advances by the same L (forward, then back).
TEST(GenericField, IntegratesOverTheLengthTheElementReports) {
  ThreadCount threads(3);
  const double L = 0.4;  // m, reported
  for (char const* algorithm : {"analytic", "leapfrog", "rk2", "rkf45"}) {
    for (double stored : {0.0, 1.2}) {
      SelfMeasured e(stored, L, 0.0);
      ASSERT_TRUE(e.set_odeint_algorithm(algorithm));
      e.set_odeint_epsabs(1e-10);
      e.set_nsteps(4);
      Beam beam(electrons());
      const Bunch6d before = beam[0];
      e.track_beam(beam, false);
      const std::string what = std::string(algorithm) + ", stored length " + std::to_string(stored);
      EXPECT_DOUBLE_EQ(beam[0].S, L) << what;
      for (std::size_t i = 0; i < before.size(); ++i) {
        Particle const& a = before.get_particle(i);
        Particle const& b = beam[0].get_particle(i);
        ASSERT_TRUE(b.is_valid()) << what;
        EXPECT_NEAR(b.x, a.x + L * a.xp, 1e-9) << what;
        EXPECT_NEAR(b.y, a.y + L * a.yp, 1e-9) << what;
        EXPECT_NEAR(b.t, a.t + 1000 * L / a.get_Vx_Vy_Vz()[2], 1e-9) << what;
      }
      e.track_beam(beam, true);
      EXPECT_NEAR(beam[0].S, 0, 1e-15) << what;
      for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_NEAR(beam[0].get_particle(i).x, before.get_particle(i).x, 1e-9) << what;
        EXPECT_NEAR(beam[0].get_particle(i).t, before.get_particle(i).t, 1e-9) << what;
      }
    }
  }
}

// The length is read once per tracking call, on the calling thread (a length
// written in a script is a call into the interpreter): the schedule, the
// steps and the end-field kicks all use that one value.
TEST(GenericField, ReadsTheReportedLengthOncePerCallOnTheCallingThread) {
  ThreadCount threads(3);
  class Counting : public SelfMeasured {
   public:
    Counting() : SelfMeasured(0, 0.25, 0.1) {}
    double get_length() const override {
      ++reads;
      if (std::this_thread::get_id() != caller) ++reads_elsewhere;
      return SelfMeasured::get_length();
    }
    mutable std::atomic<int> reads{0}, reads_elsewhere{0};
    const std::thread::id caller = std::this_thread::get_id();
  };
  for (char const* algorithm : {"analytic", "leapfrog", "rk4"}) {
    Counting e;
    ASSERT_TRUE(e.set_odeint_algorithm(algorithm));
    e.set_nsteps(7);
    e.enable_end_fields();
    Beam beam(electrons());
    e.track_beam(beam, false);
    EXPECT_EQ(e.reads.load(), 1) << algorithm;
    EXPECT_EQ(e.reads_elsewhere.load(), 0) << algorithm;
    EXPECT_DOUBLE_EQ(beam[0].S, 0.25) << algorithm;
  }
}

// Hard-edged solenoid of the reported length with its end-field kicks
// against the textbook map (paraxial): with u = x + i y, omega = Q c Bz/(1e6 Pz)
// (1/m) and theta = omega L, a particle entering parallel to the axis at u0
// leaves at u = u0 (1 + e^-i theta)/2 with slopes u' = i omega u0 (1 - e^-i theta)/4,
// i.e. x = C^2 x0, y = -S C x0, x' = -K S C x0, y' = K S^2 x0 for y0 = 0
// (K = omega/2, C = cos KL, S = sin KL): both kicks must use the field at the
// reported ends and the integration must span the reported length.
TEST(GenericField, EndFieldKicksSitAtTheEndsOfTheReportedLength) {
  ThreadCount threads(2);
  const double L = 0.3, Bz = 0.5, Pc = 10;  // m, T, MeV/c
  const std::complex<double> u0s[] = {{0.1, 0}, {0.1, -0.05}, {-0.02, 0.08}};  // mm
  struct Case {
    char const* algorithm;
    int nsteps;
  };
  for (Case const& c : {Case{"analytic", 1}, Case{"rk4", 200}}) {
    for (double stored : {0.0, 1.0}) {
      SelfMeasured e(stored, L, Bz);
      ASSERT_TRUE(e.set_odeint_algorithm(c.algorithm));
      e.set_odeint_epsabs(1e-12);
      e.set_nsteps(c.nsteps);
      e.enable_end_fields();
      std::vector<Particle> ps;
      for (auto const& u0 : u0s) ps.push_back(electron(u0.real(), 0, u0.imag(), 0, 0, Pc));
      Beam beam(bunch_of(ps));
      e.track_beam(beam, false);
      const double omega = -1 * ZLV::clight * Bz / (1e6 * Pc);  // 1/m, electron
      const std::complex<double> turn = std::exp(std::complex<double>(0, -omega * L)), i(0, 1);
      const std::string what = std::string(c.algorithm) + ", stored length " + std::to_string(stored);
      for (std::size_t k = 0; k < ps.size(); ++k) {
        const std::complex<double> u = u0s[k] * (1.0 + turn) / 2.0;                 // mm
        const std::complex<double> up = i * omega * u0s[k] * (1.0 - turn) / 4.0;  // mrad
        Particle const& p = beam[0].get_particle(k);
        EXPECT_NEAR(p.x, u.real(), 1e-6) << what << ", particle " << k;
        EXPECT_NEAR(p.y, u.imag(), 1e-6) << what << ", particle " << k;
        EXPECT_NEAR(p.xp, up.real(), 1e-5) << what << ", particle " << k;
        EXPECT_NEAR(p.yp, up.imag(), 1e-5) << what << ", particle " << k;
      }
    }
  }
}

// ------------------------------------------------------------ failures

TEST(GenericField, AnIntegratorFailureFailsTheCallAndReleasesTheDrivers) {
  // Drivers allowed a single internal step cannot cover a stretch.
  class Starved : public UniformField {
   public:
    Starved() : UniformField(1, V3(0.0), V3(0.0, 0.0, 0.1)) {}
    using UniformField::track0_initialize;
    void track0_initialize(Beam& beam, bool backward) override {
      UniformField::track0_initialize(beam, backward);
      for (gsl_odeiv2_driver* d : gsl_drivers) gsl_odeiv2_driver_set_nmax(d, 1);
    }
    std::size_t drivers() const { return gsl_drivers.size(); }
    std::size_t system_count() const { return systems.size(); }
  };
  ThreadCount threads(3);
  Starved e;
  e.set_odeint_algorithm("rkf45");
  e.set_odeint_epsabs(1e-12);
  Beam beam(electrons());
  const auto errors = ZLV::error_line_count();
  try {
    e.track_beam(beam, false);
    FAIL() << "must throw";
  } catch (ZLV::EXCEPTION ex) {
    EXPECT_EQ(ex, ZLV::INPUT_ERROR);
  }
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(ZLV::last_error_line(),
            "an error occurred integrating the equations of motion, consider increasing 'nsteps'");
  EXPECT_EQ(e.drivers(), 0u);
  EXPECT_EQ(e.system_count(), 0u);
}

// A field that throws (a field written in Python can) inside GSL's driver:
// the exception is carried past GSL, the call fails with an input error and
// the integration state is released.
TEST(GenericField, AFieldThatThrowsFailsTheCallAndReleasesTheDrivers) {
  class Throwing : public UniformField {
   public:
    Throwing() : UniformField(1, V3(0.0), V3(0.0)) {}
    Field get_field(double x, double y, double z, double t) const override {
      if (z > 500) throw std::runtime_error("no field here");
      return UniformField::get_field(x, y, z, t);
    }
    std::size_t drivers() const { return gsl_drivers.size(); }
  };
  ThreadCount threads(3);
  for (char const* algorithm : {"leapfrog", "rk4", "msadams"}) {
    Throwing e;
    e.set_odeint_algorithm(algorithm);
    e.set_nsteps(4);
    Beam beam(electrons());
    EXPECT_THROW(e.track_beam(beam, false), ZLV::EXCEPTION) << algorithm;
    EXPECT_EQ(e.drivers(), 0u) << algorithm;
  }
}

TEST(GenericField, CopiesKeepTheSettingsButNoIntegrationState) {
  UniformField e(0.7, V3(0.0), V3(0.0, 0.0, 0.2));
  e.set_odeint_algorithm("rk8pd");
  e.set_odeint_epsabs(1e-7);
  e.set_odeint_epsrel(1e-5);
  e.enable_end_fields();
  e.set_nsteps(12);
  const std::shared_ptr<Element> copy = e.clone();
  auto const& g = dynamic_cast<UniformField const&>(*copy);
  EXPECT_STREQ(g.get_odeint_algorithm(), "rk8pd");
  EXPECT_EQ(g.get_odeint_epsabs(), 1e-7);
  EXPECT_EQ(g.get_odeint_epsrel(), 1e-5);
  EXPECT_TRUE(g.get_end_fields());
  EXPECT_EQ(g.get_length(), 0.7);
  EXPECT_EQ(g.get_nsteps(), 12);
  EXPECT_TRUE(g.gsl_drivers.empty());
}
