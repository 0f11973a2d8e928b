// Cost of the bunch generator and of the table inversion behind it: one
// spline per coordinate and one look-up per particle, so the time per
// particle should stay flat as N grows.
#include <chrono>
#include <cstdio>

#include <gsl/gsl_errno.h>

#include "beam/bunch6dt_generator.hpp"
#include "beam/samplers.hpp"
#include "runtime/settings.hpp"

int main() {
  gsl_set_error_handler_off();
  ZLV::quiet = true;
  Bunch6dT_Generator g;
  g.q_total = 1;     // nC
  g.ref_ekin = 1;    // MeV
  g.sig_x = g.sig_y = g.sig_z = 1;  // mm
  g.sig_px = g.sig_py = 1;          // keV/c
  g.sig_ekin = 1;                   // keV
  const MatrixNd table = gauss(1.0, 5.0, 1001);
  for (std::size_t threads : {std::size_t(1), ZLV::max_number_of_threads}) {
    ZLV::number_of_threads = threads;
    for (std::size_t N : {std::size_t(10000), std::size_t(1000000)}) {
      const MatrixNd u = qrand(N, 1);
      auto t0 = std::chrono::steady_clock::now();
      const auto v = randPDF(table, u, 0, false);
      auto t1 = std::chrono::steady_clock::now();
      const MatrixNd M = make_bunch(g, N);
      auto t2 = std::chrono::steady_clock::now();
      const double pdf_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / double(N);
      const double bunch_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / double(N);
      std::printf("N = %7zu, %zu threads: randPDF %.1f ns per sample, make_bunch %.1f ns per particle (%zu rows, %zu)\n",
                  N, threads, pdf_ns, bunch_ns, M.rows(), v.size());
    }
  }
  return 0;
}
