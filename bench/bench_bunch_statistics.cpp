// Cost of the statistics record and of the phase-space export per particle.
// get_info makes one pass over the records per moment (about twenty-five)
// plus one sort of the radii; the export is one parallel pass.
#include <chrono>
#include <cstdio>

#include <gsl/gsl_errno.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "runtime/settings.hpp"

int main() {
  gsl_set_error_handler_off();
  ZLV::quiet = true;
  for (std::size_t N : {std::size_t(10000), std::size_t(1000000)}) {
    Bunch6d b(N);
    for (std::size_t i = 0; i < N; ++i) {
      const double u = static_cast<double>(i) / static_cast<double>(N);
      b.get_particle(i) = Particle(std::sin(7 * u), std::cos(11 * u), std::sin(13 * u), std::cos(17 * u), u, 100 + u);
      b.get_particle(i).mass = 1;
      b.get_particle(i).N = 1;
      b.get_particle(i).set_id(static_cast<int>(i));
    }
    const Bunch6dT bt(b, 0.0);
    for (std::size_t threads : {std::size_t(1), ZLV::max_number_of_threads}) {
      ZLV::number_of_threads = threads;
      const int repeats = N > 100000 ? 3 : 100;
      double sink = 0;
      auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < repeats; ++r) sink += b.get_info().emitt_x;
      auto t1 = std::chrono::steady_clock::now();
      for (int r = 0; r < repeats; ++r) sink += bt.get_info().emitt_x;
      auto t2 = std::chrono::steady_clock::now();
      for (int r = 0; r < repeats; ++r) sink += b.get_phase_space()[0][0];
      auto t3 = std::chrono::steady_clock::now();
      auto ns = [&](auto a, auto z) {
        return std::chrono::duration<double, std::nano>(z - a).count() / double(N) / repeats;
      };
      std::printf("N = %7zu, %zu threads: Bunch6d::get_info %.1f ns, Bunch6dT::get_info %.1f ns, "
                  "get_phase_space %.1f ns per particle (%g)\n",
                  N, threads, ns(t0, t1), ns(t1, t2), ns(t2, t3), sink);
    }
  }
  return 0;
}
