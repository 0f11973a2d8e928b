#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gsl/gsl_rng.h>

#include "beam/bunch6d.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/bunch_builder.hpp"
#include "support/seeded_threads.hpp"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A bunch whose record i has x = i and the given liveness.
Bunch6d bunch_with_losses(std::vector<bool> const& alive) {
  return zlv_test::bunch_of(alive.size(), [&](std::size_t i, Particle& p) {
    p.x = static_cast<double>(i);
    p.mass = 1;
    p.N = 1;
    p.Pc = 10;
    p.set_id(static_cast<int>(i));
    if (!alive[i]) p.lost_at(1.0);
  });
}

class Bunch6dTest : public zlv_test::SeededTest<3, 12345> {};

TEST_F(Bunch6dTest, CountConstructorAndResizeGiveDefaultRecords) {
  Bunch6d b(3);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.S, 0);
  EXPECT_EQ(b.coasting(), 0);
  EXPECT_EQ(b.get_nlost(), 0u);
  b.get_particle(0).lost_at(2);
  b.resize(5);
  EXPECT_EQ(b.get_nlost(), 1u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_TRUE(std::isnan(b.get_particle(i).S_lost));
    EXPECT_EQ(b.get_particle(i).lifetime, inf);
    EXPECT_EQ(b.get_particle(i).get_id(), 0);
  }
  b.set_S(4);
  b.resize(0);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.get_S(), 4);
}

TEST_F(Bunch6dTest, MassPopulationChargeConstructor) {
  MatrixNd M(100, 6);
  for (std::size_t i = 0; i < 100; ++i)
    for (std::size_t j = 0; j < 6; ++j) M[i][j] = static_cast<double>(10 * i + j);
  const Bunch6d b(1.0, 1e10, -1.0, M);
  ASSERT_EQ(b.size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) {
    Particle const& p = b.get_particle(i);
    EXPECT_EQ(p.N, 1e8);
    EXPECT_EQ(p.Q, -1);
    EXPECT_EQ(p.mass, 1);
    EXPECT_EQ(p.get_id(), static_cast<int>(i));
    EXPECT_EQ(p.x, 10.0 * i);
    EXPECT_EQ(p.Pc, 10.0 * i + 5);
  }
  EXPECT_EQ(b.S, 0);
  EXPECT_EQ(b.coasting(), 0);

  MatrixNd M7(2, 7, 1.0);
  M7[1][6] = 42.9;
  EXPECT_EQ(Bunch6d(1, 2, 1, M7).get_particle(1).get_id(), 42);
}

// The constructor throws its message text, and nothing is left behind (the
// sanitizer build checks for the leak).
TEST_F(Bunch6dTest, MassPopulationChargeConstructorRejectsOtherWidths) {
  const std::string message = "Bunch6d() requires a 6- or 7-column matrix for its initialization\n";
  for (std::size_t c : {0, 1, 5, 8, 10}) {
    const MatrixNd M = c == 0 ? MatrixNd() : MatrixNd(100, c, 0.0);
    try {
      const Bunch6d b(1.0, 1e10, -1.0, M);
      ADD_FAILURE() << c << " columns accepted";
    } catch (char const* text) {
      EXPECT_EQ(std::string(text), message) << c;
    }
  }
}

