// The solenoid's field table and field queries: the time of one table build
// (501 x 1001 nodes of the exact current-sheet field) on 1 and 8 threads
// (or the most the machine has), and the cost of one field evaluation from
// the table, from the exact sheets beyond twice the outer radius, and of the
// coil's loop field.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <gsl/gsl_errno.h>

#include "magnets/coil.hpp"
#include "magnets/solenoid.hpp"
#include "runtime/settings.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ns per call of f(i) over n calls; the sum keeps the calls alive.
template <class F>
double ns_per_call(std::size_t n, F&& f) {
  volatile double sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += f(i);
  sink = sum;
  (void)sink;
  return 1e9 * seconds_since(t0) / static_cast<double>(n);
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t most = std::min<std::size_t>(8, ZLV::max_number_of_threads);
  std::printf("machine: %zu hardware threads\n", ZLV::max_number_of_threads);
  for (int layers : {1, 4}) {
    for (std::size_t threads : {std::size_t(1), most}) {
      ZLV::number_of_threads = threads;
      const auto t0 = std::chrono::steady_clock::now();
      Solenoid s(0.3, 1.0, 0.05, layers == 1 ? 0.05 : 0.08, layers);
      std::printf("solenoid table build, %d layer%s, %zu thread%s: %.3f s\n", layers, layers == 1 ? "" : "s", threads,
                  threads == 1 ? "" : "s", seconds_since(t0));
    }
  }
  ZLV::number_of_threads = 1;
  Solenoid s(0.3, 1.0, 0.05);
  const std::size_t n = 1000000;
  const double table = ns_per_call(n, [&](std::size_t i) {
    const double u = static_cast<double>(i % 1000) / 1000;
    return s.get_field(60 * u, 20 * (1 - u), 600 * u - 100, 0).second[0];
  });
  const double exact = ns_per_call(n / 10, [&](std::size_t i) {
    const double u = static_cast<double>(i % 1000) / 1000;
    return s.get_field(120 + 50 * u, 10, 600 * u - 100, 0).second[0];
  });
  Coil c(0.5, 1.0, 0.05);
  const double coil = ns_per_call(n, [&](std::size_t i) {
    const double u = static_cast<double>(i % 1000) / 1000;
    return c.get_field(60 * u, 20 * (1 - u), 500 * u, 0).second[0];
  });
  std::printf("solenoid get_field from the table:   %.1f ns per evaluation\n", table);
  std::printf("solenoid get_field exact (r > 2 R2): %.1f ns per evaluation\n", exact);
  std::printf("coil get_field:                      %.1f ns per evaluation\n", coil);
  return 0;
}
