// The cost of the lattice tracking loop.
//
// A FODO cell (drift 1 m, quadrupole 0.3 m, drift 1 m, quadrupole 0.3 m)
// repeated, tracked at 10^4, 10^5 and 10^6 particles on 1 and 8 threads, in
// ns per particle per element:
//   (a) the lattice with table recording off (set_tt_nsteps(0)),
//   (b) the lattice with the default recording (statistics after every entry),
//   (c) the same elements' track_beam called in a plain loop,
//   (d) one exact drift pass (Bunch6d::drift) of the same bunch.
// The loop's own cost per element is (a) - (c); the target keeps it within
// two drift passes, (a) - (c) <= 2 (d).
//
// Loop overhead: 10^4 zero-length drifts on 10 particles, recording off, in
// us per element, and the same with an element whose track_beam returns at
// once (the loop's own cost; target below 1 us per element).
//
// The drifts integrate with the exact ("analytic") push, so that (c) is not
// dominated by an ODE driver.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "elements/drift.hpp"
#include "magnets/quadrupole.hpp"
#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"

namespace {

constexpr double P_ref = 1000;  // MeV/c

Bunch6d bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 777) / 777 - 0.5;
    p = Particle(2 * u, 0.2 * v, 1.5 * v, -0.2 * u, 0, P_ref * (1 + 0.001 * u));
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1;
  }
  return b;
}

// An element that does nothing at all: the loop's own cost.
class Instant : public Element {
 public:
  TransportTable track_beam(Beam&, bool) override { return TransportTable(); }
  void accept_(Visitor& v) override { v.visit(this); }
  void accept_(ConstVisitor& v) const override { v.visit(this); }
  std::shared_ptr<Element> clone() const override { return std::make_shared<Instant>(); }
};

// The best of a few runs of one pass, in seconds.
double best_seconds(std::function<void(Beam&)> const& pass, Bunch6d const& b, int runs) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    Beam beam(b);
    const auto t0 = std::chrono::steady_clock::now();
    pass(beam);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::shared_ptr<Lattice> fodo(int cells) {
  auto line = std::make_shared<Lattice>();
  for (int c = 0; c < cells; ++c) {
    for (double K1 : {1.2, -1.2}) {
      auto d = std::make_shared<Drift>(1.0);
      d->set_odeint_algorithm("analytic");
      line->append_ref(d);
      line->append_ref(std::make_shared<Quadrupole>(0.3, P_ref, K1));
    }
  }
  return line;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  struct Size {
    std::size_t n;
    int cells;
  } const sizes[] = {{10000, 100}, {100000, 100}, {1000000, 5}};
  const std::size_t threads[] = {1, 8};

  std::printf("FODO cells (drift, quadrupole, drift, quadrupole); ns per particle per element\n");
  std::printf("%9s %6s %4s %10s %10s %10s %10s %10s\n", "particles", "cells", "thr", "(a) tt=0", "(b) rows",
              "(c) plain", "(d) drift", "(a-c)/d");
  double worst = 0;
  for (Size const& s : sizes) {
    const Bunch6d b = bunch(s.n);
    auto line = fodo(s.cells);
    auto recording = fodo(s.cells);
    line->set_tt_nsteps(0);
    const double per = 1e9 / (static_cast<double>(s.n) * static_cast<double>(line->size()));
    const int runs = s.n >= 1000000 ? 2 : 3;
    for (std::size_t t : threads) {
      ZLV::number_of_threads = t;
      const double a = best_seconds([&](Beam& beam) { beam = line->track(beam); }, b, runs) * per;
      const double rows = best_seconds([&](Beam& beam) { beam = recording->track(beam); }, b, runs) * per;
      const double c = best_seconds(
                           [&](Beam& beam) {
                             for (auto const& entry : line->get_entries()) entry.element->track_beam(beam, false);
                           },
                           b, runs) *
                       per;
      const double d = best_seconds([&](Beam& beam) { beam[0].drift(1.0); }, b, runs) * 1e9 /
                       static_cast<double>(s.n);
      const double ratio = (a - c) / d;
      worst = std::max(worst, ratio);
      std::printf("%9zu %6d %4zu %10.2f %10.2f %10.2f %10.2f %10.3f\n", s.n, s.cells, t, a, rows, c, d, ratio);
    }
  }

  // Loop overhead on 10 particles.
  const Bunch6d small = bunch(10);
  auto drifts = std::make_shared<Lattice>();
  auto instants = std::make_shared<Lattice>();
  for (int i = 0; i < 10000; ++i) {
    drifts->append_ref(std::make_shared<Drift>(0.0));
    instants->append_ref(std::make_shared<Instant>());
  }
  drifts->set_tt_nsteps(0);
  instants->set_tt_nsteps(0);
  std::printf("\nloop overhead, 10^4 entries, 10 particles, recording off: us per element\n");
  std::printf("%4s %14s %14s\n", "thr", "zero drifts", "loop alone");
  double worst_loop = 0;
  for (std::size_t t : threads) {
    ZLV::number_of_threads = t;
    const double us_drift = best_seconds([&](Beam& beam) { beam = drifts->track(beam); }, small, 5) * 1e6 / 1e4;
    const double us_loop = best_seconds([&](Beam& beam) { beam = instants->track(beam); }, small, 5) * 1e6 / 1e4;
    worst_loop = std::max(worst_loop, us_loop);
    std::printf("%4zu %14.3f %14.3f\n", t, us_drift, us_loop);
  }
  std::printf("\nworst (a-c)/d = %.3f (target <= 2); loop's own cost %.3f us per element (target < 1)\n", worst,
              worst_loop);
  return 0;
}
