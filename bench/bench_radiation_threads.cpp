// Thread scaling of the mean incoherent synchrotron radiation in a sector
// bend: 10^5 electrons of 5 GeV/c through a 10 m, 0.1 rad SBend with the
// effect on the bend and 20 collective-effect steps, tracked whole
// (Element::track_beam: the bend's map between the kicks, the force, the
// kick), beside the same bend without radiation and the radiation force
// alone (compute_force over the bunch at one place in the bend).  Best of
// five calls at 1 and 2 threads, milliseconds, with the speed-up T1/T2 and
// that of the machine's reference loop (reference_loop.hpp) over as many
// items, measured in the same run.  The forces at 1, 2 and 8 threads are
// compared bit for bit.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "effects/synchrotron_radiation.hpp"
#include "magnets/sbend.hpp"
#include "reference_loop.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

using zlv_bench::best_seconds_per_call;

// Best of five tracking calls of the element on fresh copies of the bunch
// (the copy not timed), seconds.
double best_track(Element& element, Bunch6d const& bunch) {
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    Beam beam(bunch);
    const auto t0 = std::chrono::steady_clock::now();
    element.track_beam(beam, false);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// n electrons of about P MeV/c within a few millimetres, slopes of a few
// tenths of a mrad, from a deterministic sequence.
Bunch6d make_electrons(std::size_t n, double P) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (double(i) + 0.5) / double(n);
    Particle& p = b.get_particle(i);
    p = Particle(std::sin(7919 * u), 0.5 * std::sin(31 * u), std::cos(104729 * u), 0.5 * std::cos(37 * u),
                 std::sin(1299709 * u), P * (1 + 1e-3 * std::sin(53 * u)));
    p.mass = ZLV::electronmass;
    p.Q = -1;
    p.N = 1e4;
    p.set_id(static_cast<int>(i) + 1);
  }
  return b;
}

std::shared_ptr<SBend> bend(bool radiation) {
  auto b = std::make_shared<SBend>(10.0, 0.1, -5000.0, 0.0, 0.0, 0.0);
  if (radiation) {
    b->set_cfx_nsteps(20);
    b->add_collective_effect(std::make_shared<IncoherentSynchrotronRadiation>(false, false));
  }
  return b;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  ZLV::rng_set("mt19937");
  const std::size_t n = 100000;
  const Bunch6d electrons = make_electrons(n, 5000);
  const std::size_t counts[] = {1, 2};
  auto with = bend(true), without = bend(false);
  const std::shared_ptr<CollectiveEffect> effect = with->get_collective_effects()[0];
  double t_with[2], t_without[2], t_force[2], t_ref[2];
  std::vector<double> ref(n, 1.0);
  for (int k = 0; k < 2; ++k) {
    ZLV::number_of_threads = counts[k];
    t_with[k] = best_track(*with, electrons);
    t_without[k] = best_track(*without, electrons);
    MatrixNd F;
    t_force[k] = best_seconds_per_call(1, [&] { effect->compute_force(F, electrons, 5000, 500, ParticleSelector()); });
    t_ref[k] = best_seconds_per_call(3, [&] { zlv_bench::reference_loop(ref); });
  }
  std::printf("Mean synchrotron radiation in a 10 m sector bend, %zu electrons of 5 GeV/c, 20 kicks "
              "(ms, best of 5)\n", n);
  std::printf("%-28s %9s %9s %9s\n", "", "1 thread", "2 threads", "T1/T2");
  auto row = [](char const* name, double const* t) {
    std::printf("%-28s %9.1f %9.1f %9.2f\n", name, 1e3 * t[0], 1e3 * t[1], t[0] / t[1]);
  };
  row("bend with radiation", t_with);
  row("bend without radiation", t_without);
  row("radiation force alone", t_force);
  row("reference loop", t_ref);

  // The same forces, bit for bit, whatever the thread count.
  MatrixNd F[3];
  const std::size_t threads[] = {1, 2, 8};
  for (int k = 0; k < 3; ++k) {
    ZLV::number_of_threads = threads[k];
    effect->compute_force(F[k], electrons, 5000, 500, ParticleSelector());
  }
  const bool same = std::memcmp(F[0].data(), F[1].data(), 3 * n * sizeof(double)) == 0 &&
                    std::memcmp(F[0].data(), F[2].data(), 3 * n * sizeof(double)) == 0;
  std::printf("forces at 1, 2 and 8 threads bit-identical: %s\n", same ? "yes" : "NO");
  return 0;
}
