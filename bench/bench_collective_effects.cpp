// Cost of one collective-effect step of MultipoleKick on 10^6 particles, on 1
// and 8 threads, beside one drift pass of the same bunch (target: the force
// computation within 1.2 times the drift pass), and the same step as an
// element gives it (forces, their sum, the kick).  Parallel efficiencies
// E(8) = T(1) / (8 T(8)) beside the machine's reference loop (the compute
// loop of bench_parallel_for) measured in the same run; and the cost of the
// per-part random engines a Monte-Carlo effect makes at every step.
#include <complex>
#include <cstdio>
#include <vector>

#include "beam/bunch6d.hpp"
#include "effects/multipole_kick.hpp"
#include "effects/part_engines.hpp"
#include "reference_loop.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

template <class F>
double ms_per_call(int calls, F&& f) {
  return 1e3 * zlv_bench::best_seconds_per_call(calls, f);
}

Bunch6d make_bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / static_cast<double>(n);
    Particle& p = b.get_particle(i);
    p = Particle(u - 0.5, 0.1 * u, 0.5 - u, 0.2 * u, 0.0, 100 + u);
    p.mass = 0.511;
    p.Q = -1;
    p.N = 1;
  }
  return b;
}

}  // namespace

int main() {
  ZLV::rng_set("mt19937");
  const std::size_t n = 1000000;
  const int calls = 10;
  Bunch6d bunch = make_bunch(n);
  std::vector<double> v(n, 1.0);
  MultipoleKick quadrupole({0.0, 10.0});                          // T/m
  MultipoleKick mixture({0.01, {10.0, 1.0}, 200.0, {0, 5000.0}});  // up to an octupole
  MatrixNd F, sum(n, 3, 0.0);
  const ParticleSelector alive;

  struct Row {
    double reference, drift, quadrupole, mixture, step, engines;
  };
  std::vector<std::size_t> counts = {1, 8};
  std::vector<Row> rows;
  for (std::size_t threads : counts) {
    ZLV::number_of_threads = threads;
    Row r;
    r.reference = ms_per_call(calls, [&] { zlv_bench::reference_loop(v); });
    r.drift = ms_per_call(calls, [&] { bunch.drift(1e-9); });
    r.quadrupole = ms_per_call(calls, [&] { quadrupole.compute_force(F, bunch, 0, 1, alive); });
    r.mixture = ms_per_call(calls, [&] { mixture.compute_force(F, bunch, 0, 1, alive); });
    // The element's collective step: the sum cleared, the forces added, the kick.
    r.step = ms_per_call(calls, [&] {
      sum.set_all(0.0);
      quadrupole.compute_force(F, bunch, 0, 1, alive);
      sum += F;
      bunch.kick(sum, 1e-9);
    });
    r.engines = ms_per_call(1000, [&] { ZLV::PartEngines engines(threads); });
    rows.push_back(r);
    std::printf("%zu thread(s), %zu particles (ms per call):\n", threads, n);
    std::printf("  drift pass                          %8.3f\n", r.drift);
    std::printf("  MultipoleKick forces, quadrupole    %8.3f  (%.2fx the drift pass, target <= 1.2)\n", r.quadrupole,
                r.quadrupole / r.drift);
    std::printf("  MultipoleKick forces, 4 terms       %8.3f  (%.2fx the drift pass)\n", r.mixture,
                r.mixture / r.drift);
    std::printf("  element step: forces, sum, kick     %8.3f  (%.2fx the drift pass)\n", r.step, r.step / r.drift);
    std::printf("  %zu random engines seeded           %8.4f\n", threads, r.engines);
  }
  const double p = static_cast<double>(counts[1]);
  auto efficiency = [&](double Row::*t) { return rows[0].*t / (p * (rows[1].*t)); };
  std::printf("parallel efficiency at %zu threads: reference loop %.2f, drift %.2f, quadrupole forces %.2f, "
              "4-term forces %.2f, element step %.2f\n",
              counts[1], efficiency(&Row::reference), efficiency(&Row::drift), efficiency(&Row::quadrupole),
              efficiency(&Row::mixture), efficiency(&Row::step));
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
