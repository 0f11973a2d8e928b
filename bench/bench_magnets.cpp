// Nanoseconds per particle per element through the analytic magnets
// (Quadrupole thick, SBend with pole faces) by track_beam, beside the exact
// drift Bunch6d::drift of the same bunch, on 1 thread and on 8 (or the most
// the machine has), with the parallel efficiency t1/(n tn) of each and of a
// reference compute loop (a few square roots per item through the same
// parallel loop, no memory traffic to speak of).
//
// First, the per-particle maps alone: nanoseconds per particle per entry of
// the map a lattice's stretch applies (Element::map_particle between
// begin_particle_map and end_particle_map), 10^4 particles on one thread,
// for the entries of real rings: a DIPEDGE face without and with a fringe
// integral, a thin multipole, a sliced bend's thin dipole, a thick
// combined-function bend (K1, K2), thick kickers and octupoles with and
// without strength, and a marker (zero-length drift) for the cost of the
// call itself.  `bench_magnets --maps` prints this table alone.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "beam/beam.hpp"
#include "elements/drift.hpp"
#include "magnets/corrector.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

constexpr double P_ref = 1000;  // MeV/c

Bunch6d bunch(std::size_t n) {
  Bunch6d b(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = b.get_particle(i);
    const double u = static_cast<double>(i % 1000) / 1000 - 0.5, v = static_cast<double>(i % 997) / 997 - 0.5;
    p = Particle(2 * u, 0.5 * v, -1.5 * v, 0.3 * u, 0, P_ref * (1 + 0.01 * u * v));
    p.mass = ZLV::protonmass;
    p.Q = 1;
    p.N = 1;
  }
  return b;
}

// Seconds of one call.
double seconds(std::function<void()> const& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ns per particle per entry of the map of e, the best of a few runs of
// `passes` entries over a fresh copy of b on one thread.
double map_ns(Element& e, Bunch6d const& b, int passes) {
  double best = 1e300;
  for (int run = 0; run < 7; ++run) {
    Beam beam(b);
    Bunch6d& bunch = beam[0];
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < passes; ++k) {
      e.begin_particle_map(beam, false);
      for (std::size_t i = 0; i < bunch.size(); ++i) {
        Particle& p = bunch.get_particle(i);
        if (p.is_valid()) e.map_particle(p, false, 0);
      }
      e.end_particle_map(beam, false);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best * 1e9 / (static_cast<double>(b.size()) * passes);
}

void map_table() {
  const std::size_t n = 10000;
  const std::size_t threads = ZLV::number_of_threads;
  ZLV::number_of_threads = 1;
  const Bunch6d b = bunch(n);
  // A booster's entries (curvature 0.121/m, faces of -0.098 rad) and a
  // combined-function synchrotron's (2.2 m bends of 2 pi/200 with
  // K1 = +-0.057/m^2).
  SBend face(0, 0, P_ref, -0.0982, 0, 0);
  face.set_K0(0.121);
  SBend face_fringe = face;
  face_fringe.set_hgap(0.03);
  face_fringe.set_fint(0.6);
  face_fringe.set_fintx(0);  // as a DIPEDGE row makes it: the entrance face alone
  Multipole thin_multipole(0.0, P_ref, {{0, 0}, {0.05, 0}, {0.3, 0}});
  SBend thin_dipole(0, 0.0245, P_ref);
  thin_dipole.set_K1L(0.001);
  thin_dipole.set_K2L(0.01);
  thin_dipole.set_h(0.121);
  SBend thick(2.1976, 2 * ZLV::pi / 200, P_ref, 0, 0, 0.0570527);
  thick.set_K2(0.03);
  SBend thick_faces = thick;
  thick_faces.set_E1(0.02);
  thick_faces.set_E2(0.03);
  thick_faces.set_hgap(0.03);
  thick_faces.set_fint(0.5);
  Corrector kicker(0.54, P_ref, 0.0, 0.0), kicker_on(0.54, P_ref, 0.1, -0.05);
  Multipole octupole(0.22, P_ref, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}),
      octupole_on(0.22, P_ref, {{0, 0}, {0, 0}, {0, 0}, {5, 0}});
  Drift marker(0.0);
  struct Row {
    char const* name;
    Element* e;
    int passes;
  } const rows[] = {
      {"marker (zero-length drift)", &marker, 20},
      {"DIPEDGE face", &face, 20},
      {"DIPEDGE face, fringe", &face_fringe, 20},
      {"thin Multipole (K1L, K2L)", &thin_multipole, 20},
      {"thin dipole (K1L, K2L, h)", &thin_dipole, 20},
      {"thick bend K1, K2", &thick, 1},
      {"thick bend K1, K2, faces", &thick_faces, 1},
      {"kicker 0.54 m, off", &kicker, 5},
      {"kicker 0.54 m, on", &kicker_on, 5},
      {"octupole 0.22 m, off", &octupole, 5},
      {"octupole 0.22 m, on", &octupole_on, 5},
  };
  std::printf("per-particle maps: %zu particles, 1 thread, ns per particle per entry\n", n);
  for (Row const& r : rows) std::printf("%-30s %10.2f ns\n", r.name, map_ns(*r.e, b, r.passes));
  ZLV::number_of_threads = threads;
}

}  // namespace

