// The gridded RF elements (pillbox cavity, standing- and travelling-wave
// structures), at 1 and 8 threads:
//   - ns per field evaluation (get_field at random points inside), beside a
//     bare tricubic interpolation of a mesh of the pillbox's cells;
//   - ns per particle per step tracking 1e5 electrons through a pillbox;
//   - the grid build per cell, and the memory each grid keeps per cell;
//   - parallel efficiency T(1)/(8 T(8)) of each, beside that of the
//     reference compute loop of bench_parallel_for.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "rf/pillbox_cavity.hpp"
#include "rf/sw_structure.hpp"
#include "rf/tw_structure.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the smallest of the rounds, since other load on the machine can only lengthen a call. f
// runs once per round, so anything it changes carries into the next, and whatever it sets up
// inside itself is timed too. With zero rounds the result is the starting 1e300.
template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The reference compute loop of bench_parallel_for.
void compute(std::vector<double>& v) {
  ZLV::parallel_for(v.size(), [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double x = v[i];
      // Each multiply-add needs the result of the one before, so the 40 per item cannot overlap.
      // Repeated calls reuse v without harm: x tends to the fixed point 1e-7 / 1e-6 = 0.1 and
      // neither overflows nor decays to zero.
      for (int j = 0; j < 20; ++j) x = (x * 0.999999 + 1e-7) * 0.999999 + 1e-7;
      v[i] = x;
    }
  });
}

struct Points {
  std::vector<double> x, y, z;
};

// n points inside radius R (mm) and length D (mm).
Points points(std::size_t n, double R, double D) {
  // The fixed seed makes each call draw from the same random sequence, so runs and thread counts
  // are compared on the same points.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1), w(0, 1);
  Points p;
  while (p.x.size() < n) {
    const double x = u(rng), y = u(rng);
    // Rejects the corners of the square and a thin rim: accepted points stay below sqrt(0.98),
    // about 0.99 of R, clear of the wall.
    if (x * x + y * y >= 0.98) continue;
    p.x.push_back(R * x);
    p.y.push_back(R * y);
    p.z.push_back(D * w(rng));
  }
  return p;
}

// Sum of Ez over the points, evaluated in parallel: ns per evaluation.
template <class Eval>
double ns_per_evaluation(Points const& p, Eval&& eval) {
  const std::size_t n = p.x.size();
  // One slot per part, sized from the thread setting in force now, so number_of_threads must be
  // set before this function is called.
  std::vector<double> sums(ZLV::threads_for_call(), 0.0);
  const double s = best_seconds(3, [&] {
    ZLV::parallel_for(n, [&](std::size_t part, std::size_t b, std::size_t e) {
      // Adding into a local and storing once per part keeps threads from writing to neighbouring
      // slots of sums at every point, which would slow the parallel run.
      double acc = 0;
      for (std::size_t i = b; i < e; ++i) acc += eval(p.x[i], p.y[i], p.z[i]);
      sums[part] += acc;
    });
  });
  return s * 1e9 / static_cast<double>(n);
}

// Every component is used, so that no part of an evaluation is optimised away.
double all_components(Element::Field const& f) {
  return f.first[0] + f.first[1] + f.first[2] + f.second[0] + f.second[1] + f.second[2];
}

void row(char const* name, double t1, double t8, char const* unit) {
  // The factor 8 is fixed, so t8 has to come from a run at 8 threads: 8 ns against 1.25 ns gives
  // 0.80. With fewer hardware threads than that, even an ideal loop stays well below 1.
  std::printf("  %-44s %9.2f %9.2f %s   efficiency %.2f\n", name, t1, t8, unit, t1 / (8 * t8));
}

}  // namespace

