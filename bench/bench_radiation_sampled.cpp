// The sampled mode of IncoherentSynchrotronRadiation against its mean mode:
// one step of 10^6 electrons of 1 GeV/c in a uniform 1 T dipole
// (ConstantField), at steps dS that give on average 0.1, 1 and 10 photons
// per particle (5 alpha gamma/(2 sqrt 3) photons per radian, rho = 3.34 m:
// 6.18 photons per metre), at 1 and 8 threads.  Nanoseconds per particle
// and step, best of five runs, with the ratio sampled/mean; at 1 thread also
// the processor time of the process (less sensitive to a loaded machine).
#include <cmath>
#include <ctime>
#include <cstdio>
#include <memory>

#include <gsl/gsl_errno.h>

#include "beam/bunch6d.hpp"
#include "effects/synchrotron_radiation.hpp"
#include "elements/constant_field.hpp"
#include "reference_loop.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

using zlv_bench::best_seconds_per_call;

// n electrons of about 1 GeV/c within a millimetre, slopes of a few mrad.
Bunch6d make_electrons(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (double(i) + 0.5) / double(n);
    Particle& p = b.get_particle(i);
    p = Particle(std::sin(7919 * u), 2 * std::sin(31 * u), std::cos(104729 * u), 2 * std::cos(37 * u), 0,
                 1000 * (1 + 1e-3 * std::sin(53 * u)));
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = 1e4;
    p.set_id(static_cast<int>(i) + 1);
  }
  return b;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  ZLV::rng_set("mt19937");
  const std::size_t n = 1000000;
  const Bunch6d electrons = make_electrons(n);
  auto dipole = std::make_shared<ConstantField>(10.0);
  dipole->set_static_Bfield(0, 1, 0);
  dipole->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(false, false));
  dipole->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(true, false));
  auto const& effects = dipole->get_collective_effects();
  const double photons_per_m = 6.182;  // 1 GeV/c, 1 T
  std::printf("IncoherentSynchrotronRadiation, one step of %zu electrons (ns per particle and step, best of 5)\n", n);
  std::printf("%9s %9s %3s %9s %9s %9s\n", "photons", "dS_mm", "thr", "mean", "sampled", "smp/mean");
  for (double photons : {0.1, 1.0, 10.0}) {
    const double dS_mm = 1000 * photons / photons_per_m;
    for (std::size_t threads : {1, 8}) {
      ZLV::number_of_threads = threads;
      MatrixNd F;
      double t[2], cpu[2];
      for (int k = 0; k < 2; ++k) {
        const std::clock_t c0 = std::clock();
        t[k] = 1e9 / double(n) * best_seconds_per_call(1, [&] {
                 effects[k]->compute_force(F, electrons, 500, dS_mm, ParticleSelector());
               });
        cpu[k] = 1e9 / double(n) * double(std::clock() - c0) / CLOCKS_PER_SEC / 5;  // mean of the five runs
      }
      std::printf("%9.1f %9.2f %3zu %9.1f %9.1f %9.2f", photons, dS_mm, threads, t[0], t[1], t[1] / t[0]);
      if (threads == 1) std::printf("   cpu %9.1f %9.1f %9.2f", cpu[0], cpu[1], cpu[1] / cpu[0]);
      std::printf("\n");
    }
  }
  return 0;
}
