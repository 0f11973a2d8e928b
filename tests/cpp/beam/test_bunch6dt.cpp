#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "beam/bunch6d.hpp"
#include "runtime/failure.hpp"
#include "beam/bunch6dt.hpp"
#include "numerics/frame.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

class Bunch6dTTest : public zlv_test::SeededTest<3, 2024> {};

// The message text a throwing constructor or setter gives, "" when it does
// not throw it.
template <class F>
std::string thrown_text(F f) {
  try {
    f();
  } catch (char const* text) {
    return text;
  }
  return "";
}

// Records with X = i, Pz = 10, mass 1, N = 1, id i and the given liveness.
Bunch6dT bunch_with_losses(std::vector<bool> const& alive) {
  return zlv_test::bunchT_of(alive.size(), [&](std::size_t i, ParticleT& p) {
    p.X = static_cast<double>(i);
    p.Pz = 10;
    p.mass = 1;
    p.N = 1;
    p.set_id(static_cast<int>(i));
    if (!alive[i]) p.lost_at(1.0);
  });
}

void expect_default_times(ParticleT const& p) {
  EXPECT_EQ(p.t0, -inf);
  EXPECT_EQ(p.t1, inf);
  EXPECT_TRUE(std::isnan(p.t_lost));
  EXPECT_EQ(p.lifetime, inf);
  EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
}

TEST_F(Bunch6dTTest, CountConstructorResizeAndClear) {
  const Bunch6dT empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.get_t(), 0);
  EXPECT_EQ(empty.coasting(), 0);

  Bunch6dT b(3);
  ASSERT_EQ(b.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) expect_default_times(b.get_particle(i));
  EXPECT_EQ(b.get_ngood(), 3u);
  b.get_particle(0).lost_at(4);
  b.resize(5);
  EXPECT_EQ(b.get_nlost(), 1u);
  expect_default_times(b.get_particle(4));

  b.t = 7;
  b.set_coasting(12);
  b.remove_lost_particles();
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.t, 0);
  EXPECT_EQ(b.coasting(), 0);
  EXPECT_EQ(b.get_lost_particles().size(), 1u);  // the lost list outlives clear()
}

TEST_F(Bunch6dTTest, MassPopulationChargeConstructor) {
  MatrixNd M(100, 6);
  for (std::size_t i = 0; i < 100; ++i)
    for (std::size_t j = 0; j < 6; ++j) M[i][j] = static_cast<double>(10 * i + j);
  const Bunch6dT b(1.0, 1e10, -1.0, M);
  ASSERT_EQ(b.size(), 100u);
  EXPECT_EQ(b.t, 0);
  for (std::size_t i = 0; i < 100; ++i) {
    ParticleT const& p = b.get_particle(i);
    EXPECT_EQ(p.N, 1e8);
    EXPECT_EQ(p.Q, -1);
    EXPECT_EQ(p.mass, 1);
    EXPECT_EQ(p.get_id(), static_cast<int>(i));
    const double row[6] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz};
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(row[j], M[i][j]);
    expect_default_times(p);
  }
  // A seventh column is the id, truncated toward zero.
  const Bunch6dT c(1.0, 2.0, 1.0, MatrixNd{{0, 0, 0, 0, 0, 1, 12.9}, {0, 0, 0, 0, 0, 1, -3.7}});
  EXPECT_EQ(c.get_particle(0).get_id(), 12);
  EXPECT_EQ(c.get_particle(1).get_id(), -3);
  EXPECT_EQ(c.get_particle(1).N, 1.0);
}

// Every width but 6 and 7, and an empty matrix, throw the constructor's text.
TEST_F(Bunch6dTTest, MassPopulationChargeConstructorWidths) {
  const std::string message = "Bunch6dT() requires a 6- or 7-column matrix for its initialization\n";
  for (std::size_t c : {0, 1, 5, 8, 11}) {
    const MatrixNd M = c == 0 ? MatrixNd() : MatrixNd(4, c, 1.0);
    EXPECT_EQ(thrown_text([&] { Bunch6dT(0.511, 1e9, -1, M); }), message) << c << " columns";
  }
  EXPECT_EQ(thrown_text([&] { Bunch6dT(0.511, 1e9, -1, MatrixNd(0, 6)); }), message);
}

