// Beam loading:
// 1. Construction of an S-band travelling-wave model (3 GHz, 2 pi/3, 90
//    cells of a constant-gradient profile: vg from 0.02 c to 0.0065 c, Q
//    13000, r/Q 4 kOhm/m to 4.6 kOhm/m): its wake function from the impulse
//    response over the filling time; time and the growth of the peak
//    resident memory.
// 2. Construction of BeamLoadingSW on a 5-cell standing-wave structure
//    (3 GHz): the 2 x 21^3 test-particle tracks of its transit tables.
// 3. The force on a bunch of 10^6 particles (wake mode: the intra-bunch wake,
//    then also the compensation of a filling structure; s-based) beside one
//    drift pass of the same bunch,
//    on 1 and 8 threads, with the efficiency of each beside that of the
//    machine's reference loop (about 40 dependent multiply-adds per item) in
//    the same run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "beam/bunch6d.hpp"
#include "effects/beam_loading.hpp"
#include "effects/beam_loading_sw.hpp"
#include "rf/sw_structure.hpp"
#include "rf/tw_structure.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

#include "reference_loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double peak_rss_MB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kB on Linux
}

template <class F>
double ms_per_call(int calls, F&& f) {
  return 1e3 * zlv_bench::best_seconds_per_call(calls, f);
}

Mesh1d linear(double a, double b, std::size_t n) {
  Mesh1d m(n);
  for (std::size_t i = 0; i < n; ++i) m(i) = a + (b - a) * static_cast<double>(i) / static_cast<double>(n - 1);
  return m;
}

Bunch6d bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 777) / 777 - 0.5;
    p = Particle(u, v, -v, u, 3 * u, 100 * (1 + 0.01 * v));
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = 1e4;
  }
  return b;
}

}  // namespace

int main() {
  const double f = 2.998e9, psi = 2 * ZLV::pi / 3;

  // 1. The travelling-wave model.
  {
    ZLV::number_of_threads = std::min<std::size_t>(8, ZLV::max_number_of_threads);
    const double rss0 = peak_rss_MB();
    const auto t0 = Clock::now();
    const BeamLoading bl(90, f, psi, linear(13000, 13000, 10), linear(4000, 4600, 10), linear(0.02, 0.0065, 10));
    const double t = seconds_since(t0);
    std::printf("travelling wave, 90 cells (%zu mesh points, %zu wake samples, tfill %.0f mm/c): "
                "construction %.2f s on %zu threads, peak memory +%.0f MB\n",
                bl.get_vg().size(), bl.get_wake_function().size1(), bl.get_tfill(), t, ZLV::number_of_threads,
                peak_rss_MB() - rss0);
    ZLV::number_of_threads = 1;
    const auto t1 = Clock::now();
    const BeamLoading one(90, f, psi, linear(13000, 13000, 10), linear(4000, 4600, 10), linear(0.02, 0.0065, 10));
    std::printf("  the same on 1 thread: %.2f s\n", seconds_since(t1));
  }

  // 2. The standing-wave model.
  {
    ZLV::number_of_threads = std::min<std::size_t>(8, ZLV::max_number_of_threads);
    const SW_Structure sw(25e6, f, ZLV::clight / f / 2, 5);
    const double rss0 = peak_rss_MB();
    const auto t0 = Clock::now();
    const BeamLoadingSW bl(sw, 15000, 3000, 5, ZLV::electronmass, -1, 1.0);
    std::printf("standing wave, 5 cells: construction %.2f s on %zu threads, peak memory +%.0f MB\n",
                seconds_since(t0), ZLV::number_of_threads, peak_rss_MB() - rss0);
  }

  // 3. Forces on 10^6 particles: the intra-bunch wake alone, then with the
  //    compensation of a filling structure (a phase and a table per particle).
  {
    const std::size_t n = 1000000;
    BeamLoading plain(10, f, psi, linear(13000, 13000, 2), linear(4000, 4600, 2), linear(0.02, 0.0065, 2));
    BeamLoading compensated = plain;
    const TW_Structure tw(20e6, 0, f, psi, 10);
    compensated.set_unloaded_gradient(std::vector<double>(10, 20e6), 1000.0, 500.0, tw);
    Bunch6d b = bunch(n);
    std::vector<double> v(n, 1.0);
    MatrixNd F;
    const std::size_t threads[] = {1, std::min<std::size_t>(8, ZLV::max_number_of_threads)};
    double t_plain[2], t_comp[2], t_drift[2], t_ref[2];
    for (int j = 0; j < 2; ++j) {
      ZLV::number_of_threads = threads[j];
      t_plain[j] = ms_per_call(5, [&] { plain.compute_force(F, b, 200.0, 10.0, ParticleSelector()); });
      t_comp[j] = ms_per_call(5, [&] { compensated.compute_force(F, b, 200.0, 10.0, ParticleSelector()); });
      t_drift[j] = ms_per_call(5, [&] { b.drift(1e-6); });
      t_ref[j] = ms_per_call(5, [&] { zlv_bench::reference_loop(v); });
    }
    for (int j = 0; j < 2; ++j)
      std::printf("%zu particles, %zu threads: drift %.2f ms; wake force %.2f ms (%.2f x drift), "
                  "with compensation %.2f ms (%.2f x drift)\n",
                  n, threads[j], t_drift[j], t_plain[j], t_plain[j] / t_drift[j], t_comp[j], t_comp[j] / t_drift[j]);
    const double p = static_cast<double>(threads[1]);
    std::printf("  efficiency at %.0f threads: wake force %.2f, with compensation %.2f, drift %.2f, reference loop %.2f\n",
                p, t_plain[0] / (p * t_plain[1]), t_comp[0] / (p * t_comp[1]), t_drift[0] / (p * t_drift[1]),
                t_ref[0] / (p * t_ref[1]));
  }
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
