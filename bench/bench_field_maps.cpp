// The three-dimensional RF field maps (64 x 64 x 64 nodes of three complex
// components per field):
//   - ns per field evaluation (many-point query Element::get_field, 10^5
//     points inside the box) of RF_FieldMap (linear) and RF_FieldMap_CINT,
//     Cartesian and cylindrical, on 1 thread and on 8 (or the most the
//     machine has), beside the bare interpolation of the same cells (both
//     meshes read at the same fractional indices, as bench_mesh_interpolation
//     does for its cells), with the parallel efficiency t1/(n tn) beside that
//     of the reference compute loop of bench_parallel_for, and the
//     allocations per single-point evaluation (target: none);
//   - ns per particle per integration step tracking 10^5 electrons through a
//     64^3 map in a Lattice (rk2), linear and cubic;
//   - set_smooth of a 64^3 map (six components) beside the bare FFTW work it
//     needs: three plans and thirteen transforms of 128^3 points.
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

#include <fftw3.h>
#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "fieldmaps/rf_field_map.hpp"
#include "lattice/lattice.hpp"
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
// Out of line, so that the compiler does not pair an inlined new with free.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace {

using C = fftwComplex<double>;
using Cell = StaticVector<3, C>;
constexpr std::size_t N = 64;
constexpr double f_rf = 1.3e9;
const double k_rf = ZLV::two_pi * f_rf / ZLV::s;  // 1/mm

// A smooth TM-like pattern sampled at (x, y, z) mm: six complex components.
void pattern(double x, double y, double z, C v[6]) {
  const double r2 = x * x + y * y, g = std::exp(-r2 * 1e-4) * std::cos(0.02 * z);
  v[0] = C(1e5 * x * g, 0);
  v[1] = C(1e5 * y * g, 0);
  v[2] = C(2e7 * g, 0);
  v[3] = C(0, -1e-3 * y * g);
  v[4] = C(0, 1e-3 * x * g);
  v[5] = C(0, 0);
}

// Six meshes of N^3 nodes; Cartesian x, y in [0, 60] mm (a quadrant), or
// polar r in [0, 60] mm and theta over one turn; z in [0, 630] mm.
std::vector<ComplexMesh3d> meshes(bool polar) {
  std::vector<ComplexMesh3d> m(6, ComplexMesh3d(N, N, N));
  const double h = 60.0 / (N - 1), ht = ZLV::two_pi / (N - 1);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t k = 0; k < N; ++k) {
        double x = i * h, y = j * h;
        if (polar) {
          x = i * h * std::cos(j * ht);
          y = i * h * std::sin(j * ht);
        }
        C v[6];
        pattern(x, y, k * 10.0, v);
        for (int c = 0; c < 6; ++c) m[c](i, j, k) = v[c];
      }
  return m;
}

template <class Map>
std::shared_ptr<Map> new_map(bool polar) {
  const auto m = meshes(polar);
  const double ht = ZLV::two_pi / (N - 1);
  auto map = std::make_shared<Map>(m[0], m[1], m[2], m[3], m[4], m[5], 0, 0, 0.06 / (N - 1),
                                   polar ? ht / ZLV::mm_per_m : 0.06 / (N - 1), 0.01, -1, f_rf, 1);
  if (polar) map->set_cylindrical(true);
  map->set_t0(0);
  return map;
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

// Points inside the box: x, y in [-55, 55] mm (mirror images of the quadrant
// for the Cartesian maps), z in [0, 630] mm.
struct Points {
  VectorNd x, y, z, t;
  explicit Points(std::size_t n) : x(n), y(n), z(n), t(n) {
    auto frac = [](double v) { return v - std::floor(v); };
    for (std::size_t i = 0; i < n; ++i) {
      const double k = static_cast<double>(i);
      const double r = 40 * std::sqrt(frac(k * 0.7548776662)), th = ZLV::two_pi * frac(k * 0.5698402910);
      x[i] = r * std::cos(th);
      y[i] = r * std::sin(th);
      z[i] = 630 * frac(k * 0.6180339887);
      t[i] = 1000 * frac(k * 0.4142135624);
    }
  }
};

// The bare interpolation of the same cells at the indices the map computes
// for each point (precomputed), results written like the field query's.
template <class Mesh>
struct Bare {
  Mesh E, B;
  std::vector<double> ix, iy, iz;
  std::vector<Cell> out;
  Bare(std::vector<ComplexMesh3d> const& m, Points const& p, bool polar) : E(N, N, N), B(N, N, N) {
    for (std::size_t n = 0; n < N * N * N; ++n) {
      E.data()[n] = Cell(m[0].data()[n], m[1].data()[n], m[2].data()[n]);
      B.data()[n] = Cell(m[3].data()[n], m[4].data()[n], m[5].data()[n]);
    }
    const double h = 60.0 / (N - 1), ht = ZLV::two_pi / (N - 1);
    for (std::size_t i = 0; i < p.x.size(); ++i) {
      const double x = std::fabs(p.x[i]), y = std::fabs(p.y[i]);
      if (polar) {
        double th = std::atan2(p.y[i], p.x[i]);
        if (th < 0) th += ZLV::two_pi;
        ix.push_back(std::hypot(x, y) / h);
        iy.push_back(th / ht);
      } else {
        ix.push_back(x / h);
        iy.push_back(y / h);
      }
      iz.push_back(p.z[i] / 10.0);
    }
    out.resize(2 * p.x.size());
  }
  void run() {
    ZLV::parallel_for(ix.size(), [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        out[2 * i] = E(ix[i], iy[i], iz[i]);
        out[2 * i + 1] = B(ix[i], iy[i], iz[i]);
      }
    });
  }
};

}  // namespace