// Columns 8 to 11: N, then t0, then the id; the bunch time is the earliest t0
// or 0 when no t0 is finite.
TEST_F(Bunch6dTTest, FullMatrixConstructorWidths) {
  const double rows[3][12] = {{1, 2, 3, 4, 5, 6, 0.511, -1, 2e3, 3, 7.8, 99},
                              {11, 12, 13, 14, 15, 16, 938.3, 1, 3e3, 1, 8.2, 99},
                              {21, 22, 23, 24, 25, 26, 105.7, -1, 4e3, 2, -9.9, 99}};
  struct Width {
    std::size_t columns;
    double t;
  };
  for (Width w : {Width{8, 0}, Width{9, 0}, Width{10, 1}, Width{11, 1}, Width{12, 1}}) {
    MatrixNd M(3, w.columns);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < w.columns; ++j) M[i][j] = rows[i][j];
    const Bunch6dT b(M);
    ASSERT_EQ(b.size(), 3u) << w.columns;
    EXPECT_EQ(b.t, w.t) << w.columns;
    for (std::size_t i = 0; i < 3; ++i) {
      ParticleT const& p = b.get_particle(i);
      const double got[8] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.mass, p.Q};
      for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(got[j], rows[i][j]);
      EXPECT_EQ(p.N, w.columns > 8 ? rows[i][8] : 1.0);
      EXPECT_EQ(p.t0, w.columns > 9 ? rows[i][9] : -inf);
      EXPECT_EQ(p.get_id(), w.columns > 10 ? static_cast<int>(rows[i][10]) : static_cast<int>(i));
      EXPECT_EQ(p.t1, inf);
      EXPECT_TRUE(p.is_valid());
    }
  }
  // Emission times that are all +inf leave the bunch time at 0.
  EXPECT_EQ(Bunch6dT(MatrixNd{{0, 0, 0, 0, 0, 1, 1, 1, 1, inf}}).t, 0);
}

TEST_F(Bunch6dTTest, FullMatrixConstructorRejectsShortRowsAndAppendKeepsTheBunch) {
  const std::string message = "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as an input\n";
  EXPECT_EQ(thrown_text([] { Bunch6dT(MatrixNd(2, 7, 0.0)); }), message);
  EXPECT_EQ(thrown_text([] { Bunch6dT(MatrixNd(1, 1, 1.5)); }), message);
  EXPECT_EQ(Bunch6dT(MatrixNd(0, 7)).size(), 0u);  // no rows: an empty bunch
  EXPECT_EQ(Bunch6dT(MatrixNd()).t, 0);

  Bunch6dT b(2);
  b.get_particle(1).X = 5;
  b.t = 3;
  EXPECT_EQ(thrown_text([&] { b.append(MatrixNd(3, 6, 0.0)); }), message);
  EXPECT_EQ(b.size(), 2u);
  b.append(MatrixNd{{1, 0, 0, 0, 0, 1, 1, 1, 1, -4, 42}});
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.get_particle(2).get_id(), 42);
  EXPECT_EQ(b.get_particle(2).t0, -4);
  EXPECT_EQ(b.t, 3);  // the appended bunch's time is not taken over
  b.append(b);
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b.get_particle(4).X, 5);
  EXPECT_EQ(b.get_particle(5).get_id(), 42);
}

TEST_F(Bunch6dTTest, SetPhaseSpaceWritesCoordinatesAndIdsOnly) {
  Bunch6dT b(2);
  for (std::size_t i = 0; i < 2; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = 938;
    p.Q = 1;
    p.N = 5;
    p.t0 = 2;
    p.Sz = 1;
  }
  b.get_particle(1).lost_at(9);
  b.set_phase_space(MatrixNd{{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14, 15, 16, 17, 18}});
  ASSERT_EQ(b.size(), 3u);
  ParticleT const& p = b.get_particle(1);
  EXPECT_EQ(p.X, 7);
  EXPECT_EQ(p.Pz, 12);
  EXPECT_EQ(p.get_id(), 1);
  EXPECT_EQ(p.mass, 938);
  EXPECT_EQ(p.N, 5);
  EXPECT_EQ(p.t0, 2);
  EXPECT_EQ(p.Sz, 1);
  EXPECT_EQ(p.t_lost, 9);
  expect_default_times(b.get_particle(2));
  EXPECT_EQ(b.get_particle(2).Py, 16);

  const std::string message = "Bunch6dT::set_phase_space() requires a 6-column matrix as an input\n";
  for (std::size_t c : {0, 5, 8}) {
    const MatrixNd M = c == 0 ? MatrixNd() : MatrixNd(7, c, -1.0);
    EXPECT_EQ(thrown_text([&] { b.set_phase_space(M); }), message) << c << " columns";
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b.get_particle(1).X, 7);
  }
}

