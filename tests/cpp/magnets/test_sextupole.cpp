// Sextupole: the field G (x y, (x^2 - y^2)/2) with G = d^2By/dx^2, the
// strength accessors and autophase, the textbook thin sextupole, and the
// thick sextupole against drift - thin kick - drift slicing, whose error
// falls with the square of the slice length.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "elements/drift.hpp"
#include "magnets/sextupole.hpp"
#include "support/field_element_test_support.hpp"
#include "runtime/constants.hpp"

using namespace field_element_test;

namespace {

using V3 = StaticVector<3>;
constexpr double nan_value = element_test::nan_value;

// By = G2 x^2/2 on the x axis, -G2 y^2/2 on the y axis, Bx = G2 x y
// (G2 in T/m^2, x and y in m).
TEST(Sextupole, FieldOfTheGradient) {
  const double G2 = 120;  // T/m^2
  Sextupole s(0.3);
  s.set_gradient(G2);
  EXPECT_NEAR(s.get_gradient(), G2, 1e-12);
  EXPECT_NEAR(s.get_strength(), G2 * 0.3 * 299.792458, 1e-10);
  struct Point {
    double x, y;
  } const points[] = {{10, 0}, {-10, 0}, {0, 7}, {0, -7}, {5, 5}, {-8, 3}, {0, 0}};
  for (auto const& q : points) {
    const double x = q.x / 1000, y = q.y / 1000;
    const Element::Field f = s.get_field(q.x, q.y, 150, 0);
    EXPECT_NEAR(f.second[0], G2 * x * y, 1e-15) << q.x << " " << q.y;
    EXPECT_NEAR(f.second[1], G2 * (x * x - y * y) / 2, 1e-15) << q.x << " " << q.y;
    EXPECT_EQ(f.second[2], 0);
    EXPECT_EQ(f.first, V3());
  }
  s.set_static_Efield(1, 2, 3);
  s.set_static_Bfield(0.1, 0.2, 0.3);
  const Element::Field f = s.get_field(10, 0, 0, 0);
  EXPECT_EQ(f.first, V3(1.0, 2.0, 3.0));
  EXPECT_NEAR(f.second[1], 0.2 + G2 * 1e-4 / 2, 1e-15);
  EXPECT_EQ(f.second[2], 0.3);
  for (double z : {-1e-9, 300.000001}) EXPECT_EQ(s.get_field(10, 0, z, 0).second, V3()) << z;
  s.set_width(0.01);
  EXPECT_EQ(s.get_field(5.001, 0, 10, 0).second, V3()) << "outside the half width";
}

TEST(Sextupole, ZeroLengthFieldIsZero) {
  Sextupole thin(0.0, 500.0);
  thin.set_static_Bfield(1, 1, 1);
  for (double z : {0.0, 1.0}) {
    const Element::Field f = thin.get_field(3, 4, z, 0);
    EXPECT_EQ(f.first, V3());
    EXPECT_EQ(f.second, V3());
  }
}

TEST(Sextupole, StrengthAccessorsAndAutophase) {
  Sextupole s(0.2, 1000.0, 5.0);
  EXPECT_DOUBLE_EQ(s.get_strength(), 1000.0);
  EXPECT_DOUBLE_EQ(s.get_K2(1000), 5.0);
  EXPECT_DOUBLE_EQ(s.get_K2L(1000), 1.0);
  EXPECT_DOUBLE_EQ(s.get_K2(2000), 2.5);
  EXPECT_FALSE(s.needs_autophase());
  s.set_K2L(500, 3.0);
  EXPECT_DOUBLE_EQ(s.get_strength(), 1500.0);
  EXPECT_DOUBLE_EQ(s.get_K2(500), 15.0);

  s.set_K2(nan_value, 5.0);
  EXPECT_TRUE(s.needs_autophase());
  EXPECT_TRUE(std::isnan(s.get_strength()));
  EXPECT_EQ(s.get_K2(1.0), 5.0);
  EXPECT_EQ(s.get_K2L(1.0), 5.0 * 0.2);
  s.autophase(particle(ZLV::protonmass, 2, 0, 0, 0, 0, 1600));  // P/q = 800
  EXPECT_FALSE(s.needs_autophase());
  EXPECT_DOUBLE_EQ(s.get_strength(), 800 * 5.0 * 0.2);
  EXPECT_DOUBLE_EQ(s.get_K2(800), 5.0);

  // Fewer than three arguments: K2 = 0, read once the strength is NaN.
  for (Sextupole t : {Sextupole(), Sextupole(0.4), Sextupole(0.4, 7.0)}) {
    t.set_strength(nan_value);
    EXPECT_EQ(t.get_K2(1000), 0);
  }
  Sextupole g(0.0);
  g.set_gradient(50);
  EXPECT_EQ(g.get_strength(), 0);
  EXPECT_TRUE(std::isnan(g.get_gradient()));
}

TEST(Sextupole, CloneCopiesStrengthK2FieldsAndSettings) {
  Sextupole s(0.25, nan_value, 4.0);
  s.set_static_Bfield(0.1, 0, 0);
  s.set_nsteps(12);
  auto copy = std::dynamic_pointer_cast<Sextupole>(s.clone());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->needs_autophase());
  EXPECT_EQ(copy->get_K2(1), 4.0);
  EXPECT_EQ(copy->get_length(), 0.25);
  EXPECT_EQ(copy->get_nsteps(), 12);
  copy->set_strength(10);
  EXPECT_EQ(copy->get_field(0, 0, 10, 0).second[0], 0.1);
}

