// Phase-space export by format string: token values against their
// kinematic definitions, the format grammar, selections and messages.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/seeded_threads.hpp"

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

class PhaseSpaceTest : public zlv_test::SeededTest<3> {};

// Runs f and returns what it wrote to stderr. f must not throw: the capture would stay open, and
// GoogleTest allows just one at a time.
template <class F>
std::string stderr_of(F f) {
  ZLV::warning(0);
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Equal, or both NaN.
void expect_same(double actual, double expected, std::string const& what) {
  // NaN has to be handled first, since a comparison with NaN fails even when both sides are NaN.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what;
    return;
  }
  // The relative part suits large values (2500 is allowed 2.5e-9); the absolute part keeps the
  // tolerance above zero where the expected value is 0, as for %z.
  EXPECT_NEAR(actual, expected, 1e-12 * std::fabs(expected) + 1e-14) << what;
}

struct TokenCase {
  char const* format;
  double expected;
};

// Record 0 is the reference (id 0), record 1 the particle the tokens read.
Bunch6d token_bunch() {
  // The reference gets slopes of its own, so that its Pz0 = 200000/sqrt(1000125) = 199.9875
  // differs from P0 = 200 and a mix-up of the two shows in %tp.
  Bunch6d b(2);
  b.S = 2.5;
  Particle& r = b.get_particle(0);
  r = Particle(0.3, 10, 0, -5, 3, 200);
  r.mass = 100;
  r.N = 1;
  Particle& p = b.get_particle(1);
  p = Particle(1.5, 30, -2, -40, 7, 250);
  p.mass = 100;
  p.Q = -1;
  p.N = 3;
  p.Sx = 0.1;
  p.Sy = 0.2;
  p.Sz = 0.3;
  p.lifetime = 1e4;
  p.anomalous_magnetic_moment = 0.0011;
  p.set_id(7);
  return b;
}

TEST_F(PhaseSpaceTest, Bunch6dTokens) {
  const Bunch6d b = token_bunch();
  // These numbers repeat the ones set in token_bunch() and must change with them. The expected
  // values are built from the definitions rather than from the getters of Particle, so that an
  // error there is not copied into the test.
  const double m = 100, P = 250, P0 = 200;
  const double norm = std::sqrt(30.0 * 30 + 40.0 * 40 + 1e6);
  const double Px = P * 30 / norm, Py = -P * 40 / norm, Pz = P * 1000 / norm;
  // E = sqrt(100^2 + 250^2) = 269.26 and E0 = sqrt(100^2 + 200^2) = 223.61, which makes %pt = 1000
  // * 45.65/200 = 228.3, while %d = 1000 * 50/200 = 250.
  const double E = std::sqrt(m * m + P * P), E0 = std::sqrt(m * m + P0 * P0);
  const double Pz0 = P0 * 1000 / std::sqrt(100.0 + 25 + 1e6);
  // Velocities are in units of c and times in mm/c, so their product is a length in mm: bx =
  // 7.4906/269.26 = 0.02782, and %X = 1.5 - 0.02782 * 4 = 1.3887.
  const double bx = Px / E, by = Py / E, bz = Pz / E, dt = 7 - 3;
  const std::vector<TokenCase> cases = {
      {"%lifetime", 1e4},
      {"%lost", nan_value},
      {"%Vx", bx},
      {"%Vy", by},
      {"%Vz", bz},
      {"%V", std::sqrt(bx * bx + by * by + bz * bz)},
      {"%Px", Px},
      {"%Py", Py},
      {"%Pz", Pz},
      {"%px", 1000 * Px / P0},
      {"%py", 1000 * Py / P0},
      {"%pz", 1000 * Pz / P0},
      {"%Sx", 0.1},
      {"%Sy", 0.2},
      {"%Sz", 0.3},
      {"%Kx", std::sqrt(Px * Px + m * m) - m},
      {"%Ky", std::sqrt(Py * Py + m * m) - m},
      {"%Kz", std::sqrt(Pz * Pz + m * m) - m},
      {"%Pc", P},
      {"%P", P},
      {"%pt", 1000 * (E - E0) / P0},
      {"%tp", 1000 * (E / Pz - E0 / Pz0)},
      {"%dt", dt},
      {"%xp", 30},
      {"%yp", -40},
      {"%zp", 1000},
      {"%id", 7},
      {"%E", E},
      {"%K", E - m},
      {"%N", 3},
      {"%Q", -1},
      {"%S", 2500},
      // Carried back along the velocity to the reference time t0 = 3.
      {"%X", 1.5 - bx * dt},
      {"%Y", -2 - by * dt},
      {"%Z", -bz * dt},
      {"%a", 0.0011},
      {"%d", 1000 * (P - P0) / P0},
      {"%m", m},
      {"%t", 7},
      {"%x", 1.5},
      {"%y", -2},
      {"%z", 0},
  };
  // Each token is exported alone, so a failure names it. Both records are alive, hence two rows,
  // with the particle in row 1.
  for (TokenCase const& c : cases) {
    const MatrixNd M = b.get_phase_space(c.format);
    ASSERT_EQ(M.rows(), 2u) << c.format;
    ASSERT_EQ(M.columns(), 1u) << c.format;
    expect_same(M[1][0], c.expected, c.format);
  }
}