int main(int argc, char** argv) {
  map_table();
  if (argc > 1 && std::string(argv[1]) == "--maps") return 0;
  const std::size_t n = 1000000;
  const std::size_t most = std::min<std::size_t>(8, ZLV::max_number_of_threads);
  const int repeats = 7;
  std::printf("bench_magnets: %zu particles, threads 1 and %zu (machine: %zu)\n", n, most, ZLV::max_number_of_threads);

  Quadrupole quad(0.5, P_ref, 2.0);         // K L^2 = 0.5: the series of the terms
  Quadrupole quad_strong(1.0, P_ref, 2.0);  // K L^2 = 2: cos, sin, exp
  SBend bend(1.0, 0.2, P_ref, 0.05, 0.08);
  bend.set_hgap(0.02);
  bend.set_fint(0.5);
  std::vector<double> work(n, 1.0);

  struct Row {
    char const* name;
    double ns[2];
  };
  std::vector<Row> rows = {{"Bunch6d::drift", {}},
                           {"Quadrupole (thick, K L^2 0.5)", {}},
                           {"Quadrupole (thick, K L^2 2)", {}},
                           {"SBend (pole faces, fringe)", {}},
                           {"reference compute loop", {}}};
  const std::size_t counts[2] = {1, most};
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    Beam beam(bunch(n));
    std::vector<std::function<void()>> runs = {
        [&] { beam[0].drift(0.5); },
        [&] { quad.track_beam(beam, false); },
        [&] { quad_strong.track_beam(beam, false); },
        [&] { bend.track_beam(beam, false); },
        [&] {
          ZLV::parallel_for(n, [&](std::size_t, std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
              double x = work[i];
              for (int k = 0; k < 8; ++k) x = std::sqrt(x + 1.0);
              work[i] = x;
            }
          });
        }};
    // The runs take turns, so that a change of the machine's load reaches
    // all of them alike; the best of the repetitions counts.
    for (Row& r : rows) r.ns[c] = 1e300;
    for (int rep = 0; rep < repeats; ++rep)
      for (std::size_t k = 0; k < runs.size(); ++k)
        rows[k].ns[c] = std::min(rows[k].ns[c], seconds(runs[k]) * 1e9 / static_cast<double>(n));
  }
  std::printf("%-30s %12s %12s %10s %14s\n", "", "1 thread", "threads", "efficiency", "vs drift (n)");
  for (Row const& r : rows) {
    const double eff = r.ns[0] / (static_cast<double>(most) * r.ns[1]);
    std::printf("%-30s %9.2f ns %9.2f ns %10.2f %13.2fx\n", r.name, r.ns[0], r.ns[1], eff, r.ns[1] / rows[0].ns[1]);
  }
  std::printf("targets at %zu threads: quadrupole within 1.5x and bend within 2x of the drift\n", most);
  return 0;
}