TEST_F(Bunch6dTest, FullMatrixConstructorAndAppend) {
  const MatrixNd M{{1, 2, 3, 4, 5, 6, 0.511, -1, 2e3, 7, 99},
                   {11, 12, 13, 14, 15, 16, 938.3, 1, 3e3, 8, 99},
                   {21, 22, 23, 24, 25, 26, 105.7, -1, 4e3, 9.9, 99}};
  const Bunch6d b(M, 2.5);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.S, 2.5);
  for (std::size_t i = 0; i < 3; ++i) {
    Particle const& p = b.get_particle(i);
    EXPECT_EQ(p.x, M[i][0]);
    EXPECT_EQ(p.t, M[i][4]);
    EXPECT_EQ(p.Pc, M[i][5]);
    EXPECT_EQ(p.mass, M[i][6]);
    EXPECT_EQ(p.Q, M[i][7]);
    EXPECT_EQ(p.N, M[i][8]);
    EXPECT_EQ(p.get_id(), static_cast<int>(7 + i));
    EXPECT_TRUE(p.is_valid());
  }
  // Eight columns: N = 1 and ids from the row index.
  const MatrixNd M8{{1, 2, 3, 4, 5, 6, 1, 1}, {1, 2, 3, 4, 5, 6, 1, 1}};
  const Bunch6d b8(M8);
  EXPECT_EQ(b8.get_particle(1).N, 1);
  EXPECT_EQ(b8.get_particle(1).get_id(), 1);

  // set_phase_space reads column 9 as the loss mark and column 10 as the id.
  Bunch6d c;
  MatrixNd M10(3, 10);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 10; ++j) M10[i][j] = M[i][j];
  c.set_phase_space(M10);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c.get_particle(i).S_lost, M[i][9]);
    EXPECT_EQ(c.get_particle(i).get_id(), static_cast<int>(i));
  }
  c.set_phase_space(M);
  EXPECT_EQ(c.get_particle(2).get_id(), 99);

  Bunch6d d(2);
  d.append(M);
  EXPECT_EQ(d.size(), 5u);
  EXPECT_EQ(d.get_particle(4).get_id(), 9);
  d.append(d);
  EXPECT_EQ(d.size(), 10u);
  EXPECT_EQ(d.get_particle(9).get_id(), 9);
  EXPECT_EQ(d.get_particle(7).x, 1);
}

// A matrix of a shape no layout reads is refused with ZLV::ValueError, its
// reason written once, and the bunch is left as it was.
TEST_F(Bunch6dTest, ShapeErrorsRaiseAndChangeNothing) {
  const std::string records = "Bunch6d() requires an 8-. 9- or 10-column matrix as an input";
  const std::string phase_space = "Bunch6d::set_phase_space() requires a 6-, 8-, 9-, or 10-column matrix as an input";
  auto refused = [](std::function<void()> const& call, std::string const& text) {
    ZLV::error(0);
    const auto errors = ZLV::error_line_count();
    try {
      call();
      ADD_FAILURE() << text << ": accepted";
    } catch (ZLV::ValueError const& e) {
      EXPECT_EQ(e.what(), text);
    }
    EXPECT_EQ(ZLV::error_line_count(), errors + 1) << text;
    EXPECT_EQ(ZLV::last_error_line(), text);
  };
  refused([] { Bunch6d(MatrixNd(4, 7, 1.0), 3.0); }, records);
  EXPECT_EQ(Bunch6d(MatrixNd(), 1.0).size(), 0u);  // no rows: empty and silent

  Bunch6d b(2);
  b.get_particle(1).x = 5;
  refused([&] { b.append(MatrixNd(3, 6, 0.0)); }, records);
  refused([&] { b.set_phase_space(MatrixNd()); }, phase_space);
  refused([&] { b.set_phase_space(MatrixNd(4, 5, 0.0)); }, phase_space);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.get_particle(1).x, 5);
}

TEST_F(Bunch6dTest, ShortPhaseSpaceKeepsTheOtherFields) {
  Bunch6d b = bunch_with_losses({true, false, true});
  b.get_particle(0).mass = 938;
  b.get_particle(0).anomalous_magnetic_moment = 1.79;
  MatrixNd M(5, 6);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 6; ++j) M[i][j] = 100.0 + static_cast<double>(i);
  b.set_phase_space(M);
  ASSERT_EQ(b.size(), 5u);
  EXPECT_FALSE(b.get_particle(1).is_valid());
  EXPECT_EQ(b.get_particle(0).mass, 938);
  EXPECT_EQ(b.get_particle(0).anomalous_magnetic_moment, 1.79);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(b.get_particle(i).x, 100.0 + i);
    EXPECT_EQ(b.get_particle(i).Pc, 100.0 + i);
    EXPECT_EQ(b.get_particle(i).get_id(), static_cast<int>(i));
  }
  b.set_phase_space(MatrixNd(1, 6, 0.0));
  EXPECT_EQ(b.size(), 1u);
}

