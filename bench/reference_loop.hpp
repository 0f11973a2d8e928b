#ifndef ZELVO_BENCH_REFERENCE_LOOP_HPP
#define ZELVO_BENCH_REFERENCE_LOOP_HPP

// What the benchmarks share: the best time of a few rounds of calls, and the
// machine's reference loop for parallel efficiency, a branch-free compute
// loop (about 40 dependent multiply-adds per item, no memory traffic to speak
// of) through ZLV::parallel_for, so that an efficiency E(p) = T(1) / (p T(p))
// measured in one run can be set beside what p threads can give.

#include <algorithm>
#include <chrono>
#include <vector>

#include "runtime/parallel_for.hpp"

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

inline void reference_loop(std::vector<double>& v) {
  ZLV::parallel_for(v.size(), [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double x = v[i];
      for (int j = 0; j < 20; ++j) x = (x * 0.999999 + 1e-7) * 0.999999 + 1e-7;
      v[i] = x;
    }
  });
}

}  // namespace zlv_bench

#endif