// Each section sets number_of_threads just before the work it times, index 0 for 1 thread and
// index 1 for 8, then prints the pair. The builds come first because the later queries and the
// tracking use the objects built in the second pass.
int main() {
  const double f = 1.3e9;
  const std::size_t thread_counts[2] = {1, 8};
  std::printf("gridded RF elements, %zu hardware threads\n", ZLV::max_number_of_threads);
  std::printf("  %-44s %9s %9s\n", "", "1 thread", "8 threads");

  {
    std::vector<double> v(1000000, 1.0);
    double t[2];
    for (int j = 0; j < 2; ++j) {
      ZLV::number_of_threads = thread_counts[j];
      t[j] = best_seconds(5, [&] { compute(v); }) * 1e9 / static_cast<double>(v.size());
    }
    row("reference compute loop (ns per item)", t[0], t[1], "ns");
  }

  // Grid builds: a fresh key per build (the amplitude), 0.2 of a cell.
  const double N = 0.2;
  double build[2];
  std::vector<std::unique_ptr<Pillbox_Cavity>> cavities;
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    const auto t0 = Clock::now();
    cavities.push_back(std::make_unique<Pillbox_Cavity>(MatrixNd{{1e7 + j}}, f, 0.1, N));
    // Dividing by the fraction of a cell scales the time to a whole one: 0.5 s for 0.2 of a cell
    // is reported as 2.5 s.
    build[j] = std::chrono::duration<double>(Clock::now() - t0).count() / N;
  }
  row("pillbox 1x1 grid build per cell (s)", build[0], build[1], "s");
  double sw_build[2], tw_build[2];
  std::vector<std::unique_ptr<SW_Structure>> sws;
  std::vector<std::unique_ptr<TW_Structure>> tws;
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    auto t0 = Clock::now();
    // As with the pillbox, adding j to the first amplitude gives the second pass a different key.
    // The time is per cell in milliseconds: 0.06 s for 20 cells gives 3 ms.
    sws.push_back(std::make_unique<SW_Structure>(std::vector<double>{1e7 + j, 2e6, 1e6}, 3e9, 0.05, 20));
    sw_build[j] = std::chrono::duration<double>(Clock::now() - t0).count() / 20 * 1e3;
    t0 = Clock::now();
    tws.push_back(std::make_unique<TW_Structure>(std::vector<double>{1e7 + j, 2e6, 1e6}, 0, 3e9, ZLV::two_pi / 3, 20));
    tw_build[j] = std::chrono::duration<double>(Clock::now() - t0).count() / 20 * 1e3;
  }
  row("SW 3 harmonics grid build per cell (ms)", sw_build[0], sw_build[1], "ms");
  row("TW 3 harmonics grid build per cell (ms)", tw_build[0], tw_build[1], "ms");

  // The reference stays valid because nothing is added to the vector after this.
  Pillbox_Cavity& cavity = *cavities.back();
  cavity.set_t0(0);
  // The getters' values are scaled by 1000 to the millimetres that points and get_field work in.
  const double R = cavity.get_radius() * 1000, D = cavity.get_length() * 1000;
  const Points p = points(1000000, R, D);

  // The bare tricubic interpolation of the same cells at the same positions.
  Pillbox_Cavity::Grid const& grid = *cavity.get_grid();
  const double nz = static_cast<double>(grid.size3());
  double t[2];
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    t[j] = ns_per_evaluation(p, [&](double x, double y, double z) {
      // Converts millimetres to node indices: x from -R to R covers 0 to 202 with the axis at 101,
      // so x = R/2 falls at 151.5, and z from 0 to D covers 0 to nz - 1. The 101 must agree with
      // the grid's 203 transverse nodes.
      const Pillbox_Cavity::Node n = grid((R + x) * 101 / R, (R + y) * 101 / R, (nz - 1) * z / D);
      return n[0] + n[1] + n[2] + n[3] + n[4];
    });
  }
  row("bare tricubic of the pillbox cells (ns)", t[0], t[1], "ns");
  // Saved here because t is overwritten by the next measurement.
  const double bare1 = t[0];
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    t[j] = ns_per_evaluation(p, [&](double x, double y, double z) { return all_components(cavity.get_field(x, y, z, 0.3)); });
  }
  row("Pillbox_Cavity::get_field (ns)", t[0], t[1], "ns");
  std::printf("  pillbox evaluation / bare tricubic, 1 thread: %.2f\n", t[0] / bare1);
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    t[j] = ns_per_evaluation(p, [&](double x, double y, double z) { 
      const auto c = cavity.get_field_complex(x, y, z, 0.3);
      double s = 0;
      // Adds all twelve real numbers, the real and imaginary parts of three components of two
      // fields, so none can be dropped as unused.
      for (int i = 0; i < 3; ++i) s += c.first[i].real() + c.first[i].imag() + c.second[i].real() + c.second[i].imag();
      return s;
    });
  }
  row("Pillbox_Cavity::get_field_complex (ns)", t[0], t[1], "ns");

  SW_Structure& sw = *sws.back();
  TW_Structure& tw = *tws.back();
  sw.set_t0(0);
  tw.set_t0(0);
  // The extra 0.99 multiplies the margin already in points, so the outermost radius is about 0.98
  // of the structure's.
  const Points q = points(1000000, sw.get_radius() * 1000 * 0.99, sw.get_length() * 1000);
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    t[j] = ns_per_evaluation(q, [&](double x, double y, double z) { return all_components(sw.get_field(x, y, z, 0.3)); });
  }
  row("SW_Structure::get_field (ns)", t[0], t[1], "ns");
  const Points w = points(1000000, tw.get_radius() * 1000 * 0.99, tw.get_length() * 1000);
  for (int j = 0; j < 2; ++j) {
    ZLV::number_of_threads = thread_counts[j];
    t[j] = ns_per_evaluation(w, [&](double x, double y, double z) { return all_components(tw.get_field(x, y, z, 0.3)); });
  }
  row("TW_Structure::get_field (ns)", t[0], t[1], "ns");

  // Tracking 1e5 electrons through the pillbox, 20 rk2 steps.
  {
    const std::size_t n = 100000;
    Bunch6d bunch(n);
    std::mt19937_64 rng(11);
    std::normal_distribution<double> g(0, 1);
    for (std::size_t i = 0; i < n; ++i) {
      Particle& e = bunch.get_particle(i);
      e = Particle(2 * g(rng), 0.5 * g(rng), 2 * g(rng), 0.5 * g(rng), 3 * g(rng), 50 + g(rng));
      e.mass = ZLV::electronmass;
      e.Q = -1;
      e.N = 1;
    }
    // Must equal the 20 in the divisor below: 1e5 particles times 20 steps is 2e6 particle-steps,
    // so a 10 ms pass gives 5 ns.
    cavity.set_nsteps(20);
    for (int j = 0; j < 2; ++j) {
      ZLV::number_of_threads = thread_counts[j];
      t[j] = best_seconds(2, [&] {
               // A new Beam per round starts every pass from the same bunch; its construction
               // falls inside the timed call.
               Beam beam(bunch);
               cavity.track_beam(beam, false);
             }) *
             1e9 / (static_cast<double>(n) * 20);
    }
    row("tracking 1e5 electrons, pillbox (ns/particle/step)", t[0], t[1], "ns");
  }

  const double MB = 1024.0 * 1024.0;
  // These sizes are computed from node counts written out here, not measured, so they must follow
  // a change of grid. The pillbox has 203 x 203 x 101 = 4162109 nodes, the structures a single 101
  // x 101 plane.
  std::printf("  memory per cell: pillbox %.1f MB (203 x 203 x 101 nodes of %zu bytes), SW %.3f MB (%zu bytes/node), "
              "TW %.3f MB (%zu bytes/node)\n",
              203.0 * 203 * 101 * sizeof(Pillbox_Cavity::Node) / MB, sizeof(Pillbox_Cavity::Node),
              101.0 * 101 * sizeof(SW_Structure::Node) / MB, sizeof(SW_Structure::Node),
              101.0 * 101 * sizeof(TW_Structure::Node) / MB, sizeof(TW_Structure::Node));
  // Read while the vectors above still hold every cavity and structure built in both passes.
  std::printf("  grids in the tables: pillbox %zu, SW %zu, TW %zu\n", Pillbox_Cavity::field_table.size(),
              SW_Structure::field_table.size(), TW_Structure::field_table.size());
  return 0;
}
