// Cost of the truncated product and of the reciprocal: the undulator forms
// three (3,1) products per field evaluation, the space-charge field map
// (3,5) and (2,5) products and (2,5) reciprocals per particle.
#include <chrono>
#include <cstdio>

#include "numerics/tpsa.hpp"

namespace {

template <class S>
void bench_product(char const* name, long repetitions) {
  S a(1.0), b(0.5);
  for (std::size_t k = 1; k < S::M; ++k) {
    a[int(k)] = 1e-3 * double(k);
    b[int(k)] = -2e-3 * double(k);
  }
  S acc(0.0);
  auto t0 = std::chrono::steady_clock::now();
  for (long r = 0; r < repetitions; ++r) {
    S p = a;
    p *= b;
    acc += p;
    a[1] += 1e-12;  // keeps the compiler from hoisting the product
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-10s product:    %7.1f ns  (%zu table entries, %.2f ns per entry)   [%g]\n", name, ns / repetitions,
              S::R.size(), ns / repetitions / double(S::R.size()), acc.get0());

  acc = 0.0;
  t0 = std::chrono::steady_clock::now();
  for (long r = 0; r < repetitions / 4; ++r) {
    acc += reciprocal(a);
    a[1] += 1e-12;
  }
  const double ns_r = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-10s reciprocal: %7.1f ns   [%g]\n", name, ns_r / (repetitions / 4), acc.get0());
}

}  // namespace

int main() {
  bench_product<TPSA<3, 1, double>>("TPSA<3,1>", 20000000);
  bench_product<TPSA<2, 5, double>>("TPSA<2,5>", 2000000);
  bench_product<TPSA<3, 5, double>>("TPSA<3,5>", 1000000);
  return 0;
}