// The thin sextupole of the textbook for the reference rigidity, particles
// along the axis: dx' = -K2L (x^2 - y^2)/2, dy' = K2L x y (x, y in m, rad);
// no vertical kick on the x axis and no horizontal one on the diagonal.
TEST(Sextupole, ThinKickIsTheTextbookSextupole) {
  const double K2L = 40, P_over_q = 600;  // 1/m^2, MeV/c
  Sextupole thin(0.0);
  thin.set_K2L(P_over_q, K2L);
  struct Case {
    double x, y, Q, Pc;
  } const cases[] = {{5, 0, 1, 600}, {0, 5, 1, 600}, {4, 4, 1, 600}, {-3, 6, -1, 600}, {2, -7, 1, 1200}, {6, 1, 2, 1200}};
  for (auto const& c : cases) {
    const Particle out = tracked(thin, particle(ZLV::protonmass, c.Q, c.x, 0, c.y, 0, c.Pc));
    const double x = c.x / 1000, y = c.y / 1000, scale = c.Q * P_over_q / c.Pc;
    // dPx/P and dPy/P, and the slopes at the unchanged |P|.
    const double u = -scale * K2L * (x * x - y * y) / 2, v = scale * K2L * x * y;
    const double w = std::sqrt(1 - u * u - v * v);
    EXPECT_NEAR(out.xp, 1000 * u / w, 1e-14) << c.x << " " << c.y;
    EXPECT_NEAR(out.yp, 1000 * v / w, 1e-14) << c.x << " " << c.y;
    EXPECT_EQ(out.x, c.x);
    EXPECT_EQ(out.Pc, c.Pc);
  }
  EXPECT_EQ(tracked(thin, particle(ZLV::protonmass, 1, 5, 0, 0, 0, 600)).yp, 0);
  EXPECT_EQ(tracked(thin, particle(ZLV::protonmass, 1, 4, 0, 4, 0, 600)).xp, 0);
}

TEST(Sextupole, ThinKickFractionsAddUpAndApertureLosesAtTheElement) {
  Sextupole whole(0.0, 1000.0, 0.0);
  whole.set_K2L(1000, 30);
  Sextupole cut(whole);
  cut.set_tt_nsteps(3);
  const Bunch6d in = mixed_bunch(1000, 4, 0.5);
  const Bunch6d one = tracked(whole, in), three = tracked(cut, in);
  for (std::size_t i = 0; i < in.size(); ++i) {
    Particle const& p = in.get_particle(i);
    const double kick = std::fabs(one.get_particle(i).xp - p.xp) + std::fabs(one.get_particle(i).yp - p.yp);
    const double angle = (std::fabs(p.xp) + std::fabs(p.yp) + kick) / 1000;  // rad
    EXPECT_NEAR(three.get_particle(i).xp, one.get_particle(i).xp, 3 * kick * angle * angle + 1e-15) << i;
    EXPECT_NEAR(three.get_particle(i).yp, one.get_particle(i).yp, 3 * kick * angle * angle + 1e-15) << i;
  }
  whole.set_aperture(0.003);
  const Bunch6d lost = tracked(whole, element_test::bunch_of({particle(ZLV::protonmass, 1, 2.9, 0, 0, 0, 1000),
                                                              particle(ZLV::protonmass, 1, 2.2, 0, 2.2, 0, 1000)}));
  EXPECT_TRUE(lost.get_particle(0).is_valid());
  EXPECT_EQ(lost.get_particle(1).S_lost, 0);
  EXPECT_EQ(lost.get_particle(1).xp, 0);
}

