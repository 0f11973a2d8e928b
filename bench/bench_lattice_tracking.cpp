// The cost of the lattice tracking loop.
//
// 1. Two lines with table recording off (set_tt_nsteps(0)), protons at
//    1 GeV/c, tracked at 10^4, 10^5 and 10^6 particles on 1 and 8 threads,
//    entry by entry (ZLV::lattice_stretches off) and by stretches, in ns per
//    particle per element:
//      FODO:   20 cells of (Drift 1 m, Quadrupole 0.3 m, Drift 1 m,
//              Quadrupole 0.3 m), 80 entries, plain drifts (default
//              integrator);
//      ring:   10 cells of (SBend 1 m with pole faces, Drift 0.5 m,
//              Quadrupole 0.3 m, Sextupole 0.2 m, Drift 0.5 m, Quadrupole,
//              Sextupole), 70 entries.
//    Beside them the efficiency E(8) = T(1) / (8 T(8)) of each way and of
//    the machine's reference loop (reference_loop.hpp) over as many items,
//    in the same run.  Targets: by stretches E(8) >= 0.9 of the reference
//    at 10^5 and 10^6; 8 threads never slower than 1.
// 2. A plain Drift element (default integrator) against one exact drift pass
//    of the bunch (Bunch6d::drift), ns per particle; target within 1.1x.
// 3. The loop's own cost: 10^4 zero-length drifts on 10 particles and the
//    same with an element whose track_beam returns at once, us per element.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "elements/drift.hpp"
#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/sextupole.hpp"
#include "reference_loop.hpp"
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

std::shared_ptr<Lattice> fodo() {
  auto line = std::make_shared<Lattice>();
  for (int c = 0; c < 20; ++c)
    for (double K1 : {1.2, -1.2}) {
      line->append_ref(std::make_shared<Drift>(1.0));
      line->append_ref(std::make_shared<Quadrupole>(0.3, P_ref, K1));
    }
  line->set_tt_nsteps(0);
  return line;
}

std::shared_ptr<Lattice> ring() {
  auto line = std::make_shared<Lattice>();
  for (int c = 0; c < 10; ++c) {
    auto bend = std::make_shared<SBend>(1.0, 0.1, P_ref, 0.05, 0.05, 0.0);
    bend->set_hgap(0.02);
    bend->set_fint(0.5);
    line->append_ref(bend);
    line->append_ref(std::make_shared<Drift>(0.5));
    line->append_ref(std::make_shared<Quadrupole>(0.3, P_ref, 1.0));
    line->append_ref(std::make_shared<Sextupole>(0.2, P_ref, 20.0));
    line->append_ref(std::make_shared<Drift>(0.5));
    line->append_ref(std::make_shared<Quadrupole>(0.3, P_ref, -1.0));
    line->append_ref(std::make_shared<Sextupole>(0.2, P_ref, -20.0));
  }
  line->set_tt_nsteps(0);
  return line;
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t sizes[] = {10000, 100000, 1000000};
  struct Line {
    char const* name;
    std::shared_ptr<Lattice> lattice;
  } const lines[] = {{"FODO", fodo()}, {"ring", ring()}};

  std::printf("ns per particle per element; E8 = T(1) / (8 T(8))\n");
  std::printf("%5s %9s | %10s %10s %6s | %10s %10s %6s | %6s %8s\n", "line", "particles", "elem 1 thr", "elem 8 thr",
              "E8", "strch 1", "strch 8", "E8", "ref E8", "strch/ref");
  double worst_ratio = 1e300, worst_speedup = 1e300;
  for (std::size_t n : sizes) {
    const Bunch6d b = bunch(n);
    const int runs = 3;
    for (Line const& line : lines) {
      const double per = 1e9 / (static_cast<double>(n) * static_cast<double>(line.lattice->size()));
      double t[2][2] = {{1e300, 1e300}, {1e300, 1e300}};  // [stretches][threads 1, 8]
      double reference = 0;
      // The four ways and the reference loop one after the other in every
      // round, the best of the rounds kept, so that a change of the
      // machine's load during the run falls on all of them alike.
      for (int run = 0; run < runs; ++run) {
        reference = std::max(reference, bench::reference_efficiency(n, 8));
        for (int s = 0; s < 2; ++s) {
          ZLV::lattice_stretches = s == 1;
          for (int k = 0; k < 2; ++k) {
            ZLV::number_of_threads = k == 0 ? 1 : 8;
            t[s][k] = std::min(
                t[s][k], best_seconds([&](Beam& beam) { beam = line.lattice->track(std::move(beam)); }, b, 1) * per);
          }
        }
      }
      const double e_elem = t[0][0] / (8 * t[0][1]), e_str = t[1][0] / (8 * t[1][1]);
      if (n >= 100000) worst_ratio = std::min(worst_ratio, e_str / reference);
      worst_speedup = std::min({worst_speedup, t[0][0] / t[0][1], t[1][0] / t[1][1]});
      std::printf("%5s %9zu | %10.2f %10.2f %6.2f | %10.2f %10.2f %6.2f | %6.2f %8.2f\n", line.name, n, t[0][0],
                  t[0][1], e_elem, t[1][0], t[1][1], e_str, reference, e_str / reference);
    }
  }
  ZLV::lattice_stretches = true;

  std::printf("\nplain Drift (default integrator) against Bunch6d::drift, ns per particle\n");
  std::printf("%9s %4s %10s %10s %7s\n", "particles", "thr", "Drift", "drift", "ratio");
  double worst_drift = 0;
  for (std::size_t n : sizes) {
    const Bunch6d b = bunch(n);
    Drift drift(1.0);
    const int runs = n >= 1000000 ? 5 : 9;
    for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
      ZLV::number_of_threads = threads;
      double element = 1e300, exact = 1e300;  // the two in turns, the best of each
      for (int run = 0; run < runs; ++run) {
        element = std::min(element, best_seconds([&](Beam& beam) { drift.track_beam(beam, false); }, b, 1));
        exact = std::min(exact, best_seconds([&](Beam& beam) { beam[0].drift(1.0); }, b, 1));
      }
      element *= 1e9 / static_cast<double>(n);
      exact *= 1e9 / static_cast<double>(n);
      worst_drift = std::max(worst_drift, element / exact);
      std::printf("%9zu %4zu %10.2f %10.2f %7.2f\n", n, threads, element, exact, element / exact);
    }
  }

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
  for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
    ZLV::number_of_threads = threads;
    const double us_drift = best_seconds([&](Beam& beam) { beam = drifts->track(std::move(beam)); }, small, 5) * 1e6 / 1e4;
    const double us_loop = best_seconds([&](Beam& beam) { beam = instants->track(std::move(beam)); }, small, 5) * 1e6 / 1e4;
    std::printf("%4zu %14.3f %14.3f\n", threads, us_drift, us_loop);
  }
  ZLV::number_of_threads = ZLV::max_number_of_threads;

  std::printf("\nworst by-stretch E8 / reference E8 at 10^5 and 10^6: %.2f (target >= 0.9)\n", worst_ratio);
  std::printf("worst speed-up 1 -> 8 threads: %.2f (target >= 1)\n", worst_speedup);
  std::printf("worst Drift / exact drift: %.2f (target <= 1.1)\n", worst_drift);
  return 0;
}