// A table of s-based particles of several species, slopes and momenta, one
// of them lost and one decayed.
struct SParticle {
  double mass, xp, yp, Pc, t;
};
const SParticle s_particles[] = {
    {ZLV::electronmass, 0, 0, 100, 5},    {ZLV::electronmass, 1, 0, 100, 4},  {ZLV::protonmass, -3, 2, 0.5, 9},
    {ZLV::protonmass, 150, -80, 1e4, 6}, {ZLV::muonmass, 1e3, 0, 200, 7},    {ZLV::muonmass, -20, -20, 5e4, 2},
    {ZLV::electronmass, 0, -700, 2, 1}};
constexpr std::size_t n_s = sizeof s_particles / sizeof s_particles[0];

Bunch6d s_bunch() {
  Bunch6d b = zlv_test::bunch_of(n_s, [&](std::size_t i, Particle& p) {
    p.mass = s_particles[i].mass;
    p.Q = i % 2 ? 1 : -1;
    p.N = 1e3 * static_cast<double>(i + 1);
    p.x = 0.5 * static_cast<double>(i);
    p.y = -0.25 * static_cast<double>(i);
    p.xp = s_particles[i].xp;
    p.yp = s_particles[i].yp;
    p.Pc = s_particles[i].Pc;
    p.t = s_particles[i].t;
    p.lifetime = 1e6 + static_cast<double>(i);
    p.set_id(static_cast<int>(i) + 10);
    p.set_pdg_id(11);
    p.Sx = 0.6;
    p.Sz = 0.8;
    p.anomalous_magnetic_moment = 0.001;
  });
  b.get_particle(5).lost_at(1.5);     // the earliest t is lost ...
  b.get_particle(6).lifetime = -1;    // ... and so is the next one (decayed)
  b.set_S(3.25);
  b.set_coasting(100);
  return b;
}

TEST_F(Bunch6dTTest, ConversionAtAPlane) {
  const Bunch6d s = s_bunch();
  for (bool backward : {false, true}) {
    for (double S : {nan_value, 2.0}) {
      const Bunch6dT b(s, S, backward);
      ASSERT_EQ(b.size(), n_s);
      EXPECT_EQ(b.coasting(), 0);
      // Alive times 5, 4, 9, 6, 7: the earliest forward, the latest backward.
      EXPECT_EQ(b.t, backward ? 9 : 4);
      for (std::size_t i = 0; i < n_s; ++i) {
        Particle const& p = s.get_particle(i);
        ParticleT const& q = b.get_particle(i);
        EXPECT_EQ(q.X, p.x);
        EXPECT_EQ(q.Y, p.y);
        EXPECT_EQ(q.Z, std::isnan(S) ? 3250.0 : 2000.0);
        // Momentum Pc along (xp, yp, 1000): Pz = Pc / sqrt(1 + xp'^2 + yp'^2)
        // with the slopes in radians.
        const double xr = p.xp / 1000, yr = p.yp / 1000;
        const double Pz = p.Pc / std::sqrt(1 + xr * xr + yr * yr);
        EXPECT_NEAR(q.Pz, Pz, 1e-15 * p.Pc) << i;
        EXPECT_NEAR(q.Px, xr * Pz, 1e-15 * p.Pc) << i;
        EXPECT_NEAR(q.Py, yr * Pz, 1e-15 * p.Pc) << i;
        EXPECT_EQ(q.mass, p.mass);
        EXPECT_EQ(q.Q, p.Q);
        EXPECT_EQ(q.N, p.N);
        EXPECT_EQ(q.lifetime, p.lifetime);
        EXPECT_EQ(q.get_id(), p.get_id());
        EXPECT_EQ(q.get_pdg_id(), 11);
        EXPECT_EQ(q.Sx, 0.6);
        EXPECT_EQ(q.Sz, 0.8);
        EXPECT_EQ(q.anomalous_magnetic_moment, 0.001);
        EXPECT_EQ(q.t0, backward ? -inf : p.t);
        EXPECT_EQ(q.t1, backward ? p.t : inf);
        if (p.is_valid())
          EXPECT_TRUE(std::isnan(q.t_lost)) << i;
        else
          EXPECT_EQ(q.t_lost, p.t) << i;
      }
    }
  }
  // No alive particle: the bunch time is +inf forward, -inf backward.
  EXPECT_EQ(Bunch6dT(Bunch6d()).t, inf);
  EXPECT_EQ(Bunch6dT(Bunch6d(), 0.0, true).t, -inf);
}