TEST_F(Bunch6dTest, CountsPopulationChargeAndTimes) {
  Bunch6d b = bunch_with_losses({true, false, true, true});
  const double N[] = {1e3, 5e9, 3e3, 0}, Q[] = {-1, 7, 2, 4}, t[] = {10, -100, 30, 1e9};
  for (std::size_t i = 0; i < 4; ++i) {
    b.get_particle(i).N = N[i];
    b.get_particle(i).Q = Q[i];
    b.get_particle(i).t = t[i];
  }
  b.get_particle(3).lifetime = 0;  // run out: counts as lost
  EXPECT_EQ(b.get_ngood(), 2u);
  EXPECT_EQ(b.get_nlost(), 2u);
  EXPECT_EQ(b.get_population(), 4e3);
  EXPECT_EQ(b.get_total_charge(), -1e3 + 6e3);
  EXPECT_EQ(b.get_t_mean(), (10 * 1e3 + 30 * 3e3) / 4e3);
  EXPECT_EQ(b.get_t_min(), 10);
  EXPECT_EQ(b.get_t_max(), 30);

  struct Everything : ParticleSelector {
    using ParticleSelector::operator();
    bool operator()(Particle const&) const override { return true; }
  };
  EXPECT_EQ(b.get_ngood(Everything()), 4u);
  EXPECT_EQ(b.get_population(Everything()), 5e9 + 4e3);

  const Bunch6d none = bunch_with_losses({false});
  EXPECT_EQ(none.get_t_mean(), 0);
  EXPECT_EQ(none.get_t_min(), inf);
  EXPECT_EQ(none.get_t_max(), -inf);
  EXPECT_EQ(none.get_population(), 0);
}

TEST_F(Bunch6dTest, AverageAndReferenceParticle) {
  Bunch6d b = bunch_with_losses({false, true, true, true});
  // Records 0 and 2 have id 0; record 0, the first, is lost.
  b.get_particle(0).set_id(0);
  b.get_particle(2).set_id(0);
  b.get_particle(1).Pc = 20;
  b.get_particle(3).xp = 3;
  Particle ref;
  EXPECT_FALSE(b.get_reference_particle(ref));
  EXPECT_EQ(ref.x, 2.0);  // (1 + 2 + 3)/3
  EXPECT_EQ(ref.Pc, 40.0 / 3);
  EXPECT_EQ(ref.xp, 1.0);
  EXPECT_EQ(ref.mass, 1);
  EXPECT_EQ(ref.N, 1);
  EXPECT_TRUE(std::isnan(ref.S_lost));
  EXPECT_EQ(ref.get_id(), 0);

  b.get_particle(0).lost_at(nan_value);
  EXPECT_TRUE(b.get_reference_particle(ref));
  EXPECT_EQ(ref.x, 0);

  // Kahan summation keeps the small terms that a plain sum would drop.
  Bunch6d c(4);
  const double x[] = {1e16, 1, 1, -1e16};
  for (std::size_t i = 0; i < 4; ++i) c.get_particle(i).x = x[i];
  EXPECT_EQ(c.get_average_particle().x, 0.5);

  const Particle empty = bunch_with_losses({false, false}).get_average_particle();
  EXPECT_EQ(empty.mass, 0);
  EXPECT_EQ(empty.N, 0);
  EXPECT_EQ(empty.x, 0);
  EXPECT_EQ(empty.Pc, 0);
  EXPECT_EQ(empty.lifetime, inf);
  EXPECT_TRUE(std::isnan(empty.anomalous_magnetic_moment));
}

