// Transport-table rows taken from a chunk held in columns (RecordColumns)
// against the rows taken from its records: the same bits, row by row, for
// bunches with lost, decaying and non-finite records (or none lost, or all
// alive until some are lost inside the pass), chunks that end inside a
// vector of four, momenta and squared radii kept from row to row,
// the bands of a long bunch and a bunch of one record.  The records behind
// the columns hold stale values in every field the columns hold, as a
// stretch leaves them, so that the rows from columns read those fields from
// the columns alone.  The rows from records are checked against get_info of
// the same states (which the pass is built to equal).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch_statistics.hpp"
#include "beam/particle.hpp"
#include "beam/record_columns.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

using ZLV::bunch_statistics::PassStatistics;

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf_value = std::numeric_limits<double>::infinity();

// What the entries before each row do to the records; the flags a lattice
// gives keep_momenta and keep_radii for them.
enum class Move { none, drift, kick, flip };
struct RowKind {
  Move move;
  char momenta_kept, radii_kept;
};
// Row 0 is the bunch as the pass starts; the last row repeats the one
// before it (repeat_moments).
const RowKind row_kinds[] = {{Move::none, 0, 0}, {Move::drift, 1, 0}, {Move::none, 1, 1}, {Move::kick, 0, 1},
                             {Move::drift, 1, 0}, {Move::flip, 0, 2}, {Move::none, 1, 1}, {Move::none, 1, 1}};
constexpr std::size_t n_rows = sizeof row_kinds / sizeof row_kinds[0];

// Records [0, 4) never get lost: the reference (id 0, record 3) stays where
// get_info of the bunch without its lost records finds it.
bool may_lose(std::size_t i) { return i >= 4; }

// Which records are not alive: lost, dead and decaying ones from the start
// on and more lost inside the pass, only those lost inside the pass, or none.
enum class Losses { all, in_pass, none };

std::vector<Particle> first_state(std::size_t n, bool non_finite, Losses losses) {
  std::mt19937 engine(static_cast<unsigned>(n) + (non_finite ? 7u : 0u));
  std::normal_distribution<double> g;
  std::vector<Particle> r(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = r[i];
    const double g1 = g(engine), g2 = g(engine), g3 = g(engine), g4 = g(engine), g5 = g(engine), g6 = g(engine);
    p = Particle(1.5 * g1, 0.3 * g2 + 0.1 * g1, g3, 0.2 * g4, 2 * g5 + 0.3 * g6, 570.8 * (1 + 1e-3 * g6));
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1 + 0.25 * static_cast<double>(i % 5);
    p.Sx = 0.1 * g2;
    p.Sy = 0.6;
    p.Sz = -0.8 + 0.01 * g1;
    const std::size_t reference = std::min<std::size_t>(3, n - 1);
    p.set_id(static_cast<int>((i + n - reference) % n));  // id 0 at record 3 (the last of fewer)
    if (!may_lose(i)) continue;
    if (losses == Losses::all) {
      if (i % 31 == 7) {  // lost before the pass, its coordinates NaN
        p.x = p.xp = p.t = p.Pc = nan_value;
        p.lost_at(1.0);
      }
      if (i % 17 == 5) p.lifetime = 1.5;  // decays inside the pass
      if (i % 89 == 11) p.lifetime = nan_value;  // dead
    }
    if (i % 37 == 14) p.xp = 300;  // beyond the slope series: the plain norms
    if (i % 59 == 13) p.mass = p.Pc = 1e-170;  // E^2 below the range of the plain norms
    if (i % 61 == 15) p.x = -0.0, p.y = 0.0;
    if (non_finite) {
      if (i % 41 == 9) p.x = inf_value;
      if (i % 43 == 10) p.xp = nan_value;
      if (i % 47 == 12) p.Pc = 1e160;  // E^2 beyond the doubles
      if (i % 53 == 16) p.Sz = -inf_value;
    }
  }
  return r;
}

