// One collective-effect step of an Absorber over 10^6 protons (the three
// matter effects' forces, their sum and the kick, as the element's step
// schedule gives it) beside one drift pass of the same bunch (Bunch6d::drift),
// each matter effect alone, and a whole slab of ten steps in a lattice beside
// a Drift element of the same length (field integration); on 1
// and 8 threads, with the parallel efficiency T(1) / (p T(p)) beside that of
// the machine's reference loop (bench/reference_loop.hpp) measured in the
// same run.  Best of several rounds.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <gsl/gsl_errno.h>

#include "beam/bunch6d.hpp"
#include "effects/absorber.hpp"
#include "elements/drift.hpp"
#include "lattice/lattice.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

#include "reference_loop.hpp"

namespace {

double ms_per_call(int calls, std::function<void()> const& f) {
  return 1e3 * zlv_bench::best_seconds_per_call(calls, f);
}

// Protons of about 1 GeV/c with a few mrad of divergence, ids 1 ... n.
Bunch6d protons(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 777) / 777 - 0.5;
    Particle& p = b.get_particle(i);
    p = Particle(4 * u, 2 * v, 3 * v, -u, 0, 1000 * (1 + 0.01 * u));
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1;
    p.set_id(static_cast<int>(i) + 1);
  }
  return b;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t n = 1000000;
  const double L_m = 0.001, dS_m = L_m / 10;  // 1 mm of tungsten, one of its ten steps
  Absorber slab(L_m, "tungsten");
  std::vector<double> v(n, 1.0);
  Bunch6d bunch = protons(n);
  MatrixNd F, sum(n, 3, 0.0);

  // The step as Element::track_beam gives it: each effect's forces, summed,
  // then one kick.
  auto absorber_step = [&] {
    sum.set_all(0.0);
    for (auto const& effect : slab.get_collective_effects()) {
      effect->compute_force(F, bunch, 0, ZLV::mm_per_m * dS_m, slab.get_selector());
      sum += F;
    }
    bunch.kick(sum, dS_m);
  };
  auto effect_alone = [&](std::size_t k) {
    return [&, k] {
      slab.get_collective_effects()[k]->compute_force(F, bunch, 0, ZLV::mm_per_m * dS_m, slab.get_selector());
    };
  };
  char const* names[] = {"scattering (Wentzel, Fruehwirth)", "straggling", "stopping power"};
  Lattice lattice, drift_line;
  lattice.append_ref(std::make_shared<Absorber>(L_m, "tungsten"));
  drift_line.append_ref(std::make_shared<Drift>(L_m));
  Beam beam(protons(n)), drifted(protons(n));

  const std::size_t thread_counts[] = {1, 8};
  double t_ref[2], t_drift[2], t_step[2], t_alone[2][3], t_slab[2], t_element[2];
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    ZLV::rng_set("mt19937");
    ZLV::rng_set_seed(12345);
    t_ref[j] = ms_per_call(3, [&] { zlv_bench::reference_loop(v); });
    t_drift[j] = ms_per_call(3, [&] { bunch.drift(1e-6); });
    t_step[j] = ms_per_call(3, absorber_step);
    for (std::size_t k = 0; k < 3; ++k) t_alone[j][k] = ms_per_call(3, effect_alone(k));
    t_slab[j] = ms_per_call(1, [&] { lattice.track_beam(beam, false); });
    t_element[j] = ms_per_call(1, [&] { drift_line.track_beam(drifted, false); });
  }

  std::printf("Absorber, 1 mm of tungsten, %zu protons of 1 GeV/c (ms per call)\n", n);
  std::printf("%-40s %10s %10s %12s\n", "", "1 thread", "8 threads", "efficiency");
  auto line = [&](char const* what, double const* t) {
    std::printf("%-40s %10.2f %10.2f %12.2f\n", what, t[0], t[1], t[0] / (8 * t[1]));
  };
  line("reference loop", t_ref);
  line("drift pass (Bunch6d::drift)", t_drift);
  line("one Absorber step (3 effects + kick)", t_step);
  for (std::size_t k = 0; k < 3; ++k) {
    const double t[2] = {t_alone[0][k], t_alone[1][k]};
    line(names[k], t);
  }
  line("the whole slab in a lattice (10 steps)", t_slab);
  line("a Drift element of 1 mm in a lattice", t_element);
  std::printf("one Absorber step / one drift pass: %.1f on 1 thread, %.1f on 8 threads (target <= 4 on 8)\n",
              t_step[0] / t_drift[0], t_step[1] / t_drift[1]);
  std::printf("Absorber step efficiency / reference loop efficiency on 8 threads: %.2f\n",
              (t_step[0] / (8 * t_step[1])) / (t_ref[0] / (8 * t_ref[1])));
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