// A frame turned by 30 degrees about y and moved: positions are origin +
// R (x, y, 0), momenta and spins are turned, written out with cos and sin.
TEST_F(Bunch6dTTest, ConversionIntoAFrame) {
  const Bunch6d s = s_bunch();
  const double b = 0.5235987755982988, c = std::cos(b), sn = std::sin(b);
  const Frame frame(10, -5, 300, 0, b, 0);
  // About y: (vx, vy, vz) -> (c vx + s vz, vy, -s vx + c vz).
  auto turn = [&](double vx, double vy, double vz) { return StaticVector<3>(c * vx + sn * vz, vy, -sn * vx + c * vz); };
  const Bunch6dT at_plane(s, 0.0, true);
  const Bunch6dT in_frame(s, frame, true);
  EXPECT_EQ(in_frame.t, at_plane.t);
  for (std::size_t i = 0; i < n_s; ++i) {
    Particle const& p = s.get_particle(i);
    ParticleT const& q = in_frame.get_particle(i);
    ParticleT const& r = at_plane.get_particle(i);
    const StaticVector<3> X = turn(p.x, p.y, 0), P = turn(r.Px, r.Py, r.Pz), S = turn(p.Sx, p.Sy, p.Sz);
    const double tol = 1e-13 * p.Pc;
    EXPECT_NEAR(q.X, 10 + X[0], 1e-12);
    EXPECT_NEAR(q.Y, -5 + X[1], 1e-12);
    EXPECT_NEAR(q.Z, 300 + X[2], 1e-12);
    EXPECT_NEAR(q.Px, P[0], tol);
    EXPECT_NEAR(q.Py, P[1], tol);
    EXPECT_NEAR(q.Pz, P[2], tol);
    EXPECT_NEAR(q.Sx, S[0], 1e-15);
    EXPECT_NEAR(q.Sy, S[1], 1e-15);
    EXPECT_NEAR(q.Sz, S[2], 1e-15);
    EXPECT_EQ(q.t1, p.t);
    EXPECT_EQ(q.t0, -inf);
    EXPECT_EQ(q.get_id(), p.get_id());
    EXPECT_TRUE(std::isnan(q.t_lost) == p.is_valid());
  }
}

class KeepPositiveX : public ParticleSelector {
 public:
  using ParticleSelector::operator();
  bool operator()(ParticleT const& p) const override { return p.X > 0; }
};

TEST_F(Bunch6dTTest, CountsPopulationChargeAndAverages) {
  Bunch6dT b = bunch_with_losses({true, false, true, true});
  b.get_particle(3).lifetime = 0;  // decayed
  for (std::size_t i = 0; i < 4; ++i) {
    ParticleT& p = b.get_particle(i);
    p.N = static_cast<double>(i + 1);
    p.Q = -2;
    p.t0 = static_cast<double>(i);
    p.t1 = 10 + static_cast<double>(i);
  }
  EXPECT_EQ(b.get_ngood(), 2u);
  EXPECT_EQ(b.get_nlost(), 2u);
  EXPECT_EQ(b.get_population(), 1 + 3);
  EXPECT_EQ(b.get_total_charge(), -2 * (1 + 3));
  const KeepPositiveX positive;
  EXPECT_EQ(b.get_ngood(positive), 3u);
  EXPECT_EQ(b.get_population(positive), 2 + 3 + 4);

  const ParticleT mean = b.get_average_particle();  // records 0 and 2, unweighted
  EXPECT_EQ(mean.X, 1);
  EXPECT_EQ(mean.N, 2);
  EXPECT_EQ(mean.t0, 1);
  EXPECT_EQ(mean.t1, 11);
  EXPECT_EQ(mean.Pz, 10);
  EXPECT_TRUE(std::isnan(mean.t_lost));
  EXPECT_EQ(mean.lifetime, inf);
  EXPECT_EQ(mean.get_id(), 0);

  const ParticleT none = Bunch6dT(2).get_average_particle(positive);
  EXPECT_EQ(none.mass, 0);
  EXPECT_EQ(none.N, 0);
  EXPECT_EQ(none.Pz, 0);
  expect_default_times(none);
}

