// The two-dimensional RF maps RF_FieldMap_2d (bilinear) and
// RF_FieldMap_2d_CINT (bicubic) on a 401 x 41 (z, r) grid of a sampled TM010
// standing wave:
//   - ns per field evaluation (many-point query Element::get_field, 10^5
//     points off the axis) on 1 thread and on 8 (or the most the machine
//     has), beside the bare interpolation of the same cells (the electric and
//     the magnetic cell at the same (z, r) indices, the radius from hypot, in
//     the same parallel loop), with the parallel efficiency t1/(n tn) beside
//     that of the reference compute loop of bench_parallel_for, and the
//     allocations per single-point evaluation (target: none);
//   - ns per particle per integration step tracking 10^5 electrons through
//     each map (rk2) on 1 and 8 threads.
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
#include <gsl/gsl_sf_bessel.h>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "fieldmaps/rf_field_map_2d.hpp"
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

constexpr double f_rf = 1.3e9;  // Hz
constexpr std::size_t nz = 401, nr = 41;
constexpr double hz_mm = 115.3 / (nz - 1), hr_mm = 1.0;

// TM010: Ez = E0 J0(k r), Bt = (E0/c) J1(k r), both real.
struct Sampled {
  ComplexMesh2d Er{nz, nr}, Ez{nz, nr}, Bt{nz, nr}, Bz{nz, nr};
  Sampled() {
    const double k = ZLV::two_pi * f_rf / ZLV::s;
    for (std::size_t i = 0; i < nz; ++i)
      for (std::size_t j = 0; j < nr; ++j) {
        const double kr = k * hr_mm * static_cast<double>(j);
        Ez(i, j) = fftwComplex<double>(2e7 * gsl_sf_bessel_J0(kr));
        Bt(i, j) = fftwComplex<double>(2e7 / ZLV::clight * gsl_sf_bessel_J1(kr));
      }
  }
  template <class Map>
  std::shared_ptr<Map> map() const {
    auto m = std::make_shared<Map>(Er, Ez, Bt, Bz, hr_mm / ZLV::mm_per_m, hz_mm / ZLV::mm_per_m, -1, f_rf, 1);
    m->set_t0(0);
    return m;
  }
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

struct Points {
  VectorNd x, y, z, t;
  Points(std::size_t n, double r, double length, double t1) : x(n), y(n), z(n), t(n) {
    for (std::size_t i = 0; i < n; ++i) {
      const double k = static_cast<double>(i);
      auto frac = [](double v) { return v - std::floor(v); };
      x[i] = r * (2 * frac(k * 0.7548776662) - 1) / std::sqrt(2.0);
      y[i] = r * (2 * frac(k * 0.5698402910) - 1) / std::sqrt(2.0);
      z[i] = length * frac(k * 0.6180339887);
      t[i] = t1 * frac(k * 0.4142135624);
    }
  }
};

// The cells the map reads at each point, without the field's arithmetic:
// the same parallel loop and result matrices as the many-point query.
template <class Map>
void bare(Map const& m, Points const& p, MatrixNd& E, MatrixNd& B) {
  const std::size_t n = p.x.size();
  E.resize(n, 3);
  B.resize(n, 3);
  auto const& Ef = m.get_Efield();
  auto const& Bf = m.get_Bfield();
  ZLV::parallel_for(n, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double ir = std::hypot(p.x[i], p.y[i]) / hr_mm, iz = p.z[i] / hz_mm;
      const auto ce = Ef(iz, ir), cb = Bf(iz, ir);
      E(i, 0) = ce[1].re;
      E(i, 2) = ce[0].re;
      B(i, 1) = cb[1].re;
      B(i, 2) = cb[0].re;
    }
  });
}

}  // namespace

