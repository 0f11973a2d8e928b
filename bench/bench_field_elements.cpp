// Nanoseconds per field evaluation of the field elements through the
// many-point query Element::get_field(VectorNd x, y, z, t) on 1 thread and
// on 8 (or the most the machine has), with the parallel efficiency
// t1/(n tn) of each beside that of the reference compute loop of
// bench_parallel_for (a branch-free recurrence per item through the same
// parallel loop).  The allocations per single-point get_field call are
// counted by the global operator new of this program: the target is none.
//
// One row per element: a name, the element, the box the points fill
// (|x|, |y| <= r mm, z_min <= z <= z_max mm, t0 <= t <= t1 mm/c) and the
// points per query.  10^5 points for the cheap fields: the result matrices
// (2 x 2.4 MB) are reused by the allocator from call to call, so page
// faults of fresh memory do not swamp them.  Fewer for the expensive
// toroidal functions, enough for milliseconds per query.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>

#include "diagnostics/aperture_1d.hpp"
#include "rf/broadband_dielectric_structure.hpp"
#include "magnets/toroidal_harmonics.hpp"
#include "magnets/undulator.hpp"
#include "numerics/vector_nd.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n > 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Box {
  double r, z_min, z_max, t0, t1;  // mm, mm, mm, mm/c, mm/c
};

struct Case {
  char const* name;
  std::function<std::shared_ptr<Element>()> make;
  Box box;
  std::size_t points;
};

// r(z) from 20 mm to 10 mm over 1 m, 11 nodes.
std::shared_ptr<Element> aperture() {
  Mesh1d profile(11);
  for (std::size_t i = 0; i < 11; ++i) profile(i) = (20.0 - static_cast<double>(i)) / 1000;
  return std::make_shared<Aperture_1d>(profile, 0.1);
}