// The records after the entries of row m.
void move(std::vector<Particle>& r, std::size_t m, Losses losses) {
  for (std::size_t i = 0; i < r.size(); ++i) {
    Particle& p = r[i];
    if (!p.is_valid()) continue;
    switch (row_kinds[m].move) {
      case Move::none:
        break;
      case Move::drift:
        p.x += 0.5 * p.xp;
        p.y += 0.5 * p.yp;
        p.t += 1e-3 * (p.xp * p.xp + p.yp * p.yp);
        if (losses != Losses::none && may_lose(i) && (7 * i + m) % 53 == 0) p.lost_at(static_cast<double>(m));
        break;
      case Move::kick:
        p.xp -= 0.1 * p.x;
        p.yp += 0.1 * p.y;
        p.lifetime -= 1;
        break;
      case Move::flip:  // x mirrored in the even chunks (every squared radius the same), scaled in the odd ones
        if (i / 256 % 2 == 0)
          p.x = -p.x;
        else
          p.x *= 1.01;
        p.xp = -p.xp;
        p.lifetime -= 1;
        break;
    }
  }
}

enum class From { records, columns, alternating };

struct Rows {
  std::vector<Bunch6d_info> infos;
  std::vector<char> reference_lost;
};

// The rows of one pass over the states, chunk by chunk through every row as
// a stretch takes them, on three parts.
Rows pass_rows(std::vector<std::vector<Particle>> const& states, bool keep, From from) {
  const std::size_t n = states[0].size();
  PassStatistics pass(n, n_rows, 3);
  std::vector<std::size_t> probe = pass.plan(states[0].data());
  for (std::size_t m = 0; m < n_rows; ++m)
    for (std::size_t j = 0; j < probe.size(); ++j) pass.probe(m, j, states[m][probe[j]]);
  EXPECT_EQ(pass.take_probe(n_rows), n_rows);
  pass.start(n_rows);
  std::vector<char> repeats(n_rows, 0), momenta(n_rows, 0), radii(n_rows, 0);
  repeats[n_rows - 1] = 1;
  for (std::size_t m = 0; m < n_rows; ++m) {
    momenta[m] = row_kinds[m].momenta_kept;
    radii[m] = row_kinds[m].radii_kept;
  }
  pass.repeat_moments(repeats);
  if (keep) {
    pass.keep_momenta(momenta);
    pass.keep_radii(radii);
  }
  std::vector<Particle> held(PassStatistics::chunk_size);
  RecordColumns columns;
  for (std::size_t g = 0; g < pass.groups(); ++g)
    for (std::size_t c0 = pass.group_begin(g); c0 < pass.group_end(g); c0 += PassStatistics::chunk_size) {
      const std::size_t c1 = std::min(pass.group_end(g), c0 + PassStatistics::chunk_size);
      for (std::size_t m = 0; m < n_rows; ++m) {
        const bool in_columns = from == From::columns || (from == From::alternating && (m + c0 / 256) % 2 == 1);
        if (!in_columns) {
          pass.add(m, g, g % 3, states[m].data(), c0, c1);
          continue;
        }
        std::copy(states[m].begin() + static_cast<std::ptrdiff_t>(c0),
                  states[m].begin() + static_cast<std::ptrdiff_t>(c1), held.begin());
        columns.load(held.data(), c1 - c0);
        // Stale values in every field the columns hold.
        for (std::size_t i = 0; i < c1 - c0; ++i) {
          Particle& p = held[i];
          p.x = p.y = p.t = p.mass = 1e300;
          p.xp = p.yp = p.Pc = nan_value;
          p.S_lost = 0;
          p.lifetime = (i % 2 == 0) ? 0.0 : inf_value;
        }
        if (!pass.add(m, g, g % 3, columns, c0)) {
          ADD_FAILURE() << "no kernel over columns on this machine";
          return {};
        }
      }
    }
  std::vector<double> S(n_rows);
  for (std::size_t m = 0; m < n_rows; ++m) S[m] = 0.5 * static_cast<double>(m);
  Rows rows;
  rows.infos.resize(n_rows);
  pass.finish(S, rows.reference_lost, rows.infos.data());
  return rows;
}

// The fields of two records that differ in any bit ("" when none); NaN is
// NaN whatever its sign and payload (of two NaN operands the hardware passes
// on the first, and the compiler may swap the operands of a sum).
std::string differing_bits(Bunch6d_info const& a, Bunch6d_info const& b) {
  constexpr std::size_t fields = sizeof(Bunch6d_info) / sizeof(double);
  double u[fields], v[fields];
  std::memcpy(u, &a, sizeof a);
  std::memcpy(v, &b, sizeof b);
  std::string d;
  for (std::size_t k = 0; k < fields; ++k)
    if (std::memcmp(u + k, v + k, sizeof(double)) != 0 && !(std::isnan(u[k]) && std::isnan(v[k])))
      d += " field " + std::to_string(k) + ": " + std::to_string(u[k]) + " against " + std::to_string(v[k]);
  return d;
}

class PassStatisticsColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = ZLV::number_of_threads;
    ZLV::number_of_threads = 3;
    ZLV::warning(0);
  }
  void TearDown() override { ZLV::number_of_threads = threads_; }

 private:
  std::size_t threads_ = 1;
};

TEST_F(PassStatisticsColumns, RowsFromColumnsAreTheBitsOfTheRowsFromRecords) {
  struct Case {
    std::size_t n;
    bool non_finite, keep;
    Losses losses;
  } const cases[] = {{1, false, false, Losses::all},    {2, false, true, Losses::all},
                     {3, false, true, Losses::all},     {5, true, false, Losses::all},
                     {6, false, true, Losses::all},     {7, false, true, Losses::all},
                     {255, false, true, Losses::all},   {255, true, true, Losses::all},
                     {700, false, true, Losses::all},   {700, true, false, Losses::all},
                     {700, false, true, Losses::none},  {700, false, true, Losses::in_pass},
                     {700, false, false, Losses::none}, {5000, false, true, Losses::all},
                     {5000, true, true, Losses::all},   {40000, false, true, Losses::all},
                     {40000, true, false, Losses::all}, {40000, false, true, Losses::none},
                     {5000, false, false, Losses::all}, {5000, false, false, Losses::none}};
  for (Case const& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " records" + (c.non_finite ? ", non-finite values" : "") +
                 (c.keep ? ", momenta and radii kept" : "") +
                 (c.losses == Losses::none ? ", none lost" : c.losses == Losses::in_pass ? ", lost in the pass" : ""));
    std::vector<std::vector<Particle>> states{first_state(c.n, c.non_finite, c.losses)};
    for (std::size_t m = 1; m < n_rows; ++m) {
      states.push_back(states.back());
      move(states.back(), m, c.losses);
    }
    const Rows records = pass_rows(states, c.keep, From::records);
    ASSERT_EQ(records.infos.size(), n_rows);
    for (From from : {From::columns, From::alternating}) {
      const Rows other = pass_rows(states, c.keep, from);
      ASSERT_EQ(other.infos.size(), n_rows);
      EXPECT_EQ(other.reference_lost, records.reference_lost);
      for (std::size_t m = 0; m < n_rows; ++m)
        EXPECT_EQ(differing_bits(other.infos[m], records.infos[m]), "")
            << "row " << m << (from == From::columns ? " from columns" : " from columns and records");
    }
    if (c.non_finite || c.n < 255) continue;
    // The rows are get_info's of the states without their lost records (a
    // bunch with spreads well above the rounding of its sums).
    for (std::size_t m = 0; m + 1 < n_rows; ++m) {
      Bunch6d bunch(c.n);
      for (std::size_t i = 0; i < c.n; ++i) bunch.get_particle(i) = states[m][i];
      bunch.remove_lost_particles();
      const Bunch6d_info info = bunch.get_info();
      Bunch6d_info const& row = records.infos[m];
      EXPECT_EQ(row.transmission, info.transmission) << m;
      EXPECT_EQ(row.rmax, info.rmax) << m;
      EXPECT_EQ(row.rmax90, info.rmax90) << m;
      EXPECT_EQ(row.rmax99p9, info.rmax99p9) << m;
      const double fields[][2] = {{row.mean_x, info.mean_x},   {row.mean_E, info.mean_E},
                                  {row.mean_Px, info.mean_Px}, {row.sigma_x, info.sigma_x},
                                  {row.sigma_t, info.sigma_t}, {row.emitt_x, info.emitt_x},
                                  {row.emitt_z, info.emitt_z}, {row.disp_x, info.disp_x},
                                  {row.mean_Sz, info.mean_Sz}};
      for (auto const& f : fields) EXPECT_NEAR(f[0], f[1], 1e-9 * std::fabs(f[1]) + 1e-14) << m;
    }
  }
}

}  // namespace
