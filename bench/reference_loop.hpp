#ifndef ZELVO_BENCH_REFERENCE_LOOP_HPP
#define ZELVO_BENCH_REFERENCE_LOOP_HPP

// What the benchmarks share: the best time of a few rounds of calls, and the
// machine's reference loop for parallel efficiency, a branch-free compute
// loop (about 40 dependent multiply-adds per item, no memory traffic to speak
// of) through ZLV::parallel_for, so that an efficiency E(p) = T(1) / (p T(p))
// measured in one run can be set beside what p threads can give.
// Thread-scaling targets are stated relative to it, measured in the same run.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace zlv_bench {

// Best of 5 rounds of `calls` calls of f, in seconds per call.
template <class F>
double best_seconds_per_call(int calls, F&& f) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    for (int c = 0; c < calls; ++c) f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / calls);
  }
  return best;
}

// The same in microseconds per call.
template <class F>
double us_per_call(int calls, F&& f) {
  return 1e6 * best_seconds_per_call(calls, f);
}

inline void reference_loop(std::vector<double>& v) {
  ZLV::parallel_for(v.size(), [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double x = v[i];
      for (int j = 0; j < 20; ++j) x = (x * 0.999999 + 1e-7) * 0.999999 + 1e-7;
      v[i] = x;
    }
  });
}

// E(threads) of the reference loop over n items; the thread count is left
// as it was found.
inline double reference_efficiency(std::size_t n, std::size_t threads) {
  const std::size_t saved = ZLV::number_of_threads;
  std::vector<double> v(n, 1.0);
  const int calls = static_cast<int>(std::max<std::size_t>(3, 20000000 / n));
  ZLV::number_of_threads = 1;
  const double t1 = best_seconds_per_call(calls, [&] { reference_loop(v); });
  ZLV::number_of_threads = threads;
  const double tp = best_seconds_per_call(calls, [&] { reference_loop(v); });
  ZLV::number_of_threads = saved;
  return t1 / (static_cast<double>(threads) * tp);
}

}  // namespace zlv_bench

namespace bench = zlv_bench;

#endif