// 3 slices of 20^3 nodes over 19 x 19 x 19 mm, times 0 .. 100 mm/c.
std::shared_ptr<Element> dielectric() {
  auto s = std::make_shared<BroadbandDielectricStructure>(-0.0095, -0.0095, 0.001, 0.001, 0.001, 0.019, 0, 100, 3);
  for (std::size_t n = 0; n < 3; ++n) {
    Mesh3d m[6];
    for (int c = 0; c < 6; ++c) {
      m[c] = Mesh3d(20, 20, 20);
      for (std::size_t i = 0; i < m[c].size(); ++i)
        m[c].data()[i] = std::sin(0.001 * static_cast<double>(i * (c + 1) + n));
    }
    s->set_field_n(n, m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  return s;
}

// 3 cm period, K = 1.5, 20 periods, horizontal focusing kx^2 = 0.2 ku^2.
std::shared_ptr<Element> undulator() {
  const double ku = 2 * M_PI / 0.03;
  return std::make_shared<Undulator>(0.03, 1.5, 20, 0.2 * ku * ku);
}

// Focal ring a = 100 mm; every coefficient of the four 4 x 4 matrices set,
// and M00.
std::shared_ptr<Element> toroidal() {
  auto t = std::make_shared<ToroidalHarmonics>(0.125, 0.075);
  MatrixNd M[4];
  for (int k = 0; k < 4; ++k) {
    M[k] = MatrixNd(4, 4);
    for (std::size_t n = 0; n < 4; ++n)
      for (std::size_t m = 0; m < 4; ++m) M[k](n, m) = std::sin(1.0 + static_cast<double>(k + 3 * n + 7 * m));
  }
  t->set_Mcc(M[0]), t->set_Mcs(M[1]), t->set_Msc(M[2]), t->set_Mss(M[3]);
  t->M00 = 10;
  return t;
}

const Case cases[] = {
    {"Aperture_1d (11 nodes)", aperture, {12, 0, 1000, 0, 0}, 100000},
    {"BroadbandDielectricStructure (3 x 20^3)", dielectric, {9, 0, 19, 0, 100}, 100000},
    {"Undulator (kx^2 = 0.2 ku^2)", undulator, {10, 0, 600, 0, 0}, 100000},
    {"ToroidalHarmonics (4 x 4 coefficients)", toroidal, {130, -40, 40, 0, 0}, 4000},
};

// About 40 dependent multiply-adds per item, branch-free (bench_parallel_for).
void compute(std::vector<double>& v) {
  ZLV::parallel_for(v.size(), [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      double x = v[i];
      for (int j = 0; j < 20; ++j) x = (x * 0.999999 + 1e-7) * 0.999999 + 1e-7;
      v[i] = x;
    }
  });
}

double seconds(std::function<void()> const& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Quasi-random points filling the box.
struct Points {
  VectorNd x, y, z, t;
  Points(std::size_t n, Box const& b) : x(n), y(n), z(n), t(n) {
    for (std::size_t i = 0; i < n; ++i) {
      const double k = static_cast<double>(i);
      auto frac = [](double v) { return v - std::floor(v); };
      x[i] = b.r * (2 * frac(k * 0.7548776662) - 1);
      y[i] = b.r * (2 * frac(k * 0.5698402910) - 1);
      z[i] = b.z_min + (b.z_max - b.z_min) * frac(k * 0.6180339887);
      t[i] = b.t0 + (b.t1 - b.t0) * frac(k * 0.4142135624);
    }
  }
};

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t most = std::min<std::size_t>(8, ZLV::max_number_of_threads);
  const int repeats = 15, calls = 5;
  std::printf("bench_field_elements: threads 1 and %zu (machine: %zu)\n", most, ZLV::max_number_of_threads);

  struct Row {
    std::string name;
    std::function<void()> run;
    std::size_t points;
    double ns[2];
    double allocs;  // per single-point evaluation
  };
  std::vector<std::shared_ptr<Element>> elements;
  std::vector<Points> points;
  std::vector<Row> rows;
  for (Case const& c : cases) {
    elements.push_back(c.make());
    points.emplace_back(c.points, c.box);
  }
  for (std::size_t k = 0; k < elements.size(); ++k) {
    Element const& e = *elements[k];
    Points const& p = points[k];
    const std::size_t probe = std::min<std::size_t>(p.x.size(), 2000);
    const long before = allocations.load();
    double sink = 0;
    for (std::size_t i = 0; i < probe; ++i) {
      const auto f = e.get_field(p.x[i], p.y[i], p.z[i], p.t[i]);
      sink += f.first[0] + f.second[0];
    }
    const double allocs = static_cast<double>(allocations.load() - before) / static_cast<double>(probe);
    if (sink == 12345.678) std::printf(" ");
    rows.push_back({cases[k].name, [&e, &p] { e.get_field(p.x, p.y, p.z, p.t); }, cases[k].points,
                    {1e300, 1e300}, allocs});
  }
  std::vector<double> work(100000, 1.0);
  rows.push_back({"reference compute loop", [&] { compute(work); }, work.size(), {1e300, 1e300}, 0});

  const std::size_t counts[2] = {1, most};
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    // The runs take turns, so that a change of the machine's load reaches
    // all of them alike; the best of the repetitions counts.
    for (int rep = 0; rep < repeats; ++rep)
      for (Row& r : rows)
        r.ns[c] = std::min(r.ns[c], seconds([&] {
                    for (int k = 0; k < calls; ++k) r.run();
                  }) * 1e9 / static_cast<double>(calls * r.points));
  }
  ZLV::number_of_threads = ZLV::max_number_of_threads;

  const Row& ref = rows.back();
  const double ref_eff = ref.ns[0] / (static_cast<double>(most) * ref.ns[1]);
  std::printf("%-44s %8s %12s %12s %10s %12s %14s\n", "", "points", "1 thread", "threads", "efficiency",
              "vs reference", "allocs/point");
  for (Row const& r : rows) {
    const double eff = r.ns[0] / (static_cast<double>(most) * r.ns[1]);
    std::printf("%-44s %8zu %9.2f ns %9.2f ns %10.2f %12.2f %14.2f\n", r.name.c_str(), r.points, r.ns[0], r.ns[1],
                eff, eff / ref_eff, r.allocs);
  }
  std::printf("target: no allocation per point, efficiency at least 0.9 of the reference's\n");
  return 0;
}
