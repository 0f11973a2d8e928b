// Nanoseconds per particle per element for the thin magnets (a multipole of
// orders 0 to 3, a sextupole, a corrector) through track_beam, beside the
// exact drift Bunch6d::drift of the same bunch, at 10^6 particles on 1 thread
// and on all threads, with the parallel efficiency of each.  Then the thin
// entries of a sliced booster ring (a DIPEDGE face of 98 mrad without and
// with a fringe, a thin dipole) in a line of 100 of them tracked in one
// stretch, 10^4 particles on 1 thread: ns per particle per entry.
#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "lattice/lattice.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/sextupole.hpp"
#include "runtime/settings.hpp"

namespace {

Bunch6d bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 777) / 777 - 0.5;
    p = Particle(4 * u, 2 * v, 3 * v, -u, 0, 1000 * (1 + 0.01 * u));
    p.mass = 938.2720813;
    p.Q = 1;
    p.N = 1;
  }
  return b;
}

// The best of a few runs of one pass, in ns per particle.
double ns_per_particle(std::function<void(Beam&)> const& pass, Bunch6d const& b) {
  double best = 1e300;
  for (int run = 0; run < 5; ++run) {
    Beam beam(b);
    const auto t0 = std::chrono::steady_clock::now();
    pass(beam);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best * 1e9 / static_cast<double>(b.size());
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t n = 1000000;
  const Bunch6d b = bunch(n);
  Multipole multipole(0.0, 1000, {{1e-4, 0}, {0.5, 0.1}, {20, -3}, {300, 50}});
  Sextupole sextupole(0.0, 2e4);
  Corrector corrector(0.0, 1000, 0.3, -0.2);
  struct Pass {
    char const* name;
    std::function<void(Beam&)> run;
  } const passes[] = {
      {"Bunch6d::drift", [](Beam& beam) { beam[0].drift(1.0); }},
      {"thin Multipole (4 orders)", [&](Beam& beam) { multipole.track_beam(beam, false); }},
      {"thin Sextupole", [&](Beam& beam) { sextupole.track_beam(beam, false); }},
      {"thin Corrector", [&](Beam& beam) { corrector.track_beam(beam, false); }},
  };
  const std::size_t all = ZLV::max_number_of_threads;
  std::printf("%zu particles; 1 and %zu threads (the most the machine has)\n", n, all);
  std::printf("%-26s %12s %12s %11s\n", "pass", "ns (1 thr)", "ns (all)", "efficiency");
  for (auto const& p : passes) {
    ZLV::number_of_threads = 1;
    const double one = ns_per_particle(p.run, b);
    ZLV::number_of_threads = all;
    const double many = ns_per_particle(p.run, b);
    std::printf("%-26s %12.2f %12.2f %11.2f\n", p.name, one, many, one / (many * static_cast<double>(all)));
  }
  // A booster's slices: 570.8 MeV/c protons of some millimetres and tenths
  // of milliradians.
  const double P = 570.83015519;
  Bunch6d ring_bunch(10000);
  for (std::size_t i = 0; i < ring_bunch.size(); ++i) {
    Particle& p = ring_bunch.get_particle(i);
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 777) / 777 - 0.5;
    p = Particle(2 * u, 0.2 * v, 1.5 * v, -0.2 * u, 0, P * (1 + 2e-3 * u));
    p.mass = 938.2720813;
    p.Q = 1;
    p.N = 1;
  }
  auto face = [&](double hgap, double fint) {
    auto e = std::make_shared<SBend>(0, 0, P, -0.09817477043, 0, 0);
    e->set_K0(-0.1213760435);
    e->set_hgap(hgap);
    e->set_fint(fint);
    e->set_fintx(0);
    return e;
  };
  auto thin_dipole = std::make_shared<SBend>(0, -0.19634954, P);
  thin_dipole->set_h(-0.1213760434593397);
  const struct Entry {
    char const* name;
    std::shared_ptr<Element> element;
  } entries[] = {{"DIPEDGE face", face(0, 0)}, {"DIPEDGE face with fringe", face(0.035, 0.6)},
                 {"thin dipole", thin_dipole}};
  ZLV::number_of_threads = 1;
  std::printf("\n%zu particles through 100 entries in one stretch, 1 thread\n", ring_bunch.size());
  std::printf("%-26s %12s %12s %12s %12s\n", "entry", "ns (best)", "scalar", "AVX2", "AVX-512");
  for (Entry const& e : entries) {
    Lattice line;
    for (int k = 0; k < 100; ++k) line.append_ref(e.element);
    line.set_tt_nsteps(0);
    // Each vector unit the machine has (one it lacks runs the widest it has).
    std::printf("%-26s", e.name);
    for (FaceLanes form : {FaceLanes::best, FaceLanes::scalar, FaceLanes::avx2, FaceLanes::avx512}) {
      set_face_lanes(form);
      std::printf(" %12.2f",
                  ns_per_particle([&](Beam& beam) { beam = line.track(std::move(beam)); }, ring_bunch) / 100);
    }
    set_face_lanes(FaceLanes::best);
    std::printf("\n");
  }
  return 0;
}