int main() {
  gsl_set_error_handler_off();
  const std::size_t most = std::min<std::size_t>(8, ZLV::max_number_of_threads);
  const std::size_t counts[2] = {1, most};
  std::printf("bench_field_maps_2d: %zu x %zu (z, r) nodes, threads 1 and %zu (machine: %zu)\n", nz, nr, most,
              ZLV::max_number_of_threads);

  const Sampled s;
  auto linear = s.map<RF_FieldMap_2d_LINT>();
  auto cubic = s.map<RF_FieldMap_2d_CINT>();
  const Points p(100000, 38, 115, 1.2e4);
  struct Row {
    std::string name;
    std::function<void()> field, cells;
    Element const* element;
    double ns[2] = {1e300, 1e300}, bare_ns[2] = {1e300, 1e300};
    double allocs = 0;
  };
  MatrixNd E, B;
  std::vector<Row> rows;
  rows.push_back({"RF_FieldMap_2d (bilinear)", [&] { linear->get_field(p.x, p.y, p.z, p.t); },
                  [&] { bare(*linear, p, E, B); }, linear.get()});
  rows.push_back({"RF_FieldMap_2d_CINT (bicubic)", [&] { cubic->get_field(p.x, p.y, p.z, p.t); },
                  [&] { bare(*cubic, p, E, B); }, cubic.get()});
  for (Row& r : rows) {
    const long before = allocations.load();
    double sink = 0;
    for (std::size_t i = 0; i < 2000; ++i) sink += r.element->get_field(p.x[i], p.y[i], p.z[i], p.t[i]).first[2];
    r.allocs = static_cast<double>(allocations.load() - before) / 2000;
    if (sink == 12345.678) std::printf(" ");
  }
  std::vector<double> work(100000, 1.0);
  double ref[2] = {1e300, 1e300};
  const double per_point = 1e9 / (3.0 * 100000);
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    for (int rep = 0; rep < 10; ++rep) {
      for (Row& r : rows) {
        r.ns[c] = std::min(r.ns[c], seconds([&] {
                    for (int k = 0; k < 3; ++k) r.field();
                  }) * per_point);
        r.bare_ns[c] = std::min(r.bare_ns[c], seconds([&] {
                         for (int k = 0; k < 3; ++k) r.cells();
                       }) * per_point);
      }
      ref[c] = std::min(ref[c], seconds([&] {
                 for (int k = 0; k < 3; ++k) compute(work);
               }) * per_point);
    }
  }
  const double ref_eff = ref[0] / (static_cast<double>(most) * ref[1]);
  std::printf("%-32s %11s %11s %11s %11s %8s %8s %6s %7s\n", "field evaluation", "1 thread", "bare", "threads", "bare",
              "ratio 1", "ratio n", "eff", "allocs");
  for (Row const& r : rows) {
    const double eff = r.ns[0] / (static_cast<double>(most) * r.ns[1]);
    std::printf("%-32s %8.2f ns %8.2f ns %8.2f ns %8.2f ns %8.2f %8.2f %6.2f %7.2f\n", r.name.c_str(), r.ns[0],
                r.bare_ns[0], r.ns[1], r.bare_ns[1], r.ns[0] / r.bare_ns[0], r.ns[1] / r.bare_ns[1], eff, r.allocs);
  }
  std::printf("%-32s %8.2f ns %11s %8.2f ns %11s %8s %8s %6.2f\n", "reference compute loop", ref[0], "", ref[1], "", "",
              "", ref_eff);

  // ------------------------------------------------ tracking
  const std::size_t n = 100000;
  Bunch6d bunch(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& q = bunch.get_particle(i);
    q = Particle(5 * std::sin(0.37 * static_cast<double>(i)), 0.5 * std::cos(0.11 * static_cast<double>(i)),
                 5 * std::cos(0.23 * static_cast<double>(i)), 0, 0, 20);
    q.mass = ZLV::electronmass;
    q.Q = -1;
    q.N = 1;
  }
  for (auto* m : std::vector<RF_Field*>{linear.get(), cubic.get()}) {
    m->set_nsteps(100);
    double track[2] = {1e300, 1e300};
    for (int c = 0; c < 2; ++c) {
      ZLV::number_of_threads = counts[c];
      for (int rep = 0; rep < 2; ++rep) {
        Beam beam(bunch);
        track[c] = std::min(track[c], seconds([&] { m->track_beam(beam, false); }) * 1e9 /
                                          (static_cast<double>(n) * m->get_nsteps()));
      }
    }
    std::printf("tracking 1e5 electrons through %s (rk2, 100 steps): %.1f ns / %.1f ns per particle per step, "
                "efficiency %.2f\n",
                m == linear.get() ? "RF_FieldMap_2d" : "RF_FieldMap_2d_CINT", track[0], track[1],
                track[0] / (static_cast<double>(most) * track[1]));
  }
  std::printf("targets: no allocation per point; each evaluation within 1.5x of its bare interpolation; "
              "efficiency at least 0.9 of the reference's\n");
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