int main() {
  gsl_set_error_handler_off();
  fftw_init_threads();
  const std::size_t most = std::min<std::size_t>(8, ZLV::max_number_of_threads);
  const std::size_t counts[2] = {1, most};
  std::printf("bench_field_maps: %zu^3 nodes, threads 1 and %zu (machine: %zu)\n", N, most,
              ZLV::max_number_of_threads);

  // ------------------------------------------------ field evaluation
  const Points p(100000);
  using LINT = TMesh3d_LINT<Cell>;
  using CINT = TMesh3d_CINT<Cell>;
  struct Row {
    std::string name;
    std::shared_ptr<Element> element;
    std::function<void()> bare;
    double ns[2] = {1e300, 1e300}, bare_ns[2] = {1e300, 1e300};
    double allocs = 0;
  };
  const auto cart = meshes(false), polar = meshes(true);
  auto bl = std::make_shared<Bare<LINT>>(cart, p, false);
  auto bc = std::make_shared<Bare<CINT>>(cart, p, false);
  auto pl = std::make_shared<Bare<LINT>>(polar, p, true);
  auto pc = std::make_shared<Bare<CINT>>(polar, p, true);
  std::vector<Row> rows = {{"RF_FieldMap (linear), Cartesian", new_map<RF_FieldMap_LINT>(false), [bl] { bl->run(); }},
                           {"RF_FieldMap_CINT, Cartesian", new_map<RF_FieldMap_CINT>(false), [bc] { bc->run(); }},
                           {"RF_FieldMap (linear), cylindrical", new_map<RF_FieldMap_LINT>(true), [pl] { pl->run(); }},
                           {"RF_FieldMap_CINT, cylindrical", new_map<RF_FieldMap_CINT>(true), [pc] { pc->run(); }}};
  for (Row& r : rows) {
    const long before = allocations.load();
    double sink = 0;
    for (std::size_t i = 0; i < 2000; ++i) sink += r.element->get_field(p.x[i], p.y[i], p.z[i], p.t[i]).first[2];
    r.allocs = static_cast<double>(allocations.load() - before) / 2000;
    if (sink == 12345.678) std::printf(" ");
  }
  std::vector<double> work(100000, 1.0);
  double ref[2] = {1e300, 1e300};
  const double n_points = static_cast<double>(p.x.size());
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    for (int rep = 0; rep < 8; ++rep) {
      for (Row& r : rows) {
        r.ns[c] = std::min(r.ns[c], seconds([&] {
                    for (int k = 0; k < 3; ++k) r.element->get_field(p.x, p.y, p.z, p.t);
                  }) * 1e9 / (3.0 * n_points));
        r.bare_ns[c] = std::min(r.bare_ns[c], seconds([&] {
                         for (int k = 0; k < 3; ++k) r.bare();
                       }) * 1e9 / (3.0 * n_points));
      }
      ref[c] = std::min(ref[c], seconds([&] {
                 for (int k = 0; k < 3; ++k) compute(work);
               }) * 1e9 / (3.0 * n_points));
    }
  }
  const double ref_eff = ref[0] / (static_cast<double>(most) * ref[1]);
  std::printf("%-36s %11s %11s %11s %11s %8s %8s %6s %7s\n", "field evaluation", "1 thread", "bare", "threads", "bare",
              "ratio1", "ratioN", "eff", "allocs");
  for (Row const& r : rows) {
    const double eff = r.ns[0] / (static_cast<double>(most) * r.ns[1]);
    std::printf("%-36s %8.2f ns %8.2f ns %8.2f ns %8.2f ns %8.2f %8.2f %6.2f %7.2f\n", r.name.c_str(), r.ns[0],
                r.bare_ns[0], r.ns[1], r.bare_ns[1], r.ns[0] / r.bare_ns[0], r.ns[1] / r.bare_ns[1], eff, r.allocs);
  }
  std::printf("reference compute loop: %.2f ns / %.2f ns, efficiency %.2f (maps' efficiency over it: see eff/%.2f)\n",
              ref[0], ref[1], ref_eff, ref_eff);

  // ------------------------------------------------ tracking in a lattice
  const std::size_t n = 100000;
  Bunch6d bunch(n);
  for (std::size_t i = 0; i < n; ++i) {
    Particle& q = bunch.get_particle(i);
    q = Particle(10 * std::sin(0.37 * static_cast<double>(i)), 0.5 * std::cos(0.11 * static_cast<double>(i)),
                 10 * std::cos(0.23 * static_cast<double>(i)), 0, 0, 20);
    q.mass = ZLV::electronmass;
    q.Q = -1;
    q.N = 1;
  }
  for (int kind = 0; kind < 2; ++kind) {
    std::shared_ptr<RF_Field> map;
    if (kind == 0)
      map = new_map<RF_FieldMap_LINT>(false);
    else
      map = new_map<RF_FieldMap_CINT>(false);
    Lattice lattice;
    lattice.append_ref(map);
    double track[2] = {1e300, 1e300};
    for (int c = 0; c < 2; ++c) {
      ZLV::number_of_threads = counts[c];
      for (int rep = 0; rep < 2; ++rep) {
        Beam beam(bunch);
        track[c] = std::min(track[c], seconds([&] { lattice.track(beam); }) * 1e9 /
                                          (static_cast<double>(n) * map->get_nsteps()));
      }
    }
    std::printf("tracking 1e5 electrons through %s in a Lattice (rk2, %d steps): %.1f ns / %.1f ns per particle per "
                "step, efficiency %.2f\n",
                kind == 0 ? "RF_FieldMap" : "RF_FieldMap_CINT", map->get_nsteps(), track[0], track[1],
                track[0] / (static_cast<double>(most) * track[1]));
  }

  // ------------------------------------------------ smoothing
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    double smooth = 1e300, bare = 1e300, with_buffers = 1e300;
    for (int rep = 0; rep < 2; ++rep) {
      auto map = new_map<RF_FieldMap_LINT>(false);
      smooth = std::min(smooth, seconds([&] { map->set_smooth(1.5); }));
      const int M = 2 * N;
      const std::size_t total = std::size_t(M) * M * M;
      // The bare work: plans and transforms on buffers already touched
      // (bare), and the same with the buffers allocated and first touched
      // inside the timing, as set_smooth must (with_buffers).
      auto fft_work = [&](bool allocate_inside) {
        fftw_complex *a = nullptr, *b = nullptr, *k = nullptr, *ks = nullptr;
        auto allocate = [&] {
          a = fftw_alloc_complex(total);
          b = fftw_alloc_complex(total);
          k = fftw_alloc_complex(total);
          ks = fftw_alloc_complex(total);
          ZLV::parallel_for(total, [&](std::size_t, std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) a[i][0] = a[i][1] = k[i][0] = k[i][1] = b[i][0] = ks[i][0] = 0;
          });
        };
        auto transforms = [&] {
          fftw_plan_with_nthreads(static_cast<int>(counts[c]));
          fftw_plan pk = fftw_plan_dft_3d(M, M, M, k, ks, FFTW_FORWARD, FFTW_ESTIMATE);
          fftw_plan pf = fftw_plan_dft_3d(M, M, M, a, b, FFTW_FORWARD, FFTW_ESTIMATE);
          fftw_plan pb = fftw_plan_dft_3d(M, M, M, b, a, FFTW_BACKWARD, FFTW_ESTIMATE);
          fftw_execute(pk);
          for (int comp = 0; comp < 6; ++comp) {
            fftw_execute(pf);
            fftw_execute(pb);
          }
          fftw_destroy_plan(pk);
          fftw_destroy_plan(pf);
          fftw_destroy_plan(pb);
        };
        double t;
        if (allocate_inside) {
          t = seconds([&] {
            allocate();
            transforms();
          });
        } else {
          allocate();
          t = seconds(transforms);
        }
        fftw_free(a);
        fftw_free(b);
        fftw_free(k);
        fftw_free(ks);
        return t;
      };
      bare = std::min(bare, fft_work(false));
      with_buffers = std::min(with_buffers, fft_work(true));
    }
    std::printf("set_smooth on %zu^3 (six components), %zu thread(s): %.3f s; bare FFTW (3 plans, 13 transforms of "
                "%zu^3): %.3f s, ratio %.2f; with its 4 buffers allocated and touched: %.3f s, ratio %.2f\n",
                N, counts[c], smooth, 2 * N, bare, smooth / bare, with_buffers, smooth / with_buffers);
  }
  std::printf("targets: no allocation per evaluation, evaluation within 1.5x of its bare interpolation, efficiency at "
              "least 0.9 of the reference's, set_smooth within 1.5x of its transforms\n");
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