// Records r0 (alive), r1 (lost), r2 (alive), r3 (lost), r4 (alive): the
// two-sided exchange gives r0, r4, r2 and the lost tail r3, r1.
TEST_F(Bunch6dTest, RemoveLostParticlesExchangeOrder) {
  Bunch6d b = bunch_with_losses({true, false, true, false, true});
  b.get_particle(4).lifetime = 1;
  std::vector<std::size_t> index = {7, 7};
  std::vector<Particle> const& lost = b.remove_lost_particles(&index);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.get_particle(0).x, 0);
  EXPECT_EQ(b.get_particle(1).x, 4);
  EXPECT_EQ(b.get_particle(2).x, 2);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].x, 3);
  EXPECT_EQ(lost[1].x, 1);
  EXPECT_EQ(index, (std::vector<std::size_t>{0, 4, 2}));
  EXPECT_EQ(&lost, &b.get_lost_particles());

  // A table of patterns: alive ones first, index maps back to the records,
  // the lost list is replaced each time.
  const std::vector<std::vector<bool>> patterns = {
      {}, {true}, {false}, {false, false, false}, {true, true}, {false, true}, {true, false, false, true, false, true}};
  for (auto const& pattern : patterns) {
    Bunch6d c = bunch_with_losses(pattern);
    c.remove_lost_particles();
    const std::size_t n = c.remove_lost_particles(&index).size();  // nothing left to remove
    EXPECT_EQ(n, 0u);
    c = bunch_with_losses(pattern);
    const std::size_t n_lost = c.remove_lost_particles(&index).size();
    std::size_t n_alive = 0;
    for (bool a : pattern) n_alive += a;
    EXPECT_EQ(c.size(), n_alive);
    EXPECT_EQ(n_lost, pattern.size() - n_alive);
    ASSERT_EQ(index.size(), n_alive);
    for (std::size_t k = 0; k < n_alive; ++k) {
      EXPECT_TRUE(c.get_particle(k).is_valid());
      EXPECT_EQ(c.get_particle(k).x, static_cast<double>(index[k]));
    }
  }
}

TEST_F(Bunch6dTest, ClearKeepsTheLostList) {
  Bunch6d b = bunch_with_losses({true, false});
  b.set_S(3);
  b.set_coasting(100);
  b.remove_lost_particles();
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.S, 0);
  EXPECT_EQ(b.coasting(), 0);
  EXPECT_EQ(b.get_lost_particles().size(), 1u);
}

// Exponential lifetimes: the sample mean of n draws lies within 5 standard
// errors (mean/sqrt n) of the mean; lost records keep theirs, run-out ones
// are redrawn.
TEST_F(Bunch6dTest, LifetimesAreExponential) {
  const std::size_t n = 20000;
  std::vector<bool> alive(n, true);
  alive[1] = false;
  Bunch6d b = bunch_with_losses(alive);
  b.get_particle(2).lifetime = -1;
  b.set_lifetime(500);
  EXPECT_EQ(b.get_particle(1).lifetime, inf);
  EXPECT_GT(b.get_particle(2).lifetime, 0);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (i != 1) sum += b.get_particle(i).lifetime;
  EXPECT_NEAR(sum / (n - 1), 500, 5 * 500 / std::sqrt(n - 1.0));
}