// The time-based counterpart of token_bunch(). The bunch time 42 and the limits t0 = -5 and t1 =
// 80 all differ, so %t0 or %t1 read as %t would be noticed.
Bunch6dT token_bunch_t() {
  Bunch6dT b(2);
  b.t = 42;
  ParticleT& r = b.get_particle(0);
  r.mass = 50;
  r.Z = 50;
  r.Px = 1;
  r.Py = 2;
  r.Pz = 300;
  ParticleT& p = b.get_particle(1);
  p.mass = 50;
  p.Q = 2;
  p.N = 4;
  p.X = 1.5;
  p.Y = -2;
  p.Z = 40;
  p.Px = 10;
  p.Py = -20;
  p.Pz = 250;
  p.t0 = -5;
  p.t1 = 80;
  p.Sx = -0.1;
  p.Sy = 0.4;
  p.Sz = 0.5;
  p.lifetime = 2e3;
  p.anomalous_magnetic_moment = 1.79;
  p.set_id(7);
  return b;
}

TEST_F(PhaseSpaceTest, Bunch6dTTokens) {
  const Bunch6dT b = token_bunch_t();
  const double m = 50, Px = 10, Py = -20, Pz = 250;
  // P = sqrt(63000) = 251.00 and E = sqrt(65500) = 255.93, so bz = 0.97683 and dt = 10/0.97683 =
  // 10.237 mm/c.
  const double P = std::sqrt(Px * Px + Py * Py + Pz * Pz), P0 = std::sqrt(1.0 + 4 + 300.0 * 300);
  const double E = std::sqrt(m * m + P * P), E_ref0 = std::sqrt(m * m + P0 * P0);
  const double bx = Px / E, by = Py / E, bz = Pz / E;
  const double dt = (50 - 40) / bz;  // 10 mm behind the reference: arrives dt later
  // Some tokens differ in meaning from those of Bunch6d: %tp is 1000/bz with no reference value
  // subtracted, %S is the record's own Z, and %t is the time of the bunch. %x, %y and %z are
  // absent because this bunch refuses them.
  const std::vector<TokenCase> cases = {
      {"%lifetime", 2e3},
      {"%lost", nan_value},
      {"%Vx", bx},
      {"%Vy", by},
      {"%Vz", bz},
      {"%V", P / E},
      {"%Px", Px},
      {"%Py", Py},
      {"%Pz", Pz},
      {"%px", 1000 * Px / P0},
      {"%py", 1000 * Py / P0},
      {"%pz", 1000 * Pz / P0},
      {"%Sx", -0.1},
      {"%Sy", 0.4},
      {"%Sz", 0.5},
      {"%Kx", std::sqrt(Px * Px + m * m) - m},
      {"%Ky", std::sqrt(Py * Py + m * m) - m},
      {"%Kz", std::sqrt(Pz * Pz + m * m) - m},
      {"%Pc", P},
      {"%P", P},
      {"%pt", 1000 * (E - E_ref0) / P0},
      {"%dt", dt},
      {"%xp", 1000 * Px / Pz},
      {"%yp", 1000 * Py / Pz},
      {"%zp", 1000},
      {"%tp", 1000 / bz},
      {"%t0", -5},
      {"%t1", 80},
      {"%t", 42},
      {"%id", 7},
      {"%E", E},
      {"%K", E - m},
      {"%N", 4},
      {"%Q", 2},
      {"%S", 40},
      {"%X", 1.5},
      {"%Y", -2},
      {"%Z", 40},
      {"%a", 1.79},
      {"%d", 1000 * (P - P0) / P0},
      {"%m", m},
  };
  for (TokenCase const& c : cases) {
    const MatrixNd M = b.get_phase_space(c.format);
    ASSERT_EQ(M.rows(), 2u) << c.format;
    ASSERT_EQ(M.columns(), 1u) << c.format;
    expect_same(M[1][0], c.expected, c.format);
  }
}

