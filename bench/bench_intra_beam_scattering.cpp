// Intra-beam scattering against a drift: one IntraBeamScattering step
// (compute_force, the deposit included, 16^3 nodes) and one Bunch6d::drift
// pass over the same 10^5 protons, per particle and step, at 1 and 8
// threads, for the automatic count (ncoll = -1) and for ncoll = 5, 20 and
// 200, with the ratio step/drift and the deposit (the meshes alone) apart.
//
// The bunch is the hot one of a cooler or a linac after a stripper: 100 MeV/c
// protons, 10^9 in a 2 mm cube (about 1.2e17 m^-3 in their frame), 0.026 eV
// transverse and no longitudinal temperature; one 100 mm step, in which the
// bunch relaxes by some tenth (an effect that resolves the relaxation cuts
// it into sub-steps), and (the last column) one 1 mm step, as a ring kicks
// its beam.  Best of five runs; nanoseconds per particle.
#include <cmath>
#include <cstdio>
#include <random>

#include "beam/bunch6d.hpp"
#include "effects/intra_beam_scattering.hpp"
#include "reference_loop.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

using zlv_bench::best_seconds_per_call;

Bunch6d hot_protons(std::size_t n) {
  std::mt19937 g(3);
  std::uniform_real_distribution<double> box(-1, 1);
  std::normal_distribution<double> normal;
  const double m = ZLV::protonmass, P0 = 100, beta = P0 / std::hypot(P0, m), gamma = std::hypot(P0, m) / m;
  const double s = std::sqrt(m * 0.026e-6);  // MeV/c, transverse in the bunch frame
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double px = s * normal(g), py = s * normal(g);
    const double pz = gamma * beta * std::sqrt(m * m + px * px + py * py);  // no longitudinal spread
    Particle& p = b.get_particle(i);
    p = Particle(box(g), 1000 * px / pz, box(g), 1000 * py / pz, box(g) / beta, std::sqrt(px * px + py * py + pz * pz));
    p.mass = m;
    p.Q = 1;
    p.N = 1e9 / double(n);
    p.set_id(static_cast<int>(i) + 1);
  }
  return b;
}

}  // namespace

int main() {
  ZLV::rng_set("mt19937");
  const std::size_t n = 100000;
  const Bunch6d protons = hot_protons(n);
  const int counts[] = {-1, 5, 20, 200};
  std::printf("Intra-beam scattering, %zu protons, 16^3 nodes, one 100 mm step (ns per particle, best of 5)\n", n);
  std::printf("%3s %9s | %9s %9s %9s | %9s %9s %9s | %9s\n", "thr", "drift", "deposit", "ncoll -1", "ratio", "ncoll 5",
              "20", "200", "1 mm");
  for (std::size_t threads : {1, 8}) {
    ZLV::number_of_threads = threads;
    Bunch6d drifted = protons;
    const double t_drift = best_seconds_per_call(1, [&] { drifted.drift(0.1); });
    IntraBeamScattering meshes(16, 16, 16);
    const double t_deposit = best_seconds_per_call(1, [&] { meshes.build_meshes(protons, ParticleSelector()); });
    double t[4];
    for (int k = 0; k < 4; ++k) {
      IntraBeamScattering ibs(16, 16, 16, counts[k]);
      MatrixNd F;
      t[k] = best_seconds_per_call(1, [&] { ibs.compute_force(F, protons, 0, 100, ParticleSelector()); });
    }
    IntraBeamScattering ibs(16, 16, 16);
    MatrixNd F;
    const double t_short = best_seconds_per_call(1, [&] { ibs.compute_force(F, protons, 0, 1, ParticleSelector()); });
    const double per = 1e9 / double(n);
    std::printf("%3zu %9.2f | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %9.1f\n", threads, t_drift * per,
                t_deposit * per, t[0] * per, t[0] / t_drift, t[1] * per, t[2] * per, t[3] * per, t_short * per);
  }
  return 0;
}