TEST_F(Bunch6dTTest, ReferenceParticleFollowsTheSelector) {
  Bunch6dT b = bunch_with_losses({true, false, true});
  b.get_particle(0).set_id(5);
  b.get_particle(1).set_id(0);
  b.get_particle(2).set_id(0);
  ParticleT out;
  // The first id-0 record is lost: the mean of the selected ones, even though
  // a later record has id 0.
  EXPECT_FALSE(b.get_reference_particle(out));
  EXPECT_EQ(out.X, 1);  // (0 + 2)/2
  EXPECT_EQ(out.get_id(), 0);
  // A selector that accepts the lost record makes it the reference.
  EXPECT_TRUE(b.get_reference_particle(out, KeepPositiveX()));
  EXPECT_EQ(out.X, 1);
  EXPECT_EQ(out.t_lost, 1);
  b.get_particle(1).set_id(3);
  b.get_particle(2).X = 8;
  EXPECT_TRUE(b.get_reference_particle(out));
  EXPECT_EQ(out.X, 8);
}

// The plane S_mean(dt) is where the particles, moving straight at their
// velocities, arrive on average dt/n before the bunch time: the mean of
// (1000 S - Z)/beta_z is -dt/n.
TEST_F(Bunch6dTTest, LongitudinalPositions) {
  Bunch6dT b(4);
  const double Z[4] = {100, -50, 1e4, 300}, Pz[4] = {1, 200, 3e3, 5}, Px[4] = {0.3, -10, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = ZLV::protonmass;
    p.Z = Z[i];
    p.Pz = Pz[i];
    p.Px = Px[i];
  }
  b.get_particle(2).lost_at(0);
  EXPECT_EQ(b.get_S_min(), -0.05);
  EXPECT_EQ(b.get_S_max(), 0.3);
  for (double dt : {0.0, 250.0}) {
    const double S = b.get_S_mean(dt);
    double delay = 0;
    for (std::size_t i : {0, 1, 3}) {
      ParticleT const& p = b.get_particle(i);
      delay += (1000 * S - p.Z) / (p.Pz / p.get_total_energy());
    }
    EXPECT_NEAR(delay / 3, -dt / 3, 1e-9 * 1e4) << dt;
  }
  // A particle at rest along z puts the plane nowhere: 0.
  b.get_particle(0).Pz = 0;
  EXPECT_EQ(b.get_S_mean(), 0);

  const Bunch6dT empty = bunch_with_losses({false});
  EXPECT_EQ(empty.get_S_min(), inf);
  EXPECT_EQ(empty.get_S_max(), -inf);
  EXPECT_EQ(empty.get_S_mean(), 0);
}

// Two electrons of one species and one proton: the proton alone gives 0, the
// electron pair (N = 1 each) gives n M2/((n - 1) W) = (e1 - e2)^2/2 per axis,
// times 1e6.
TEST_F(Bunch6dTTest, TemperatureAgainstHandComputedVariances) {
  Bunch6dT b(4);
  const double P[3][3] = {{1, 2, 3}, {-2, 0.5, 4}, {7, 7, 7}};
  const double mass[3] = {ZLV::electronmass, ZLV::electronmass, ZLV::protonmass};
  for (std::size_t i = 0; i < 3; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = mass[i];
    p.Q = mass[i] == ZLV::protonmass ? 1 : -1;
    p.N = 1;
    p.Px = P[i][0];
    p.Py = P[i][1];
    p.Pz = P[i][2];
  }
  b.get_particle(3) = b.get_particle(0);
  b.get_particle(3).Px = 100;
  b.get_particle(3).lost_at(0);  // not alive: ignored
  const StaticVector<3> T = b.get_bunch_temperature();
  for (std::size_t k = 0; k < 3; ++k) {
    const double d = (P[0][k] * P[0][k] - P[1][k] * P[1][k]) / (2 * ZLV::electronmass);
    EXPECT_NEAR(T[k], 1e6 * d * d / 2, 1e-12 * 1e6 * d * d) << k;
  }
  const StaticVector<3> zero = Bunch6dT(Bunch6d()).get_bunch_temperature();
  EXPECT_EQ(zero[0], 0);
  EXPECT_EQ(zero[2], 0);
}

