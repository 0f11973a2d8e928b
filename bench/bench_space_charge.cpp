// One space-charge kick of 10^6 particles on the free-space particle-in-cell
// engine, for 32^3, 64^3 and 128^3 nodes at 1 and 8 threads, split into its
// stages: rest frame, deposit, solve (Green's fill, its transform, the four
// transform-product-inverse passes) and interpolation with the kick.  Beside
// the solve, the same nine FFTW transforms of the doubled mesh timed bare
// (one of the Green's function, four forward and four inverse).  The
// per-particle stages in ns per particle with their parallel efficiency
// T1/(8 T8), and that of a trivially parallel reference loop over the same
// particles.  Then the particle-to-particle engine in ns per pair at 10^4
// particles, 1 and 8 threads.  Last, a coasting bunch (one period of a
// beam repeating along z): the Green's fill of the three kernels with their
// periodic copies, and the particle-to-particle engine with its copies.
// Best of a few runs.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gsl/gsl_errno.h>

#include "beam/bunch6dt.hpp"
#include "fields/mesh_convolution.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"
#include "space_charge/space_charge_p2p.hpp"
#include "space_charge/space_charge_pic.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A Gaussian-like bunch from a deterministic sequence, moving along z.
Bunch6dT make_bunch(std::size_t n) {
  Bunch6dT b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (double(i) + 0.5) / double(n);
    ParticleT& p = b.get_particle(i);
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = 1e4;
    p.X = std::sin(7919 * u) * std::cos(13 * u);
    p.Y = std::cos(104729 * u) * std::sin(17 * u);
    p.Z = 3 * std::sin(1299709 * u);
    p.Px = 0.01 * std::sin(31 * u);
    p.Py = 0.01 * std::cos(37 * u);
    p.Pz = 5.0;
  }
  return b;
}

// Nine bare transforms of the doubled mesh of N^3 nodes, seconds.
double bare_transforms(std::size_t N) {
  MeshConvolution conv(N, N, N);
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    conv.transform_green();
    for (int c = 0; c < 4; ++c) {
      conv.transform_source();
      conv.transform_back();
    }
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// The reference loop: a few dependent multiply-adds per particle.
double reference_loop(std::vector<double>& v) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = Clock::now();
    ZLV::parallel_for(v.size(), [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        double x = v[i];
        for (int j = 0; j < 10; ++j) x = (x * 0.999999 + 1e-7) * 0.999999 + 1e-7;
        v[i] = x;
      }
    });
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  fftw_init_threads();
  const std::size_t n = 1000000;
  const Bunch6dT bunch = make_bunch(n);
  std::vector<double> ref(n, 1.0);

  std::printf("Particle-in-cell kick, %zu particles (seconds, best of 3)\n", n);
  std::printf("%6s %3s %9s %9s %9s %9s %9s %9s %9s | %9s %6s\n", "mesh", "thr", "restfrm", "deposit", "fill",
              "G-fft", "passes", "interp", "total", "bare9fft", "ratio");
  for (std::size_t N : {std::size_t(32), std::size_t(64), std::size_t(128)}) {
    SpaceCharge_PIC_FreeSpace::StageTimes best1, best8;
    double ref_t[2] = {0, 0};
    for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
      ZLV::number_of_threads = threads;
      SpaceCharge_PIC_FreeSpace engine(N, N, N);
      MatrixNd F;
      SpaceCharge_PIC_FreeSpace::StageTimes best;
      best.rest_frame = best.deposit = best.green_fill = best.green_transform = best.passes = best.interpolate = 1e300;
      for (int round = 0; round < 3; ++round) {
        engine.compute_force(F, bunch, ParticleSelector());
        auto const& t = engine.get_stage_times();
        best.rest_frame = std::min(best.rest_frame, t.rest_frame);
        best.deposit = std::min(best.deposit, t.deposit);
        best.green_fill = std::min(best.green_fill, t.green_fill);
        best.green_transform = std::min(best.green_transform, t.green_transform);
        best.passes = std::min(best.passes, t.passes);
        best.interpolate = std::min(best.interpolate, t.interpolate);
      }
      const double bare = bare_transforms(N);
      const double solve_fft = best.green_transform + best.passes;
      std::printf("%4zu^3 %3zu %9.4f %9.4f %9.4f %9.4f %9.4f %9.4f %9.4f | %9.4f %6.2f\n", N, threads, best.rest_frame,
                  best.deposit, best.green_fill, best.green_transform, best.passes, best.interpolate,
                  best.rest_frame + best.deposit + best.green_fill + solve_fft + best.interpolate, bare,
                  solve_fft / bare);
      (threads == 1 ? best1 : best8) = best;
      ref_t[threads == 1 ? 0 : 1] = reference_loop(ref);
    }
    auto eff = [](double t1, double t8) { return t1 / (8 * t8); };
    std::printf("       ns/particle 1 thr: rest frame %.1f, deposit %.1f, interpolate+kick %.1f, reference %.2f\n",
                1e9 * best1.rest_frame / n, 1e9 * best1.deposit / n, 1e9 * best1.interpolate / n, 1e9 * ref_t[0] / n);
    std::printf("       efficiency at 8:  rest frame %.2f, deposit %.2f, interpolate+kick %.2f, reference %.2f\n",
                eff(best1.rest_frame, best8.rest_frame), eff(best1.deposit, best8.deposit),
                eff(best1.interpolate, best8.interpolate), eff(ref_t[0], ref_t[1]));
  }

  const std::size_t np = 10000;
  Bunch6dT small = make_bunch(np);
  // ns per pair of the particle-to-particle engine on the small bunch.
  auto p2p_per_pair = [&](std::size_t threads) {
    ZLV::number_of_threads = threads;
    SpaceCharge_P2P p2p;
    MatrixNd F;
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      p2p.compute_force(F, small, ParticleSelector());
      best = std::min(best, seconds_since(t0));
    }
    return 1e9 * best / (double(np) * double(np - 1) / 2);
  };
  for (std::size_t threads : {std::size_t(1), std::size_t(8)})
    std::printf("Particle-to-particle, %zu particles, %zu threads: %.2f ns per pair\n", np, threads,
                p2p_per_pair(threads));

  // Coasting: the same bunch as one period of 6 mm (the bunch spans it).
  Bunch6dT coasting = make_bunch(100000);
  coasting.set_coasting(6.0);
  ZLV::number_of_threads = 8;
  std::printf("Coasting bunch, %zu particles, 8 threads: Green's fill (seconds, best of 3)\n", coasting.size());
  auto fill_time = [&](auto&& engine) {
    MatrixNd F;
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
      engine.compute_force(F, coasting, ParticleSelector());
      best = std::min(best, engine.get_stage_times().green_fill);
    }
    return best;
  };
  for (std::size_t N : {std::size_t(32), std::size_t(64)}) {
    SpaceCharge_PIC_FreeSpace free(N, N, N);
    SpaceCharge_PIC_LongCylinder pipe(N, N, N, 0.01);
    SpaceCharge_PIC_HorizontalPlates plates(N, N, N, 0.01);
    std::printf("%4zu^3  free space %.4f  round pipe %.4f  plates %.4f\n", N, fill_time(free), fill_time(pipe),
                fill_time(plates));
  }
  small.set_coasting(6.0);
  for (std::size_t threads : {std::size_t(1), std::size_t(8)})
    std::printf("Particle-to-particle, coasting, %zu particles, %zu threads: %.2f ns per pair\n", np, threads,
                p2p_per_pair(threads));
  return 0;
}
