#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/change_coordinates.hpp"
#include "runtime/settings.hpp"
#include "support/seeded_threads.hpp"

namespace {

const double m_e = 0.511;

// The lists are for derived classes (the engines); this one shows them.
class RestFrame : public ChangeCoordinates {
 public:
  std::vector<StaticVector<3>> const& r() const { return positions; }
  std::vector<StaticVector<3>> const& v() const { return velocities; }
};

// The Lorentz boost into the frame moving with beta, written out here from
// the textbook formula (Jackson, Classical Electrodynamics, eq. 11.19) as an independent reference:
//   t' = gamma (t - beta.r),  r' = r + ((gamma - 1)(beta.r)/beta^2 - gamma t) beta.
struct Event {
  double t;
  StaticVector<3> r;
};
Event boost(StaticVector<3> const& beta, Event const& e) {
  const double b2 = dot(beta, beta), g = 1 / std::sqrt(1 - b2), br = dot(beta, e.r);
  return {g * (e.t - br), e.r + ((g - 1) * br / b2 - g * e.t) * beta};
}

// Time-based electron at X (mm) with momentum P (MeV/c).
ParticleT electron(StaticVector<3> const& X, StaticVector<3> const& P) {
  ParticleT p;
  p.mass = m_e;
  p.Q = -1;
  p.N = 1;
  p.X = X[0];
  p.Y = X[1];
  p.Z = X[2];
  p.Px = P[0];
  p.Py = P[1];
  p.Pz = P[2];
  return p;
}

void expect_near(StaticVector<3> const& a, StaticVector<3> const& b, double tol, char const* what) {
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << what << " component " << k;
}

class ChangeCoordinatesTest : public zlv_test::SeededTest<2> {};

TEST_F(ChangeCoordinatesTest, TextbookCaseGammaFiveQuarters) {
  // beta = 0.6 along z: gamma = 1.25.  A particle moving with the frame has
  // beta gamma = 0.75, so Pz = 0.75 m.
  Bunch6dT b(2);
  b.get_particle(0) = electron({1, -2, 4}, {0, 0, 0.75 * m_e});
  b.get_particle(1) = electron({0, 0, -8}, {0.3, 0, 2});
  RestFrame f;
  f.change_reference_frame(b, {0, 0, 0.6}, ParticleSelector());
  ASSERT_EQ(f.r().size(), 2u);
  expect_near(f.r()[0], {1, -2, 5}, 1e-12, "stretched position");
  expect_near(f.v()[0], {0, 0, 0}, 1e-15, "co-moving velocity");
  expect_near(f.r()[1], {0, 0, -10}, 1e-12, "stretched position");
}

TEST_F(ChangeCoordinatesTest, TimeBasedAgreesWithTheLorentzBoost) {
  // An oblique boost and a bunch of electrons with assorted momenta.
  const StaticVector<3> beta(0.3, -0.2, 0.85);
  const double b2 = dot(beta, beta), gamma = 1 / std::sqrt(1 - b2);
  const StaticVector<3> P_co = (gamma * m_e) * beta;  // moving with the frame
  const std::vector<StaticVector<3>> X = {{1, 2, 3}, {-4, 0.5, 12}, {0, 0, -7}, {2.5, -3, 0}, {9, 9, 9}};
  const std::vector<StaticVector<3>> P = {P_co, P_co, {0.1, 0.2, 5}, {-3, 1, 40}, {0, 0, -0.2}};
  Bunch6dT b(X.size());
  for (std::size_t i = 0; i < X.size(); ++i) b.get_particle(i) = electron(X[i], P[i]);
  b.t = 33;  // the common lab time does not enter: no centre is subtracted
  RestFrame f;
  f.change_reference_frame(b, beta, ParticleSelector());

  for (std::size_t i = 0; i < X.size(); ++i) {
    // Velocity: boost the four-momentum and take P'/E'.
    const double E = std::sqrt(m_e * m_e + dot(P[i], P[i]));
    const Event p4 = boost(beta, {E, P[i]});
    expect_near(f.v()[i], p4.r / p4.t, 1e-14, "velocity");
  }
  // A particle at rest in the moving frame sits at one rest-frame position
  // for all lab times: boost two events of its world line, at lab times 0 and
  // 40 mm/c, and both must give the position found.
  for (std::size_t i = 0; i < 2; ++i) {
    for (double t : {0.0, 40.0}) {
      const Event e = boost(beta, {t, X[i] + t * beta});
      expect_near(f.r()[i], e.r, 1e-11, "co-moving position");
    }
  }
  // So the separation of the two co-moving particles grows by gamma along
  // beta and keeps its transverse part.
  const StaticVector<3> n = beta / std::sqrt(b2);
  const StaticVector<3> d_lab = X[1] - X[0], d_rest = f.r()[1] - f.r()[0];
  EXPECT_NEAR(dot(d_rest, n), gamma * dot(d_lab, n), 1e-11);
  expect_near(d_rest - dot(d_rest, n) * n, d_lab - dot(d_lab, n) * n, 1e-11, "transverse separation");
}

TEST_F(ChangeCoordinatesTest, SBasedAgreesWithTheBoostedPlaneCrossings) {
  // Electrons of one momentum and slope, so all co-move with beta = v; they
  // cross the plane z = 0 at (x, y) at their own times t.  The boosted
  // crossing events give their rest-frame positions; the bunch is centred at
  // the N-weighted mean time, so the two sets differ by one constant vector,
  // gamma t_mean beta.
  const double Pc = 5, xp = 20, yp = -10;
  const double t[] = {-3, 0, 4, 10};
  const double x[] = {0.5, -1, 0, 2};
  const double y[] = {0, 0.25, -0.5, 1};
  const double N[] = {1, 2, 1, 4};
  Bunch6d b(4);
  double t_mean = 0, N_sum = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    Particle& p = b.get_particle(i);
    p.mass = m_e;
    p.Q = -1;
    p.N = N[i];
    p.x = x[i];
    p.y = y[i];
    p.t = t[i];
    p.xp = xp;
    p.yp = yp;
    p.Pc = Pc;
    t_mean += N[i] * t[i];
    N_sum += N[i];
  }
  t_mean /= N_sum;
  const double d = std::sqrt(xp * xp + yp * yp + 1e6);
  const StaticVector<3> beta = (Pc / std::sqrt(Pc * Pc + m_e * m_e) / d) * StaticVector<3>(xp, yp, 1000);
  const double gamma = 1 / std::sqrt(1 - dot(beta, beta));
  RestFrame f;
  f.change_reference_frame(b, beta, ParticleSelector());
  for (std::size_t i = 0; i < 4; ++i) {
    const Event e = boost(beta, {t[i], {x[i], y[i], 0}});
    expect_near(f.r()[i] - e.r, (gamma * t_mean) * beta, 1e-11, "position");
    expect_near(f.v()[i], {0, 0, 0}, 1e-13, "velocity");
  }
}