TEST_F(Bunch6dTest, ExplicitSpins) {
  Bunch6d b = bunch_with_losses({true, false, true});
  b.set_polarization(0.5, MatrixNd{{3, 0, 4}, {9, 9, 9}});
  EXPECT_EQ(b.get_particle(0).get_Sx_Sy_Sz(), StaticVector<3>(0.6, 0.0, 0.8));  // cut to unit length
  EXPECT_DOUBLE_EQ(b.get_particle(2).get_Sx_Sy_Sz()[0], 9.0 / std::sqrt(243.0));
  EXPECT_EQ(b.get_particle(2).anomalous_magnetic_moment, 0.5);
  EXPECT_TRUE(std::isnan(b.get_particle(1).anomalous_magnetic_moment));
  EXPECT_EQ(b.get_particle(1).get_Sx_Sy_Sz(), StaticVector<3>(0.0, 0.0, 0.0));
  b.set_polarization(0.25, MatrixNd{{0, 0.5, 0}});  // one row for all, shorter kept
  EXPECT_EQ(b.get_particle(2).get_Sx_Sy_Sz(), StaticVector<3>(0.0, 0.5, 0.0));

  const auto errors = ZLV::error_line_count();
  for (MatrixNd const& M : {MatrixNd(), MatrixNd(3, 3, 0.0), MatrixNd(2, 2, 0.0), MatrixNd(2, 4, 0.0)})
    EXPECT_THROW(b.set_polarization(1.0, M), ZLV::ValueError);
  EXPECT_EQ(ZLV::error_line_count(), errors + 4);
  EXPECT_EQ(b.get_particle(2).anomalous_magnetic_moment, 0.25);
}

TEST_F(Bunch6dTest, RandomSpins) {
  const std::size_t n = 4000;
  Bunch6d b = bunch_with_losses(std::vector<bool>(n, true));
  b.get_particle(3).lost_at(0);
  b.set_polarization(0.00116, 1.0);
  for (std::size_t i : {0, 1, 2, 4}) {
    EXPECT_NEAR(b.get_particle(i).Sx, 0, 1e-15);
    EXPECT_NEAR(b.get_particle(i).Sy, 1, 1e-15);
    EXPECT_NEAR(b.get_particle(i).Sz, 0, 1e-15);
    EXPECT_EQ(b.get_particle(i).anomalous_magnetic_moment, 0.00116);
  }
  EXPECT_EQ(b.get_particle(3).Sy, 0);
  b.set_polarization(0.00116, 1.0, 0, 0, -1);
  EXPECT_NEAR(b.get_particle(0).Sz, -1, 1e-15);

  // P = 0: unit spins spread over the sphere; each component of the mean lies
  // within 5 standard errors (1/sqrt(3n)) of 0, and <Sz^2> of 1/3 (variance
  // of Sz^2 is 4/45).
  b.set_polarization(0.00116, 0.0, 1, 1, 0);
  StaticVector<3> mean;
  double sz2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 3) continue;
    const StaticVector<3> s = b.get_particle(i).get_Sx_Sy_Sz();
    EXPECT_NEAR(norm(s), 1, 1e-12);
    mean += s / (n - 1.0);
    sz2 += s[2] * s[2] / (n - 1.0);
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(mean[k], 0, 5 / std::sqrt(3.0 * n));
  EXPECT_NEAR(sz2, 1.0 / 3, 5 * std::sqrt(4.0 / 45 / n));

  // Half polarised along x: <Sx> = 1/2.
  b.set_polarization(0.00116, 0.5, 2, 0, 0);
  double sx = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (i != 3) sx += b.get_particle(i).Sx / (n - 1.0);
  EXPECT_NEAR(sx, 0.5, 5 * std::sqrt(0.25 + 1.0 / 6) / std::sqrt(n - 1.0));

  const StaticVector<3> before = b.get_particle(0).get_Sx_Sy_Sz();
  b.set_polarization(nan_value, 1.0, 0, 0, 1);
  EXPECT_TRUE(std::isnan(b.get_particle(0).anomalous_magnetic_moment));
  EXPECT_EQ(b.get_particle(0).get_Sx_Sy_Sz(), before);
}