TEST_F(Bunch6dTTest, RemoveLostParticlesExchangeOrder) {
  Bunch6dT b = bunch_with_losses({true, false, true, false, true});
  std::vector<std::size_t> index;
  std::vector<ParticleT> const& lost = b.remove_lost_particles(&index);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.get_particle(0).X, 0);
  EXPECT_EQ(b.get_particle(1).X, 4);
  EXPECT_EQ(b.get_particle(2).X, 2);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].X, 3);
  EXPECT_EQ(lost[1].X, 1);
  EXPECT_EQ(index, (std::vector<std::size_t>{0, 4, 2}));
  EXPECT_EQ(b.get_nlost(), 0u);
  EXPECT_TRUE(b.remove_lost_particles().empty());
}

TEST_F(Bunch6dTTest, LifetimesOnlyForRecordsNotLost) {
  Bunch6dT b = bunch_with_losses(std::vector<bool>(4000, true));
  b.get_particle(0).lost_at(2);
  b.get_particle(0).lifetime = 17;
  b.get_particle(1).lifetime = -3;  // run out, not marked: drawn again
  const double mean = 250;
  b.set_lifetime(mean);
  EXPECT_EQ(b.get_particle(0).lifetime, 17);
  EXPECT_GT(b.get_particle(1).lifetime, 0);
  double sum = 0;
  for (std::size_t i = 1; i < b.size(); ++i) sum += b.get_particle(i).lifetime;
  // Exponential: standard deviation of the mean = mean/sqrt(n); 5 of them.
  EXPECT_NEAR(sum / 3999, mean, 5 * mean / std::sqrt(3999.0));
}

TEST_F(Bunch6dTTest, Spins) {
  Bunch6dT b = bunch_with_losses({true, false, true});
  b.set_polarization(0.00116, 1);
  for (std::size_t i : {0, 2}) {
    EXPECT_EQ(b.get_particle(i).anomalous_magnetic_moment, 0.00116);
    EXPECT_NEAR(b.get_particle(i).Sx, 0, 1e-15);
    EXPECT_NEAR(b.get_particle(i).Sy, 1, 1e-15);
    EXPECT_NEAR(b.get_particle(i).Sz, 0, 1e-15);
  }
  EXPECT_TRUE(std::isnan(b.get_particle(1).anomalous_magnetic_moment));
  EXPECT_EQ(b.get_particle(1).Sy, 0);
  b.set_polarization(0.002, 2.5, 0, 0, 3);  // a degree above 1 acts as 1
  EXPECT_NEAR(b.get_particle(2).Sz, 1, 1e-15);
  b.set_polarization(nan_value, 1, 1, 0, 0);  // only the moments change
  EXPECT_TRUE(std::isnan(b.get_particle(0).anomalous_magnetic_moment));
  EXPECT_NEAR(b.get_particle(0).Sz, 1, 1e-15);

  b.set_polarization(0.1, MatrixNd{{0, 0, 2}});
  EXPECT_EQ(b.get_particle(2).Sz, 1);
  b.set_polarization(0.1, MatrixNd{{0, 0.5, 0}, {0.3, 0, 0}});
  EXPECT_EQ(b.get_particle(0).Sy, 0.5);
  EXPECT_EQ(b.get_particle(2).Sx, 0.3);
  const auto errors = ZLV::error_line_count();
  EXPECT_THROW(b.set_polarization(0.2, MatrixNd(3, 3, 0.0)), ZLV::ValueError);  // three rows, two alive records
  EXPECT_THROW(b.set_polarization(0.2, MatrixNd(1, 1, 1.0)), ZLV::ValueError);
  EXPECT_EQ(ZLV::error_line_count(), errors + 2);
  EXPECT_EQ(ZLV::last_error_line(),
            "Bunch6dT::set_polarization() requires a 3-column matrix with as many rows as particles in the bunch as "
            "its input");
  EXPECT_EQ(b.get_particle(0).anomalous_magnetic_moment, 0.1);

  // A degree below 0 acts as 0: unit spins spread over the sphere.
  Bunch6dT many = bunch_with_losses(std::vector<bool>(3000, true));
  many.set_polarization(0.001, -1, 0, 0, 1);
  double mean_z = 0;
  for (std::size_t i = 0; i < many.size(); ++i) {
    ParticleT const& p = many.get_particle(i);
    EXPECT_NEAR(std::sqrt(p.Sx * p.Sx + p.Sy * p.Sy + p.Sz * p.Sz), 1, 1e-14);
    mean_z += p.Sz / 3000;
  }
  // Sz is uniform on [-1, 1]: standard deviation 1/sqrt(3 n); 5 of them.
  EXPECT_NEAR(mean_z, 0, 5 / std::sqrt(9000.0));
}

}  // namespace
