// Pillbox_Cavity::set_coefficients: the build of the field grid of one cell
// (203 x 203 x 101 nodes) for mode matrices of 1 x 2 to 5 x 6 amplitudes, at
// one thread and at the machine's thread count, each with amplitudes of its
// own so that no grid comes from the class-wide cache (which keeps every
// grid, 166 MB each, until the process ends).  Best of two builds, seconds.
// Arguments: the number of shapes (the first few, for a slow build) and of
// builds per figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gsl/gsl_errno.h>

#include "rf/pillbox_cavity.hpp"
#include "runtime/settings.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Amplitudes (V/m) that decrease along both orders, shifted by `key` so that
// each build has its own grid.
MatrixNd amplitudes(std::size_t rows, std::size_t columns, double key) {
  MatrixNd M(rows, columns, 0.0);
  for (std::size_t m = 0; m < rows; ++m)
    for (std::size_t j = 0; j < columns; ++j) M(m, j) = (1e7 + key) / double(1 + m + 2 * j);
  return M;
}

}  // namespace

int main(int argc, char** argv) {
  gsl_set_error_handler_off();
  const std::size_t shapes[][2] = {{1, 2}, {2, 3}, {3, 4}, {5, 6}};
  const std::size_t count = argc > 1 ? std::min<std::size_t>(4, std::strtoul(argv[1], nullptr, 10)) : 4;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const std::size_t machine = std::max(1u, std::thread::hardware_concurrency());
  // 1.3 GHz, cells of 0.1 m, one cell: 101 planes along z.
  Pillbox_Cavity cavity(MatrixNd{{1e7}}, 1.3e9, 0.1, 1.0);
  double key = 0;
  std::printf("Pillbox_Cavity::set_coefficients, one cell of 203 x 203 x 101 nodes (s, best of %d)\n", rounds);
  std::printf("%7s %10s %10s\n", "modes", "1 thread", "threads");
  for (std::size_t s = 0; s < count; ++s) {
    double t[2];
    const std::size_t threads[2] = {1, machine};
    for (int k = 0; k < 2; ++k) {
      ZLV::number_of_threads = threads[k];
      t[k] = 1e300;
      for (int round = 0; round < rounds; ++round) {
        const MatrixNd M = amplitudes(shapes[s][0], shapes[s][1], ++key);
        const auto t0 = Clock::now();
        cavity.set_coefficients(M);
        t[k] = std::min(t[k], std::chrono::duration<double>(Clock::now() - t0).count());
      }
    }
    std::printf("%3zu x %zu %10.4f %10.4f (%zu)\n", shapes[s][0], shapes[s][1], t[0], t[1], machine);
  }
  return 0;
}