// Two species with hand-computed N-weighted variances of P^2/(2m).
TEST_F(Bunch6dTest, TemperatureAgainstHandComputedVariances) {
  Bunch6d b(6);
  struct Rec {
    double mass, Q, N, xp, Pc;
    bool alive;
  };
  // Species A (mass 1, Q 1): Px = 0, Pz = Pc for xp = 0.
  const Rec recs[] = {{1, 1, 1, 0, 1, true},  {1, 1, 3, 0, 3, true},   {2, 1, 1, 0, 2, true},
                      {1, 1, 1, 0, 9, false}, {1, 1, 0, 0, 100, true}, {2, 1, 2, 0, 4, true}};
  for (std::size_t i = 0; i < 6; ++i) {
    Particle& p = b.get_particle(i);
    p.mass = recs[i].mass;
    p.Q = recs[i].Q;
    p.N = recs[i].N;
    p.xp = recs[i].xp;
    p.Pc = recs[i].Pc;
    if (!recs[i].alive) p.lost_at(0);
  }
  // Species (1, 1): e_z = 0.5 (N 1) and 4.5 (N 3): weighted mean 3.5,
  // M2 = 1*9 + 3*1 = 12, W = 4, n = 2: 12*2/(1*4) = 6.
  // Species (2, 1): e_z = 1 (N 1) and 4 (N 2): mean 3, M2 = 4 + 2 = 6, W = 3:
  // 6*2/3 = 4.  The N = 0 record adds nothing.
  const StaticVector<3> T = b.get_bunch_temperature();
  EXPECT_EQ(T[0], 0);
  EXPECT_EQ(T[1], 0);
  EXPECT_NEAR(T[2], 10e6, 1e-6);

  Bunch6d one = bunch_with_losses({true});
  EXPECT_EQ(one.get_bunch_temperature(), StaticVector<3>(0.0, 0.0, 0.0));
  Bunch6d none;
  EXPECT_EQ(none.get_bunch_temperature(), StaticVector<3>(0.0, 0.0, 0.0));

  // Negative, signed-zero and NaN species are grouped by value without
  // converting them to integers: mass -1 (e_z = -0.5 and -2: variance 1.125),
  // charges +0 and -0 as one species (e_z = 4.5 and 8: variance 6.125), and a
  // NaN mass, which equals nothing and forms a group of one (0).
  Bunch6d odd(5);
  const double masses[] = {-1, -1, 1, 1, nan_value}, charges[] = {-1e300, -1e300, 0.0, -0.0, 1};
  for (std::size_t i = 0; i < 5; ++i) {
    Particle& p = odd.get_particle(i);
    p.mass = masses[i];
    p.Q = charges[i];
    p.N = 1;
    p.Pc = static_cast<double>(i + 1);
  }
  EXPECT_NEAR(odd.get_bunch_temperature()[2], 7.25e6, 1e-6);
}

TEST_F(Bunch6dTest, CopiesAreValues) {
  Bunch6d a = bunch_with_losses({true, false});
  a.set_S(7);
  a.set_coasting(3);
  a.remove_lost_particles();
  Bunch6d b = a;
  b.get_particle(0).x = 99;
  EXPECT_EQ(a.get_particle(0).x, 0);
  EXPECT_EQ(b.S, 7);
  EXPECT_EQ(b.coasting(), 3);
  EXPECT_EQ(b.get_lost_particles().size(), 1u);
  Bunch6d c;
  c = std::move(b);
  EXPECT_EQ(c.get_particle(0).x, 99);
  EXPECT_EQ(c.S, 7);
}

}  // namespace

// Identifiers read from a matrix column are clamped to the 32-bit range; a NaN
// or huge value must not be converted by a plain cast (undefined behaviour).
TEST(BunchRecords, IdentifiersFromMatrixColumnsAreClamped) {
  struct {
    double value;
    int id;
  } cases[] = {{7.9, 7},
               {-3.5, -3},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {1e300, 2147483647},
               {-1e300, -2147483647 - 1},
               {std::numeric_limits<double>::infinity(), 2147483647}};
  for (const auto& c : cases) {
    MatrixNd M(1, 10, 1.0);  // x x' y y' t P mass Q N id
    M[0][9] = c.value;
    const Bunch6d b(M);
    EXPECT_EQ(b.get_particle(0).get_id(), c.id) << c.value;
  }
}