// Drift L/(2n), n times (thin kick S/n, drift L/n) with the last drift L/(2n):
// the symmetric splitting of the thick sextupole, second order in L/n.  The
// thick element is integrated accurately (rk8pd, 1e-12); amplitudes of
// several mm make the sextupole's nonlinearity visible.
TEST(Sextupole, ThickSextupoleIsTheLimitOfDriftKickSlicing) {
  const double L = 0.5, S = 2.0e4;  // m, MeV/c per m^2 (K2L = 20/m^2 at 1000 MeV/c)
  Sextupole thick(L, S);
  thick.set_odeint_algorithm("rk8pd");
  thick.set_odeint_epsabs(1e-12);
  thick.set_nsteps(50);
  const Bunch6d in = element_test::bunch_of({particle(ZLV::protonmass, 1, 8, 1, -5, -2, 1000),
                                             particle(ZLV::protonmass, -1, -6, 3, 4, 0.5, 1000),
                                             particle(ZLV::electronmass, 1, 10, -4, 10, 4, 800)});
  const Bunch6d exact = tracked(thick, in);
  auto sliced = [&](int n) {
    Drift half(L / (2 * n)), full(L / n);
    Sextupole kick(0.0, S / n);
    Bunch6d b = tracked(half, in);
    for (int i = 0; i < n; ++i) {
      b = tracked(kick, b);
      b = tracked(i + 1 < n ? full : half, b);
    }
    return b;
  };
  auto error = [&](Bunch6d const& b) {
    double e = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      Particle const& p = b.get_particle(i);
      Particle const& q = exact.get_particle(i);
      e = std::fmax(e, std::fmax(std::fabs(p.x - q.x) + std::fabs(p.y - q.y), std::fabs(p.xp - q.xp) + std::fabs(p.yp - q.yp)));
    }
    return e;
  };
  double previous = error(sliced(2));
  EXPECT_GT(previous, 1e-4) << "the sextupole acts nonlinearly on these particles";
  for (int n : {4, 8, 16, 32}) {
    const double e = error(sliced(n));
    EXPECT_GT(previous / e, 3.0) << n << " slices";  // about 4 for a second-order splitting
    EXPECT_LT(previous / e, 5.0) << n << " slices";
    previous = e;
  }
  // Richardson's extrapolation of 16 and 32 slices, (4 b_32 - b_16)/3,
  // removes the second-order term: the limit is the thick sextupole.
  const Bunch6d b16 = sliced(16), b32 = sliced(32);
  Bunch6d limit = b32;
  for (std::size_t i = 0; i < limit.size(); ++i) {
    Particle& p = limit.get_particle(i);
    Particle const& q = b16.get_particle(i);
    p.x = (4 * p.x - q.x) / 3;
    p.y = (4 * p.y - q.y) / 3;
    p.xp = (4 * p.xp - q.xp) / 3;
    p.yp = (4 * p.yp - q.yp) / 3;
  }
  EXPECT_LT(error(limit), previous / 20);
}

TEST(Sextupole, TrackingDoesNotDependOnTheThreadCount) {
  expect_thread_independent(Sextupole(0.0, 3e4), mixed_bunch(1000, 3, 1));
  Sextupole thick(0.2, 3e4);
  thick.set_odeint_algorithm("rk4");
  thick.set_nsteps(8);
  expect_thread_independent(thick, mixed_bunch(1000, 3, 1));
}

}  // namespace