TEST_F(PhaseSpaceTest, DefaultFormatsReproduceTheSixColumnInput) {
  MatrixNd M(50, 6);
  MatrixNd MT(50, 6);
  for (std::size_t i = 0; i < 50; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      // The entries are multiples of 1/4 here and of 1/8 in MT, which a double holds exactly. The
      // offset in column 5 keeps the last coordinate well above zero: 95 to 107.25 here, 76.375 to
      // 82.5 in MT.
      M[i][j] = 0.25 * static_cast<double>(i) - static_cast<double>(j) + (j == 5 ? 100 : 0);
      MT[i][j] = 0.5 * static_cast<double>(j) - 0.125 * static_cast<double>(i) + (j == 5 ? 80 : 0);
    }
  const Bunch6d b(938.272, 1e9, 1, M);
  const Bunch6dT bt(0.511, 1e9, -1, MT);
  const MatrixNd out = b.get_phase_space();
  const MatrixNd outT = bt.get_phase_space();
  ASSERT_EQ(out.rows(), 50u);
  ASSERT_EQ(out.columns(), 6u);
  ASSERT_EQ(outT.rows(), 50u);
  ASSERT_EQ(outT.columns(), 6u);
  for (std::size_t i = 0; i < 50; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      // Equality is exact: the round trip through the bunch may not add even a rounding error, and
      // the rows must keep the order of the input.
      EXPECT_EQ(out[i][j], M[i][j]);
      EXPECT_EQ(outT[i][j], MT[i][j]);
    }
}

struct FormatCase {
  char const* format;
  std::vector<double> row;  // for the particle at x = 1.5, y = -2, id 7
};

// A format the export refuses: the ValueError's text, also written once on
// the error stream.
template <class Bunch>
void expect_refused(Bunch const& b, char const* format, std::string const& text) {
  // Taken before the call, so that the difference proves a single line, neither none nor two.
  const auto before = ZLV::error_line_count();
  try {
    b.get_phase_space(format);
    // Reached only when the call returned without throwing. An exception of another type leaves
    // the function and fails the test as well.
    ADD_FAILURE() << format << " accepted";
  } catch (ZLV::ValueError const& e) {
    EXPECT_EQ(e.what(), text) << format;
  }
  EXPECT_EQ(ZLV::error_line_count(), before + 1) << format;
  EXPECT_EQ(ZLV::last_error_line(), text) << format;
}

