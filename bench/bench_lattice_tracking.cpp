// The cost of the lattice tracking loop.
//
// 1. Two lines, protons at 1 GeV/c, tracked at 10^4, 10^5 and 10^6 particles
//    on 1 and 8 threads, in ns per particle per element:
//      FODO:   20 cells of (Drift 1 m, Quadrupole 0.3 m, Drift 1 m,
//              Quadrupole 0.3 m), 80 entries, plain drifts (default
//              integrator);
//      ring:   the bent line, 10 cells of (SBend 1 m with pole faces,
//              Drift 0.5 m, Quadrupole 0.3 m, Sextupole 0.2 m, Drift 0.5 m,
//              Quadrupole, Sextupole), 70 entries;
//    each three ways: the default lattice (a table row after every entry),
//    the same entry by entry (ZLV::lattice_stretches off), and table
//    recording off (set_tt_nsteps(0)).  Beside them the efficiency
//    E(8) = T(1) / (8 T(8)) of the default and of tt_nsteps = 0 and of the
//    machine's reference loop (reference_loop.hpp) over as many items, in the
//    same run.  Targets: the default within 1.3x of tt_nsteps = 0 at every
//    size and thread count; 8 threads never slower than 1.
// 2. Recording off, entry by entry and by stretches, with their E(8) beside
//    the reference's.  Target: by stretches E(8) >= 0.9 of the reference at
//    10^5 and 10^6.
// 3. A plain Drift element (default integrator) against one exact drift pass
//    of the bunch (Bunch6d::drift), ns per particle; target within 1.1x.
// 4. The loop's own cost: 10^4 zero-length drifts on 10 particles and the
//    same with an element whose track_beam returns at once, us per element.
// 5. The fixed cost of one Lattice::track(Bunch6d const&) of a lattice of
//    one zero-length Drift at 10^6 particles, 1 and 8 threads, default table
//    and tt_nsteps = 0, ns per particle, beside one parallel copy of the
//    bunch's records into fresh memory (malloc and a parallel memcpy) and the
//    copy constructor of Bunch6d; target <= 1.5x the parallel copy.  And the
//    peak memory of such a track beyond the held bunch, bytes per particle
//    (the records are 128 bytes; target at most one copy).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "elements/drift.hpp"
#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/sextupole.hpp"
#include "peak_memory.hpp"
#include "reference_loop.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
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

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<Lattice> fodo() {
  auto line = std::make_shared<Lattice>();
  for (int c = 0; c < 20; ++c)
    for (double K1 : {1.2, -1.2}) {
      line->append_ref(std::make_shared<Drift>(1.0));
      line->append_ref(std::make_shared<Quadrupole>(0.3, P_ref, K1));
    }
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
  return line;
}

using zlv_bench::reset_peak;
using zlv_bench::status_bytes;

}  // namespace

