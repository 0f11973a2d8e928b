// Cost of the transport-table rows taken inside a pass (PassStatistics), in
// ns per particle and row on one thread: a bunch of n records through
// `rows` rows, each after a drift of the bunch (the drift itself timed apart
// and not counted), the chunks' add() and finish() apart.  The momenta are
// kept from row to row, as behind the drifts of a lattice.  Then the same
// rows behind thin kicks (the slopes alone change), with the squared radii
// written at every row and kept from row to row (keep_radii), as behind the
// thin multipoles of a lattice.  Best of several rounds (arguments: rows,
// rounds, one bunch size, the records walked together).  The drift's (the
// kick's) time is that of the same walk without the rows.  Each case twice:
// the chunks as their records, and held in columns (RecordColumns, loaded
// once per chunk and moved there, as a lattice's stretch holds them), whose
// rows are taken from the columns.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "beam/bunch_statistics.hpp"
#include "beam/particle.hpp"
#include "beam/record_columns.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

using ZLV::bunch_statistics::PassStatistics;

std::vector<Particle> bunch(std::size_t n) {
  std::vector<Particle> records(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 777) / 777 - 0.5;
    Particle& p = records[i];
    p = Particle(2 * u, 0.2 * v, 1.5 * v, -0.2 * u, 0, 570.8 * (1 + 2e-3 * u));
    p.mass = ZLV::protonmass;
    p.N = 1;
    p.set_id(static_cast<int>(i));
  }
  return records;
}

// x += xp L, y += yp L (mm, mrad, L in m): the records move between rows.
void drift(Particle* r, std::size_t n, double L_m) {
  for (std::size_t i = 0; i < n; ++i) {
    r[i].x += r[i].xp * L_m;
    r[i].y += r[i].yp * L_m;
  }
}

// A thin quadrupole of focal length 1/k (k in 1/m): xp -= k x, yp += k y
// (mrad, mm); the positions stay.
void kick(Particle* r, std::size_t n, double k_per_m) {
  for (std::size_t i = 0; i < n; ++i) {
    r[i].xp -= r[i].x * k_per_m;
    r[i].yp += r[i].y * k_per_m;
  }
}

// The same on a chunk held in columns.
void drift(RecordColumns& c, double L_m) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    c.x[i] += c.xp[i] * L_m;
    c.y[i] += c.yp[i] * L_m;
  }
}
void kick(RecordColumns& c, double k_per_m) {
  for (std::size_t i = 0; i < c.size(); ++i) {
    c.xp[i] -= c.x[i] * k_per_m;
    c.yp[i] += c.y[i] * k_per_m;
  }
}