TEST_F(PhaseSpaceTest, FormatGrammar) {
  const Bunch6d b = token_bunch();
  // A bare number between tokens becomes a constant column, and 0 counts as a number, not as a
  // failed conversion. A comma adds nothing. Tokens need no space between them, and the longer key
  // wins: %xp is not %x followed by text.
  const std::vector<FormatCase> cases = {
      {"%x 7 %y", {1.5, 7, -2}},
      {"%x 0 %y", {1.5, 0, -2}},
      {"%x , %y", {1.5, -2}},
      {"2.5 %x", {2.5, 1.5}},
      {"%x %y 3", {1.5, -2}},  // text after the last token is ignored
      {"%xp%x%id", {30, 1.5, 7}},
  };
  for (FormatCase const& c : cases) {
    // An accepted format has to leave the error stream alone, even when part of its text is
    // ignored.
    const auto before = ZLV::error_line_count();
    const MatrixNd M = b.get_phase_space(c.format);
    EXPECT_EQ(ZLV::error_line_count(), before) << c.format;
    ASSERT_EQ(M.rows(), 2u) << c.format;
    ASSERT_EQ(M.columns(), c.row.size()) << c.format;
    for (std::size_t j = 0; j < c.row.size(); ++j) EXPECT_EQ(M[1][j], c.row[j]) << c.format << " column " << j;
  }
  // Formats that yield no column give the empty matrix.
  for (char const* format : {"x y z", ""}) {
    // The result has no rows at all, rather than one row of zero width for each record.
    const MatrixNd M = b.get_phase_space(format);
    EXPECT_TRUE(M.empty()) << format;
    EXPECT_EQ(M.rows(), 0u);
  }
  // A null format is taken like an empty one.
  EXPECT_TRUE(b.get_phase_space(nullptr).empty());

  // An unknown token refuses the whole format, also one that a key begins
  // (no column read as another quantity or dropped, shifting the others).
  const std::pair<char const*, char const*> unknown[] = {
      {"%foo %x", "foo"},   {"%foo %x %bar %y", "foo"}, {"%1e3 %x", "1e3"},   {"%Lost %x", "Lost"},
      {"%foo", "foo"},      {"%foo\tbar %x", "foo"},     {"%x %xpp %y", "xpp"}, {"%x %sigma %y", "sigma"},
      {"%t0", "t0"},        {"%", ""},                  {"%x_1", "x_1"},            {"%Pc.5", "Pc.5"},     {"%deg@1000MHz", "deg@1000MHz"},
  };
  // The message names the first unknown token, foo in "%foo %x %bar %y". A token runs up to white
  // space, a tab included, so "%Pc.5" is not %Pc followed by the constant .5, and a lone "%" gives
  // an empty name. %t0 belongs to the time-based bunch only.
  for (auto const& [format, token] : unknown)
    expect_refused(b, format, std::string("unknown identifier '%") + token + "'");
  // The missing frequency comes first in the format, so it is reported ahead of the unknown %foo.
  for (char const* format : {"%deg@", "%deg@ %x", "%deg@ %foo %x"})
    expect_refused(b, format, "modifier %deg requires to specify a frequency, in MHz, e.g. %deg@2998.5");
  const Bunch6dT bt = token_bunch_t();
  // Messages are compared letter by letter and the two bunch kinds do not share this one, so each
  // needs its own literal.
  expect_refused(bt, "%X %deg@", "modifier %deg requies to specify a frequency, in MHz, e.g. %deg@2998.5");
  // x, y, z are no tokens of a time-based bunch.
  expect_refused(bt, "%Z %x %y %z", "unknown identifier '%x'");
  // Refused whatever the bunch holds.
  expect_refused(Bunch6d(), "%sigma", "unknown identifier '%sigma'");
}

