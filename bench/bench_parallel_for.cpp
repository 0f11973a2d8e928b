// Scaling of ZLV::parallel_for on this machine.
//
// 1. Fixed cost per call over a handful of items: tracking calls the loop for
//    every element and step, so on small bunches this is what the user sees.
// 2. Efficiency E(p) = T(1) / (p T(p)) of a branch-free compute loop (a
//    polynomial recurrence per item, no memory traffic to speak of): the
//    machine's reference for what p threads can give.  Beside it the same
//    figure for Bunch6d::drift over as many particles, and the drift's time
//    per call, so that a small bunch on many threads can be compared with one
//    thread directly.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "beam/bunch6d.hpp"
#include "reference_loop.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

Bunch6d make_bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / static_cast<double>(n);
    Particle& p = b.get_particle(i);
    p = Particle(u, 0.1 * u, -u, 0.2 * u, 0.0, 100 + u);
    p.mass = 0.511;
    p.N = 1;
  }
  return b;
}

}  // namespace

int main() {
  const std::size_t thread_counts[] = {1, 2, 4, 8};

  std::vector<double> few(64, 1.0);
  for (std::size_t threads : thread_counts) {
    ZLV::number_of_threads = threads;
    const double us = bench::us_per_call(20000, [&] { bench::reference_loop(few); });
    std::printf("parallel_for over %zu items, %zu threads: %.2f us per call\n", few.size(), threads, us);
  }

  for (std::size_t n : {std::size_t(10000), std::size_t(100000), std::size_t(1000000)}) {
    std::vector<double> v(n, 1.0);
    Bunch6d bunch = make_bunch(n);
    const int calls = static_cast<int>(std::max<std::size_t>(3, 20000000 / n));
    double t_compute[4], t_drift[4];
    for (int j = 0; j < 4; ++j) {
      ZLV::number_of_threads = thread_counts[j];
      t_compute[j] = bench::us_per_call(calls, [&] { bench::reference_loop(v); });
      t_drift[j] = bench::us_per_call(calls, [&] { bunch.drift(1e-6); });
    }
    std::printf("n = %7zu: compute %.1f us, drift %.1f us on 1 thread\n", n, t_compute[0], t_drift[0]);
    for (int j = 1; j < 4; ++j) {
      const double p = static_cast<double>(thread_counts[j]);
      std::printf("  %zu threads: compute efficiency %.2f, drift efficiency %.2f (drift %.1f us, %.2fx one thread)\n",
                  thread_counts[j], t_compute[0] / (p * t_compute[j]), t_drift[0] / (p * t_drift[j]), t_drift[j],
                  t_drift[0] / t_drift[j]);
    }
  }
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