// What moves the records between rows.
enum class Between { drift, kick_radii_written, kick_radii_kept };
template <class Chunk>
void move(Between between, Chunk& chunk) {
  if (between == Between::drift)
    drift(chunk, 1e-3);
  else
    kick(chunk, 1e-4);
}
void move(Between between, Particle* r, std::size_t n) {
  if (between == Between::drift)
    drift(r, n, 1e-3);
  else
    kick(r, n, 1e-4);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Best times, ns per particle and row: the drift alone, the drift with the
// rows' add(), finish().
struct Times {
  double drift = 1e300, walk = 1e300, finish = 1e300;
};

// One pass: the chunks of 256 records through every row (as the lattice's
// stretch takes them), the rows added per statistics chunk; with columns,
// each chunk held in columns through the rows (walk: one chunk).
void pass(std::vector<Particle>& records, std::size_t rows, std::size_t walk, Between between, bool columns,
          Times& best) {
  const std::size_t n = records.size();
  Particle* const r = records.data();
  RecordColumns held;
  // The drift (the kick) alone, the same walk.
  double t0 = now();
  for (std::size_t c0 = 0; c0 < n; c0 += walk) {
    const std::size_t m = std::min<std::size_t>(walk, n - c0);
    if (columns) {
      held.load(r + c0, m);
      for (std::size_t k = 0; k < rows; ++k) move(between, held);
      held.store();
    } else {
      for (std::size_t k = 0; k < rows; ++k) move(between, r + c0, m);
    }
  }
  const double t_drift = now() - t0;

  PassStatistics stats(n, rows, 1);
  const std::vector<std::size_t> probe = stats.plan(r, false);
  for (std::size_t k = 0; k < rows; ++k)  // the probe records as they stand (a drift loses none)
    for (std::size_t j = 0; j < probe.size(); ++j) stats.probe(k, j, r[probe[j]]);
  if (stats.take_probe(rows) != rows) std::printf("a row cannot be taken inside the pass\n");
  stats.start(rows);
  stats.repeat_moments(std::vector<char>(rows, 0));
  std::vector<char> kept(rows, 1);
  kept[0] = 0;
  if (between == Between::drift) stats.keep_momenta(kept);
  if (between == Between::kick_radii_kept) stats.keep_radii(kept);
  const PassStatistics::GroupLayout groups = PassStatistics::group_layout(n);
  t0 = now();
  for (std::size_t c0 = 0; c0 < n; c0 += walk) {
    const std::size_t c1 = std::min(n, c0 + walk);
    if (columns) {
      held.load(r + c0, c1 - c0);
      for (std::size_t k = 0; k < rows; ++k) {
        move(between, held);
        if (!stats.add(k, groups.group_of(c0), 0, held, c0)) {
          held.store();
          stats.add(k, groups.group_of(c0), 0, r, c0, c1);
        }
      }
      held.store();
      continue;
    }
    for (std::size_t k = 0; k < rows; ++k) {
      move(between, r + c0, c1 - c0);
      for (std::size_t s0 = c0; s0 < c1; s0 += PassStatistics::chunk_size)
        stats.add(k, groups.group_of(s0), 0, r, s0, std::min(c1, s0 + PassStatistics::chunk_size));
    }
  }
  const double t_walk = now() - t0;
  std::vector<double> S(rows, 0.0);
  std::vector<char> lost;
  std::vector<Bunch6d_info> infos(rows);
  t0 = now();
  stats.finish(S, lost, infos.data());
  const double t_finish = now() - t0;
  const double per = 1e9 / static_cast<double>(n * rows);
  best.drift = std::min(best.drift, t_drift * per);
  best.walk = std::min(best.walk, t_walk * per);
  best.finish = std::min(best.finish, t_finish * per);
}

}  // namespace

int main(int argc, char** argv) {
  ZLV::number_of_threads = 1;
  const std::size_t rows = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  std::printf("ns per particle and row, one thread, %zu rows per pass, best of %d rounds\n", rows, rounds);
  std::printf("%9s %10s %10s %10s %10s  %-8s %s\n", "particles", "add", "finish", "row", "move", "chunks",
              "rows behind");
  std::vector<std::size_t> sizes = {1000, 10000, 100000};
  // Records through every row together (a whole number of the statistics' chunks).
  const std::size_t walk = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 256;
  if (argc > 3) sizes = {static_cast<std::size_t>(std::atol(argv[3]))};
  const char* names[3] = {"drifts", "kicks, radii written", "kicks, radii kept"};
  for (std::size_t n : sizes)
    for (int b = 0; b < 3; ++b)
      for (bool columns : {false, true}) {
        std::vector<Particle> records = bunch(n);
        Times best;
        for (int round = 0; round < rounds; ++round)
          pass(records, rows, columns ? RecordColumns::capacity : walk, static_cast<Between>(b), columns, best);
        const double add = best.walk - best.drift;  // the best of each apart: a load that comes and goes meets both
        std::printf("%9zu %10.2f %10.2f %10.2f %10.2f  %-8s %s\n", n, add, best.finish, add + best.finish, best.drift,
                    columns ? "columns" : "records", names[b]);
      }
  return 0;
}