TEST_F(PhaseSpaceTest, SelectionsGoodAndAll) {
  // 300 records, every third lost; the parallel fill keeps the record order.
  Bunch6d b(300);
  Bunch6dT bt(300);
  bt.t = 12.5;
  for (std::size_t i = 0; i < 300; ++i) {
    Particle& p = b.get_particle(i);
    // Position and id both equal the record's index, so each exported row tells which record it
    // came from.
    p.x = static_cast<double>(i);
    p.Pc = 10;
    p.mass = 1;
    p.set_id(static_cast<int>(i));
    ParticleT& q = bt.get_particle(i);
    q.X = static_cast<double>(i);
    q.Pz = 10;
    q.mass = 1;
    q.set_id(static_cast<int>(i));
    // Records 2, 5, 8 and so on are lost, 100 of 300. Record 0, the reference, stays alive.
    if (i % 3 == 2) {
      p.lost_at(1);
      q.lost_at(1);
    }
  }
  const MatrixNd good = b.get_phase_space("%id %x 7 %y");
  const MatrixNd all = b.get_phase_space("%id %x 7 %y", "all");
  const MatrixNd goodT = bt.get_phase_space("%id %X 7 %t");
  const MatrixNd allT = bt.get_phase_space("%id %X 7 %t", "all");
  ASSERT_EQ(good.rows(), 200u);
  ASSERT_EQ(goodT.rows(), 200u);
  ASSERT_EQ(all.rows(), 300u);
  ASSERT_EQ(allT.rows(), 300u);
  ASSERT_EQ(all.columns(), 4u);
  for (std::size_t r = 0; r < 200; ++r) {
    // The index of the r-th alive record: each pair of rows spans three records. Rows 0, 1, 2, 3
    // are records 0, 1, 3, 4, and row 199 is 99 * 3 + 1 = 298.
    const double i = static_cast<double>(r / 2 * 3 + r % 2);
    EXPECT_EQ(good[r][0], i);
    EXPECT_EQ(good[r][1], i);
    EXPECT_EQ(goodT[r][1], i);
  }
  for (std::size_t i = 0; i < 300; ++i) {
    const bool lost = i % 3 == 2;
    // Under "all" a lost record keeps its row, with NaN in its token columns. That includes %t,
    // although the time belongs to the bunch and not to the record.
    for (MatrixNd const* M : {&all, &allT}) {
      EXPECT_EQ(std::isnan((*M)[i][0]), lost);
      EXPECT_EQ(std::isnan((*M)[i][1]), lost);
      EXPECT_EQ((*M)[i][2], 7);  // constants are never replaced
      EXPECT_EQ(std::isnan((*M)[i][3]), lost);
    }
    if (!lost) {
      EXPECT_EQ(allT[i][3], 12.5);  // %t: the bunch time on every row
    }
  }
  // Any word but "all" exports the alive records.
  EXPECT_EQ(b.get_phase_space("%x", "All").rows(), 200u);
  // A null selection also means the alive records.
  EXPECT_EQ(b.get_phase_space("%x", nullptr).rows(), 200u);

  // Nothing alive: no row, the empty matrix.
  Bunch6d lost(3);
  for (std::size_t i = 0; i < 3; ++i) lost.get_particle(i).lost_at(0);
  EXPECT_TRUE(lost.get_phase_space("%x").empty());
  // Lost records still count as rows under "all"; only a bunch without records gives the empty
  // matrix there.
  EXPECT_EQ(lost.get_phase_space("%x", "all").rows(), 3u);
  EXPECT_TRUE(Bunch6d().get_phase_space("%x", "all").empty());
  EXPECT_TRUE(Bunch6dT().get_phase_space("%X", "all").empty());
}