TEST_F(ChangeCoordinatesTest, SBasedOnAxisBunchIsGammaTimesLongerAtRest) {
  // Co-moving electrons on the axis, crossing z = 0 at t = -3 ... 10 mm/c:
  // at one lab time they span beta (10 + 3) mm, at rest gamma times that.
  const double Pc = 2, t[] = {-3, 0, 4, 10};
  Bunch6d b(4);
  for (std::size_t i = 0; i < 4; ++i) {
    Particle& p = b.get_particle(i);
    p.mass = m_e;
    p.N = 1;
    p.t = t[i];
    p.Pc = Pc;
  }
  const double beta = Pc / std::sqrt(Pc * Pc + m_e * m_e), gamma = std::sqrt(Pc * Pc + m_e * m_e) / m_e;
  RestFrame f;
  f.change_reference_frame(b, {0, 0, beta}, ParticleSelector());
  EXPECT_NEAR(f.r()[0][2] - f.r()[3][2], gamma * beta * 13, 1e-12);
  EXPECT_NEAR(f.r()[1][2], gamma * beta * 2.75, 1e-12);  // crossed at 0, centre at the mean time 2.75
}

TEST_F(ChangeCoordinatesTest, LabFrameCarriesSBasedParticlesToTheMeanTime) {
  Bunch6d b(3);
  const double t[] = {2, 5, 8};  // mean 5: the middle particle stays in the plane
  for (std::size_t i = 0; i < 3; ++i) {
    Particle& p = b.get_particle(i);
    p.mass = m_e;
    p.N = 1;
    p.x = 1;
    p.y = -1;
    p.xp = 30;
    p.yp = 0;
    p.t = t[i];
    p.Pc = 1;
  }
  RestFrame f;
  f.change_reference_frame(b, {0, 0, 0}, ParticleSelector());
  const double speed = 1 / std::sqrt(1 + m_e * m_e);
  const double d = std::sqrt(30.0 * 30.0 + 1e6);
  const StaticVector<3> v = (speed / d) * StaticVector<3>(30, 0, 1000);
  for (std::size_t i = 0; i < 3; ++i) {
    const double dt = 5 - t[i];
    expect_near(f.r()[i], {1 + dt * v[0], -1, dt * v[2]}, 1e-13, "lab position");
    expect_near(f.v()[i], v, 1e-15, "lab velocity");
  }
  EXPECT_EQ(f.r()[1][2], 0);
}

TEST_F(ChangeCoordinatesTest, CoastingBeamWrapsIntoOnePeriod) {
  const double Z[] = {60, -50, 50, 10, -170, 249};
  const double wrapped[] = {-40, -50, -50, 10, 30, 49};
  Bunch6dT b(6);
  for (std::size_t i = 0; i < 6; ++i) b.get_particle(i) = electron({0, 0, Z[i]}, {0, 0, 1});
  b.set_coasting(100);
  RestFrame f;
  f.change_reference_frame(b, {0, 0, 0}, ParticleSelector());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(f.r()[i][2], wrapped[i], 1e-12) << "Z = " << Z[i];
}

// Accepts the records with an even id.
struct EvenIds : ParticleSelector {
  using ParticleSelector::operator();
  bool operator()(ParticleT const& p) const override { return p.get_id() % 2 == 0; }
};

TEST_F(ChangeCoordinatesTest, UnselectedEntriesKeepTheirContents) {
  Bunch6dT b(2);
  b.get_particle(0) = electron({1, 1, 1}, {0, 0, 1});
  b.get_particle(1) = electron({2, 2, 2}, {0, 0, 1});
  RestFrame f;
  f.change_reference_frame(b, {0, 0, 0}, ParticleSelector());

  Bunch6dT grown(5);
  for (std::size_t i = 0; i < 5; ++i) {
    grown.get_particle(i) = electron({10.0 * static_cast<double>(i), 0, 0}, {0, 0, 1});
    grown.get_particle(i).set_id(static_cast<int>(i) + 1);  // ids 1..5: rows 1 and 3 even
  }
  f.change_reference_frame(grown, {0, 0, 0}, EvenIds());
  ASSERT_EQ(f.r().size(), 5u);
  expect_near(f.r()[0], {1, 1, 1}, 0, "kept");
  expect_near(f.r()[1], {10, 0, 0}, 0, "written");
  expect_near(f.r()[2], {0, 0, 0}, 0, "new and unselected");
  expect_near(f.r()[3], {30, 0, 0}, 0, "written");
  expect_near(f.v()[4], {0, 0, 0}, 0, "new and unselected");
}

}  // namespace