int main() {
  gsl_set_error_handler_off();
  ZLV::quiet = true;
  const std::size_t sizes[] = {10000, 100000, 1000000};
  const std::size_t thread_counts[] = {1, 8};
  struct Line {
    char const* name;
    std::shared_ptr<Lattice> lattice;
  } const lines[] = {{"FODO", fodo()}, {"ring", ring()}};

  // ------------------------------------------------------------ 1 and 2
  // [way][threads]: 0 default, 1 default entry by entry, 2 tt_nsteps = 0,
  // 3 tt_nsteps = 0 entry by entry.
  struct Way {
    int tt;
    bool stretches;
  } const ways[] = {{-1, true}, {-1, false}, {0, true}, {0, false}};
  struct Row {
    char const* line;
    std::size_t n;
    double t[4][2];
    double reference;
  };
  std::vector<Row> table;
  for (std::size_t n : sizes) {
    const Bunch6d b = bunch(n);
    const int runs = n >= 1000000 ? 2 : 3;
    for (Line const& line : lines) {
      Row row{line.name, n, {}, 0};
      for (auto& w : row.t) w[0] = w[1] = 1e300;
      const double per = 1e9 / (static_cast<double>(n) * static_cast<double>(line.lattice->size()));
      // Every way and the reference loop one after the other in every round,
      // the best of the rounds kept, so that a change of the machine's load
      // during the run falls on all of them alike.
      for (int run = 0; run < runs; ++run) {
        row.reference = std::max(row.reference, bench::reference_efficiency(n, 8));
        for (int w = 0; w < 4; ++w) {
          ZLV::lattice_stretches = ways[w].stretches;
          line.lattice->set_tt_nsteps(ways[w].tt);
          for (int k = 0; k < 2; ++k) {
            ZLV::number_of_threads = thread_counts[k];
            row.t[w][k] = std::min(
                row.t[w][k], best_seconds([&](Beam& beam) { beam = line.lattice->track(std::move(beam)); }, b, 1) * per);
          }
        }
      }
      table.push_back(row);
    }
  }
  ZLV::lattice_stretches = true;
  for (Line const& line : lines) line.lattice->set_tt_nsteps(-1);

  std::printf("1. ns per particle per element; default = a table row after every entry; E8 = T(1) / (8 T(8))\n");
  std::printf("%5s %9s | %9s %9s %9s | %9s %9s %9s | %6s %6s | %6s %6s %6s\n", "line", "particles", "dflt 1", "entry 1",
              "tt0 1", "dflt 8", "entry 8", "tt0 8", "d/t 1", "d/t 8", "E8 d", "E8 tt0", "ref");
  double worst_default = 0, worst_speedup = 1e300;
  for (Row const& r : table) {
    const double ratio1 = r.t[0][0] / r.t[2][0], ratio8 = r.t[0][1] / r.t[2][1];
    worst_default = std::max({worst_default, ratio1, ratio8});
    for (int w = 0; w < 3; ++w) worst_speedup = std::min(worst_speedup, r.t[w][0] / r.t[w][1]);
    std::printf("%5s %9zu | %9.2f %9.2f %9.2f | %9.2f %9.2f %9.2f | %6.2f %6.2f | %6.2f %6.2f %6.2f\n", r.line, r.n,
                r.t[0][0], r.t[1][0], r.t[2][0], r.t[0][1], r.t[1][1], r.t[2][1], ratio1, ratio8,
                r.t[0][0] / (8 * r.t[0][1]), r.t[2][0] / (8 * r.t[2][1]), r.reference);
  }

  std::printf("\n2. recording off (tt_nsteps = 0): entry by entry and by stretches, ns per particle per element\n");
  std::printf("%5s %9s | %10s %10s %6s | %10s %10s %6s | %6s %8s\n", "line", "particles", "elem 1 thr", "elem 8 thr",
              "E8", "strch 1", "strch 8", "E8", "ref E8", "strch/ref");
  double worst_ratio = 1e300;
  for (Row const& r : table) {
    const double e_elem = r.t[3][0] / (8 * r.t[3][1]), e_str = r.t[2][0] / (8 * r.t[2][1]);
    if (r.n >= 100000) worst_ratio = std::min(worst_ratio, e_str / r.reference);
    worst_speedup = std::min(worst_speedup, r.t[3][0] / r.t[3][1]);
    std::printf("%5s %9zu | %10.2f %10.2f %6.2f | %10.2f %10.2f %6.2f | %6.2f %8.2f\n", r.line, r.n, r.t[3][0],
                r.t[3][1], e_elem, r.t[2][0], r.t[2][1], e_str, r.reference, e_str / r.reference);
  }

  // ------------------------------------------------------------------ 3
  std::printf("\n3. plain Drift (default integrator) against Bunch6d::drift, ns per particle\n");
  std::printf("%9s %4s %10s %10s %7s\n", "particles", "thr", "Drift", "drift", "ratio");
  double worst_drift = 0;
  for (std::size_t n : sizes) {
    const Bunch6d b = bunch(n);
    Drift drift(1.0);
    const int runs = n >= 1000000 ? 5 : 9;
    for (std::size_t threads : thread_counts) {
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

  // ------------------------------------------------------------------ 4
  const Bunch6d small = bunch(10);
  auto drifts = std::make_shared<Lattice>();
  auto instants = std::make_shared<Lattice>();
  for (int i = 0; i < 10000; ++i) {
    drifts->append_ref(std::make_shared<Drift>(0.0));
    instants->append_ref(std::make_shared<Instant>());
  }
  drifts->set_tt_nsteps(0);
  instants->set_tt_nsteps(0);
  std::printf("\n4. loop overhead, 10^4 entries, 10 particles, recording off: us per element\n");
  std::printf("%4s %14s %14s\n", "thr", "zero drifts", "loop alone");
  for (std::size_t threads : thread_counts) {
    ZLV::number_of_threads = threads;
    const double us_drift = best_seconds([&](Beam& beam) { beam = drifts->track(std::move(beam)); }, small, 5) * 1e6 / 1e4;
    const double us_loop = best_seconds([&](Beam& beam) { beam = instants->track(std::move(beam)); }, small, 5) * 1e6 / 1e4;
    std::printf("%4zu %14.3f %14.3f\n", threads, us_drift, us_loop);
  }

  // ------------------------------------------------------------------ 5
  std::printf("\n5. fixed cost of Lattice::track(Bunch6d) through one zero-length Drift, 10^6 particles, ns per "
              "particle\n");
  std::printf("%4s %12s %12s %12s %12s %8s %8s\n", "thr", "track dflt", "track tt0", "par copy", "Bunch6d(b)",
              "dflt/cp", "tt0/cp");
  double worst_fixed = 0;
  {
    const std::size_t n = 1000000;
    const Bunch6d held = bunch(n);
    auto one = std::make_shared<Lattice>();
    one->append_ref(std::make_shared<Drift>(0.0));
    for (std::size_t threads : thread_counts) {
      ZLV::number_of_threads = threads;
      double t_default = 1e300, t_off = 1e300, t_copy = 1e300, t_ctor = 1e300;
      for (int run = 0; run < 5; ++run) {
        one->set_tt_nsteps(-1);
        t_default = std::min(t_default, seconds([&] { Bunch6d out = one->track(held); }));
        one->set_tt_nsteps(0);
        t_off = std::min(t_off, seconds([&] { Bunch6d out = one->track(held); }));
        t_copy = std::min(t_copy, seconds([&] {
          void* to = std::malloc(n * sizeof(Particle));
          ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
            std::memcpy(static_cast<char*>(to) + begin * sizeof(Particle), &held.get_particle(begin),
                        (end - begin) * sizeof(Particle));
          });
          std::free(to);
        }));
        t_ctor = std::min(t_ctor, seconds([&] { Bunch6d copy(held); }));
      }
      const double s = 1e9 / static_cast<double>(n);
      worst_fixed = std::max(worst_fixed, t_default / t_copy);
      std::printf("%4zu %12.2f %12.2f %12.2f %12.2f %8.2f %8.2f\n", threads, t_default * s, t_off * s, t_copy * s,
                  t_ctor * s, t_default / t_copy, t_off / t_copy);
    }
    // Peak memory of one track beyond what the process holds before it.
    for (int tt : {-1, 0}) {
      one->set_tt_nsteps(tt);
      ZLV::number_of_threads = 8;
      const double before = status_bytes("VmRSS:");
      if (!reset_peak()) break;
      double kept = 0;
      {
        Bunch6d out = one->track(held);
        kept = status_bytes("VmRSS:") - before;
      }
      const double peak = status_bytes("VmHWM:") - before;
      std::printf("peak memory of a track (tt_nsteps %2d) beyond the held bunch: %.0f bytes per particle (the result "
                  "holds %.0f)\n",
                  tt, peak / static_cast<double>(n), kept / static_cast<double>(n));
    }
  }
  ZLV::number_of_threads = ZLV::max_number_of_threads;

  std::printf("\nworst default / tt_nsteps = 0: %.2f (target <= 1.3)\n", worst_default);
  std::printf("worst by-stretch E8 / reference E8 at 10^5 and 10^6, recording off: %.2f (target >= 0.9)\n", worst_ratio);
  std::printf("worst speed-up 1 -> 8 threads: %.2f (target >= 1)\n", worst_speedup);
  std::printf("worst Drift / exact drift: %.2f (target <= 1.1)\n", worst_drift);
  std::printf("worst fixed cost of a track / one parallel copy: %.2f (target <= 1.5)\n", worst_fixed);
  return 0;
}