TEST_F(PhaseSpaceTest, RfPhaseAtAGivenFrequency) {
  // At 1000 MHz a period is 299.792458 mm/c, a quarter 74.9481145 mm/c.
  const double quarter = 74.9481145;
  Bunch6d b(4);
  const double t[4] = {0, quarter, -quarter, 5 * quarter};
  // The last time is 1.25 periods at 1000 MHz: 450 degrees, which wraps to 90. At 500 MHz the same
  // time is 225 degrees and does not wrap, so half of the wrapped 90 lacks 180.
  const double phase[4] = {0, 90, -90, 90};  // fmod keeps the sign and wraps whole periods
  for (std::size_t i = 0; i < 4; ++i) {
    b.get_particle(i) = Particle(0, 0, 0, 0, t[i], 100);
    b.get_particle(i).mass = 1;
    b.get_particle(i).set_id(static_cast<int>(i));
  }
  // The frequency may have a decimal point and ends where the next token starts, so "500.0%t"
  // gives two columns and the format three in all.
  const MatrixNd M = b.get_phase_space("%deg@1000 %deg@500.0%t");
  ASSERT_EQ(M.columns(), 3u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(M[i][0], phase[i], 1e-9) << i;
    EXPECT_NEAR(M[i][1], phase[i] / 2 + (i == 3 ? 180 : 0), 1e-9) << i;  // 5/8 of a period at 500 MHz
    EXPECT_EQ(M[i][2], t[i]);
  }

  // Time-based: the phase of the time by which a record trails the reference,
  // dt = -(Z - Z0)/beta_z; a record a quarter period of flight behind.
  Bunch6dT bt(2);
  for (std::size_t i = 0; i < 2; ++i) {
    ParticleT& p = bt.get_particle(i);
    p.mass = 1;
    p.Pz = 3;
    p.set_id(static_cast<int>(i));
  }
  // With mass 1 and Pz 3 the energy is sqrt 10, so beta_z = 0.94868. Record 1 then sits 71.102 mm
  // behind the reference, at Z = 28.898, and needs 71.102/0.94868 = 74.948 mm/c to catch up, a
  // quarter period.
  const double beta_z = 3 / std::sqrt(10.0);
  bt.get_particle(0).Z = 100;
  bt.get_particle(1).Z = 100 - beta_z * quarter;
  const MatrixNd MT = bt.get_phase_space("%deg@1000 %dt");
  EXPECT_NEAR(MT[0][0], 0, 1e-12);
  EXPECT_NEAR(MT[1][0], 90, 1e-9);
  EXPECT_NEAR(MT[1][1], quarter, 1e-9);
}

TEST_F(PhaseSpaceTest, LostReferenceUsesTheCentroidWithAWarning) {
  Bunch6d b(5);
  for (std::size_t i = 0; i < 5; ++i) {
    b.get_particle(i) = Particle(0, 0, 0, 0, static_cast<double>(i), 100 + 10 * static_cast<double>(i));
    b.get_particle(i).mass = 1;
    b.get_particle(i).set_id(static_cast<int>(i));
  }
  b.get_particle(0).lost_at(0);
  MatrixNd M;
  // The matrix is assigned inside the call, so one export yields both the message and the values.
  std::string err = stderr_of([&] { M = b.get_phase_space("%d %dt"); });
  EXPECT_NE(err.find("as the beam's first particle was lost, Bunch6d::get_phase_space() will use the beam centroid "
                     "as reference particle.\n"),
            std::string::npos);
  // Centroid of records 1 to 4: Pc 125 MeV/c, t 2.5 mm/c.
  ASSERT_EQ(M.rows(), 4u);
  // The lost record has no row, so row 0 is record 1, at 1000 * (-15)/125 = -120, and row 3 is
  // record 4, at 4 - 2.5 = 1.5. With the lost record in the mean, the centroid would be 120 and 2
  // instead.
  EXPECT_NEAR(M[0][0], 1000 * (110 - 125) / 125.0, 1e-12);
  EXPECT_NEAR(M[3][1], 4 - 2.5, 1e-12);
  // Every call writes it; an alive reference or an empty bunch writes nothing.
  err = stderr_of([&] { b.get_phase_space(); });
  EXPECT_NE(err.find("Bunch6d::get_phase_space() will use the beam centroid"), std::string::npos);
  // The whole captured text is compared, so any other warning would fail here too.
  EXPECT_EQ(stderr_of([&] { token_bunch().get_phase_space(); }), "");
  EXPECT_EQ(stderr_of([&] { Bunch6d().get_phase_space(); }), "");

  Bunch6dT bt = token_bunch_t();
  bt.get_particle(0).lost_at(0);
  err = stderr_of([&] { M = bt.get_phase_space("%d"); });
  EXPECT_NE(err.find("as the beam's first particle was lost, Bunch6dT::get_phase_space() will use the beam centroid "
                     "as reference particle.\n"),
            std::string::npos);
  // The only alive record is the reference then.
  ASSERT_EQ(M.rows(), 1u);
  EXPECT_NEAR(M[0][0], 0, 1e-12);
}

}  // namespace
