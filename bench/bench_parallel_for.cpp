// Per-call overhead of ZLV::parallel_for: tracking calls it for every element
// and step, so on small bunches its fixed cost is what the user sees.
#include <chrono>
#include <cstdio>
#include <vector>

#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

int main() {
  std::vector<double> data(64, 1.0);
  for (std::size_t threads : {std::size_t(1), std::size_t(2), ZLV::max_number_of_threads}) {
    ZLV::number_of_threads = threads;
    const int calls = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < calls; ++c)
      ZLV::parallel_for(data.size(), [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) data[i] *= 1.0000001;
      });
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    std::printf("parallel_for over %zu items, %zu threads: %.2f us per call\n", data.size(), threads, us / calls);
  }
  return 0;
}
