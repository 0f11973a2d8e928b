// Cost of the wakefields on this machine.
//
// 1. One short-range wake step on a bunch of 10^5 and 10^6 particles, split
//    into its parts: binning (extent and deposit), FFT convolution (sampling
//    the wakes on 64 nodes, five forward and three inverse transforms of 128
//    points) and read-back + kick (the forces at the particles and
//    Bunch6d::kick), beside one drift pass of the same bunch; the whole step
//    (ShortRangeWakefield::compute_force and the kick) in drift passes.
// 2. The efficiency E(p) = T(1)/(p T(p)) of the step's parallel parts, beside
//    that of the reference loop of bench_parallel_for (a branch-free compute
//    loop) in the same run.
// 3. A long-range wake on trains of bunches of 10^4 particles: the time per
//    pair of a bunch and one behind it, and per particle of such a pair (two
//    resonant modes).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <valarray>
#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "effects/long_range_wakefield.hpp"
#include "effects/short_range_wakefield.hpp"
#include "effects/wake_convolution.hpp"
#include "reference_loop.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

// Best of a few rounds of 'calls' calls of f, in microseconds per call.
template <class F>
double us_per_call(int calls, F&& f) {
  return 1e6 * zlv_bench::best_seconds_per_call(calls, f);
}

// A Gaussian-like electron bunch (sigma_t about 0.3 mm/c, 1 nC in all),
// offset 0.5 mm, in random order along the bunch.
Bunch6d make_bunch(std::size_t n, double t0 = 0) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (static_cast<double>((i * 2654435761u) % n) + 0.5) / static_cast<double>(n);
    Particle& p = b.get_particle(i);
    p = Particle(0.5 + 0.1 * std::sin(40 * u), 0.01, -0.2, 0.0, t0 + 0.3 * std::tan(3.0 * (u - 0.5)), 1000);
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = ZLV::nC / static_cast<double>(n);
  }
  return b;
}

}  // namespace

int main() {
  const std::size_t thread_counts[] = {1, 8};
  const double dS_m = 1e-3;

  std::printf("short-range wake step (a = 4.2 mm, g = 8.75 mm, L = 10.5 mm, 64 bin nodes), times in us\n");
  for (std::size_t n : {std::size_t(100000), std::size_t(1000000)}) {
    const Bunch6d original = make_bunch(n);
    std::vector<double> v(n, 1.0);
    const int calls = static_cast<int>(std::max<std::size_t>(5, 20000000 / n));
    double t_bin[2], t_fft[2], t_read[2], t_step[2], t_drift[2], t_ref[2];
    for (int j = 0; j < 2; ++j) {
      ZLV::number_of_threads = thread_counts[j];
      Bunch6d bunch = original;
      ShortRangeWakefield sr(4.2e-3, 8.75e-3, 10.5e-3);
      WakeConvolution wake(true, false, 63);
      MatrixNd F(n, 3);
      auto sample_and_convolve = [&] {
        for (std::size_t k = 0; k < wake.nodes(); ++k) {
          const double s = -wake.node_distance_m(k);
          wake.longitudinal_samples()[k] = sr.w_long(s);
          wake.horizontal_samples()[k] = sr.w_transv(s);
        }
        wake.convolve();
      };
      t_bin[j] = us_per_call(calls, [&] {
        wake.measure(bunch, ParticleSelector());
        wake.bin();
      });
      // The convolution works in place: repeated, it convolves its own
      // potentials (the cost does not depend on the values), and one deposit
      // and convolution afterwards give the read-back the potentials again.
      t_fft[j] = us_per_call(calls, sample_and_convolve);
      wake.bin();
      sample_and_convolve();
      t_read[j] = us_per_call(calls, [&] {
        wake.read_back(F);
        bunch.kick(F, dS_m);
      });
      t_step[j] = us_per_call(calls, [&] {
        sr.compute_force(F, bunch, 0.0, dS_m * 1000, ParticleSelector());
        bunch.kick(F, dS_m);
      });
      t_drift[j] = us_per_call(calls, [&] { bunch.drift(1e-6); });
      t_ref[j] = us_per_call(calls, [&] { zlv_bench::reference_loop(v); });
      if (bunch.get_ngood() != n) std::printf("  %zu particles lost: the figures do not compare\n", n - bunch.get_ngood());
    }
    std::printf("n = %7zu\n", n);
    for (int j = 0; j < 2; ++j)
      std::printf("  %zu threads: binning %8.1f, FFT convolution %6.1f, read-back + kick %8.1f, whole step %8.1f, "
                  "drift %8.1f: step = %.2f drift passes\n",
                  thread_counts[j], t_bin[j], t_fft[j], t_read[j], t_step[j], t_drift[j], t_step[j] / t_drift[j]);
    const double p = static_cast<double>(thread_counts[1]);
    std::printf("  efficiency at %zu threads: binning %.2f, read-back + kick %.2f, whole step %.2f, drift %.2f, "
                "reference loop %.2f\n",
                thread_counts[1], t_bin[0] / (p * t_bin[1]), t_read[0] / (p * t_read[1]), t_step[0] / (p * t_step[1]),
                t_drift[0] / (p * t_drift[1]), t_ref[0] / (p * t_ref[1]));
  }

  std::printf("long-range wake on trains (2 modes), bunches of 10^4 particles 1 m apart\n");
  const MatrixNd A{{10.0, 4.0}}, f1{{15.0, 17.5}}, Q{{100.0, 300.0}};
  LongRangeWakefield lr(A, f1, Q);
  for (std::size_t nb : {std::size_t(4), std::size_t(16)}) {
    Beam beam;
    for (std::size_t k = 0; k < nb; ++k) beam.push_back(make_bunch(10000, 1000.0 * k));
    std::valarray<MatrixNd> F;
    const double bunch_pairs = nb * (nb - 1) / 2.0;  // a bunch and one behind it
    for (std::size_t threads : thread_counts) {
      ZLV::number_of_threads = threads;
      const double us = us_per_call(3, [&] { lr.compute_force(F, beam, 0.0, 1.0, ParticleSelector()); });
      std::printf("  %2zu bunches, %zu threads: %9.1f us per call, %7.1f us per bunch pair (%.1f ns per particle)\n",
                  nb, threads, us, us / bunch_pairs, 1000 * us / bunch_pairs / 10000);
    }
  }
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
