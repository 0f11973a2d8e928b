// Nanoseconds per particle per step through a TransferLine (a cubic-spline
// table of 50 rows with dispersion, chromaticity and momentum compaction) by
// track_beam, beside one exact drift pass (Bunch6d::drift) of the same
// bunch, for 1e5 and 1e6 particles on 1 thread and on 8 (or the most the
// machine has).  Two schedules: 1 step (optics tabulated once per call) and
// 20000 steps in one stretch (optics interpolated per particle, the
// per-part accelerators at work); the time per step is the time per call
// for both, since a stretch is one call of the per-particle map.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "beam/beam.hpp"
#include "elements/transfer_line.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

constexpr double P_ref = 2000;  // MeV/c

Bunch6d bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 997) / 997 - 0.5;
    p = Particle(2 * u, 0.5 * v, -1.5 * v, 0.3 * u, 0, P_ref * (1 + 0.01 * u * v));
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1;
  }
  return b;
}

// A FODO-like smooth optics over 50 rows, 0.4 m apart.
MatrixNd table() {
  const int rows = 50;
  MatrixNd T(rows, 11);
  for (int i = 0; i < rows; ++i) {
    const double s = 0.4 * i, ph = ZLV::two_pi * s / 8;
    const double row[11] = {s, 10 + 4 * std::cos(ph), -2 * std::sin(ph), s / 8 * 0.25, 10 - 4 * std::cos(ph),
                            2 * std::sin(ph), s / 8 * 0.22, 1 + 0.3 * std::cos(ph), -0.1 * std::sin(ph), 0, 0};
    for (int j = 0; j < 11; ++j) T(i, j) = row[j];
  }
  return T;
}

double seconds(std::function<void()> const& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::size_t most = std::min<std::size_t>(8, ZLV::max_number_of_threads);
  const int repeats = 5;
  std::printf("bench_transfer_line: ns per particle per step, threads 1 and %zu (machine: %zu)\n", most,
              ZLV::max_number_of_threads);
  TransferLine tabulated(table(), P_ref, 1.5, -1.2, 1e-3);
  TransferLine interpolated(tabulated);
  interpolated.set_nsteps(20000);

  std::printf("%-34s %10s %10s %10s\n", "pass", "particles", "1 thread", "n threads");
  for (std::size_t n : {std::size_t(100000), std::size_t(1000000)}) {
    const std::size_t counts[2] = {1, most};
    double ns[3][2];
    for (int c = 0; c < 2; ++c) {
      ZLV::number_of_threads = counts[c];
      Beam beam(bunch(n));
      const std::vector<std::function<void()>> runs = {[&] { beam[0].drift(0.5); },
                                                       [&] { tabulated.track_beam(beam, false); },
                                                       [&] { interpolated.track_beam(beam, false); }};
      for (std::size_t r = 0; r < runs.size(); ++r) {
        runs[r]();  // warm-up
        double best = 1e300;
        for (int k = 0; k < repeats; ++k) best = std::min(best, seconds(runs[r]));
        ns[r][c] = best / n * 1e9;
      }
    }
    char const* names[3] = {"Bunch6d::drift (exact)", "TransferLine, 1 step (tabulated)",
                            "TransferLine, interpolated"};
    for (int r = 0; r < 3; ++r)
      std::printf("%-34s %10zu %10.2f %10.2f   (%.2fx drift at %zu threads)\n", names[r], n, ns[r][0], ns[r][1],
                  ns[r][1] / ns[0][1], most);
  }
  return 0;
}
