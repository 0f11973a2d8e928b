// The one-dimensional RF maps and the travelling-wave structure:
//   - ns per field evaluation (many-point query Element::get_field, 10^5
//     points off the axis) of RF_FieldMap_1d (linear), RF_FieldMap_1d_CINT,
//     TW_Field in map mode and in filling mode, on 1 thread and on 8 (or the
//     most the machine has), with the parallel efficiency t1/(n tn) beside
//     that of the reference compute loop of bench_parallel_for, and the
//     allocations per single-point evaluation (target: none);
//   - ns per particle per integration step tracking 10^5 electrons through a
//     TW_Field (map mode, rk2) on 1 and 8 threads;
//   - the build of a filling table (1 m, 30 cells, a 1 us pulse sampled every
//     ns), on 1 and 8 threads (only the row coefficients are parallel).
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

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "fieldmaps/rf_field_map_1d.hpp"
#include "fieldmaps/tw_field.hpp"
#include "numerics/vector_nd.hpp"
#include "runtime/constants.hpp"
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

constexpr double f_rf = 2.99792458e9;  // Hz, lambda = 100 mm
constexpr double psi = ZLV::two_pi / 3;
constexpr double cells = 30;

Mesh1d constant(double v) {
  Mesh1d m(1);
  m(0) = v;
  return m;
}

// A standing wave of 1.3 GHz over 1 m, 1001 nodes.
ComplexMesh1d standing_wave() {
  ComplexMesh1d m(1001);
  for (std::size_t i = 0; i < m.size1(); ++i) m(i) = fftwComplex<double>(2e7 * std::cos(0.0272 * static_cast<double>(i)));
  return m;
}

std::shared_ptr<TW_Field> tw_map() {
  return std::make_shared<TW_Field>(2e7, constant(1.2e4), constant(5e3), constant(0.02), f_rf, psi, cells);
}

// 1 us of flat power sampled every ns (300 mm/c); filling time 1 m / 0.02 c.
std::shared_ptr<TW_Field> tw_filling(double Q) {
  Mesh1d pulse(1000);
  pulse.fill(2e7);
  return std::make_shared<TW_Field>(pulse, 300.0, 0.0, constant(Q), constant(5e3), constant(0.02), f_rf, psi, cells);
}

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

struct Points {
  VectorNd x, y, z, t;
  Points(std::size_t n, double r, double length, double t1) : x(n), y(n), z(n), t(n) {
    for (std::size_t i = 0; i < n; ++i) {
      const double k = static_cast<double>(i);
      auto frac = [](double v) { return v - std::floor(v); };
      x[i] = r * (2 * frac(k * 0.7548776662) - 1);
      y[i] = r * (2 * frac(k * 0.5698402910) - 1);
      z[i] = length * frac(k * 0.6180339887);
      t[i] = t1 * frac(k * 0.4142135624);
    }
  }
};

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t most = std::min<std::size_t>(8, ZLV::max_number_of_threads);
  const std::size_t counts[2] = {1, most};
  std::printf("bench_rf_maps_1d: threads 1 and %zu (machine: %zu)\n", most, ZLV::max_number_of_threads);

  // ------------------------------------------------ filling-table build
  double build[2];
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    build[c] = seconds([&] { tw_filling(1.2e4 + c); });  // a new key each time
  }

  // ------------------------------------------------ field evaluation
  auto linear = std::make_shared<RF_FieldMap_1d_LINT>(standing_wave(), 0.001, -1, 1.3e9, 1);
  auto cubic = std::make_shared<RF_FieldMap_1d_CINT>(standing_wave(), 0.001, -1, 1.3e9, 1);
  auto map = tw_map();
  auto filling = tw_filling(1.2e4);
  for (auto e : std::vector<std::shared_ptr<RF_Field>>{linear, cubic, map, filling}) e->set_t0(0);
  struct Row {
    std::string name;
    Element const* element;
    double ns[2] = {1e300, 1e300};
    double allocs = 0;
  };
  std::vector<Row> rows = {{"RF_FieldMap_1d (linear, 1001 nodes)", linear.get()},
                           {"RF_FieldMap_1d_CINT (1001 nodes)", cubic.get()},
                           {"TW_Field, map mode (3000 nodes)", map.get()},
                           {"TW_Field, filling mode", filling.get()}};
  const Points p(100000, 8, 1000, 1.2e5);
  for (Row& r : rows) {
    const long before = allocations.load();
    double sink = 0;
    for (std::size_t i = 0; i < 2000; ++i) sink += r.element->get_field(p.x[i], p.y[i], p.z[i], p.t[i]).first[2];
    r.allocs = static_cast<double>(allocations.load() - before) / 2000;
    if (sink == 12345.678) std::printf(" ");
  }
  std::vector<double> work(100000, 1.0);
  double ref[2] = {1e300, 1e300};
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    for (int rep = 0; rep < 10; ++rep) {
      for (Row& r : rows)
        r.ns[c] = std::min(r.ns[c], seconds([&] {
                    for (int k = 0; k < 3; ++k) r.element->get_field(p.x, p.y, p.z, p.t);
                  }) * 1e9 / (3.0 * 100000));
      ref[c] = std::min(ref[c], seconds([&] {
                 for (int k = 0; k < 3; ++k) compute(work);
               }) * 1e9 / (3.0 * 100000));
    }
  }
  const double ref_eff = ref[0] / (static_cast<double>(most) * ref[1]);
  std::printf("%-40s %12s %12s %10s %12s %14s\n", "field evaluation", "1 thread", "threads", "efficiency",
              "vs reference", "allocs/point");
  for (Row const& r : rows) {
    const double eff = r.ns[0] / (static_cast<double>(most) * r.ns[1]);
    std::printf("%-40s %9.2f ns %9.2f ns %10.2f %12.2f %14.2f\n", r.name.c_str(), r.ns[0], r.ns[1], eff,
                eff / ref_eff, r.allocs);
  }
  std::printf("%-40s %9.2f ns %9.2f ns %10.2f\n", "reference compute loop", ref[0], ref[1], ref_eff);

  // ------------------------------------------------ tracking
  const std::size_t n = 100000;
  Bunch6d bunch(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& q = bunch.get_particle(i);
    q = Particle(2 * std::sin(0.37 * static_cast<double>(i)), 0.5 * std::cos(0.11 * static_cast<double>(i)),
                 2 * std::cos(0.23 * static_cast<double>(i)), 0, 0, 100);
    q.mass = ZLV::electronmass;
    q.Q = -1;
    q.N = 1;
  }
  auto tracked = tw_map();
  tracked->set_t0(0);
  tracked->set_nsteps(300);
  double track[2] = {1e300, 1e300};
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    for (int rep = 0; rep < 2; ++rep) {
      Beam beam(bunch);
      track[c] = std::min(track[c], seconds([&] { tracked->track_beam(beam, false); }) * 1e9 /
                                        (static_cast<double>(n) * tracked->get_nsteps()));
    }
  }
  std::printf("tracking 1e5 electrons through TW_Field (rk2, %d steps): %.1f ns / %.1f ns per particle per step, "
              "efficiency %.2f\n",
              tracked->get_nsteps(), track[0], track[1], track[0] / (static_cast<double>(most) * track[1]));
  std::printf("filling-table build (3001 rows x %zu columns x 100 sub-steps): %.3f s (1 thread), %.3f s (%zu)\n",
              filling->get_table()->n_t, build[0], build[1], most);
  std::printf("target: no allocation per point, efficiency at least 0.9 of the reference's\n");
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
