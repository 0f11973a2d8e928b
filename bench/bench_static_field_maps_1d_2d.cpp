// Nanoseconds per field evaluation of the 1-D and 2-D static magnetic field
// maps (linear and cubic) on 1 thread and on 8 (or the most the machine
// has), each beside the bare interpolation of the same cells at the same
// points through the same parallel loop: for the 1-D maps the value and the
// derivatives the paraxial expansion needs (value and slope for the linear
// mesh, value and three derivatives for the cubic one), for the 2-D maps
// the (Bz, Br) cell.  The parallel efficiency t1/(n tn) of each stands
// beside that of the reference compute loop of bench_parallel_for, and the
// allocations per evaluation are counted by this program's operator new
// (target: none).  10^6 quasi-random points inside the maps.  The last rows
// show the virtual call the integrator makes and, as the floor of every
// evaluation, a ConstantField (a call, the window test and the result).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "beam/plain_norms.hpp"
#include "elements/constant_field.hpp"
#include "fieldmaps/static_magnetic_field_map_1d.hpp"
#include "fieldmaps/static_magnetic_field_map_2d.hpp"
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

constexpr std::size_t nz = 1001, nr = 41;
constexpr double hz_mm = 1.0, hr_mm = 0.5;  // maps 1000 mm long, 20 mm in radius

struct Points {
  std::vector<double> x, y, z;
  explicit Points(std::size_t n) : x(n), y(n), z(n) {
    auto frac = [](double v) { return v - std::floor(v); };
    for (std::size_t i = 0; i < n; ++i) {
      const double k = static_cast<double>(i);
      x[i] = 14 * (2 * frac(k * 0.7548776662) - 1);
      y[i] = 14 * (2 * frac(k * 0.5698402910) - 1);
      z[i] = (nz - 1) * hz_mm * frac(k * 0.6180339887);
    }
  }
};

double bell(double z) { return 0.5 / (1 + std::pow((z - 500) / 80, 2)); }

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

// out[i] = f(i) over every point, through the parallel loop.
template <class F>
void over_points(std::vector<double>& out, F const& f) {
  ZLV::parallel_for(out.size(), [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = f(i);
  });
}

double seconds(std::function<void()> const& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Row {
  std::string name;
  std::function<void()> run;
  std::function<double(std::size_t)> one;  // one evaluation, for the allocation count
  double ns[2] = {1e300, 1e300};
  double allocs = 0;
};

}  // namespace

int main() {
  const std::size_t most = std::min<std::size_t>(8, ZLV::max_number_of_threads);
  const std::size_t n = 1000000;
  const int repeats = 9;
  std::printf("bench_static_field_maps_1d_2d: %zu points, threads 1 and %zu (machine: %zu)\n", n, most,
              ZLV::max_number_of_threads);

  Mesh1d Bz1(nz);
  Mesh2d Br2(nz, nr), Bz2(nz, nr);
  for (std::size_t i = 0; i < nz; ++i) {
    const double z = double(i) * hz_mm;
    Bz1(i) = bell(z);
    const double slope = (bell(z + 1e-3) - bell(z - 1e-3)) / 2e-3;
    for (std::size_t j = 0; j < nr; ++j) {
      Bz2(i, j) = bell(z);
      Br2(i, j) = -double(j) * hr_mm / 2 * slope;
    }
  }
  const Static_Magnetic_FieldMap_1d_LINT map1_lin(Bz1, hz_mm / 1000);
  const Static_Magnetic_FieldMap_1d_CINT map1_cub(Bz1, hz_mm / 1000);
  const Static_Magnetic_FieldMap_2d_LINT map2_lin(Br2, Bz2, hr_mm / 1000, hz_mm / 1000);
  const Static_Magnetic_FieldMap_2d_CINT map2_cub(Br2, Bz2, hr_mm / 1000, hz_mm / 1000);
  ConstantField uniform(1.0);  // the cost of any field evaluation
  uniform.set_static_Bfield(0, 0, 0.5);
  const Mesh1d_LINT mesh1_lin(Bz1);
  const Mesh1d_CINT mesh1_cub(Bz1);
  TMesh2d_LINT<StaticVector<2>> mesh2_lin(nz, nr);
  TMesh2d_CINT<StaticVector<2>> mesh2_cub(nz, nr);
  for (std::size_t i = 0; i < nz; ++i)
    for (std::size_t j = 0; j < nr; ++j) mesh2_lin(i, j) = mesh2_cub(i, j) = StaticVector<2>(Bz2(i, j), Br2(i, j));

  const Points p(n);
  std::vector<double> out(n), work(n, 1.0);
  // The map's own get_field, called without the virtual dispatch of the
  // integrator (measured apart, last rows).
  auto field_sum = [&](auto const& map) {
    return [&map, &p](std::size_t i) {
      using Map = std::decay_t<decltype(map)>;
      const auto B = map.Map::get_field(p.x[i], p.y[i], p.z[i], 0).second;
      return B[0] + B[1] + B[2];
    };
  };
  auto virtual_field_sum = [&](Element const& e) {
    return [&e, &p](std::size_t i) {
      const auto B = e.get_field(p.x[i], p.y[i], p.z[i], 0).second;
      return B[0] + B[1] + B[2];
    };
  };
  auto bare1_lin = [&](std::size_t i) {
    const double s = p.z[i] / hz_mm;
    return mesh1_lin(s) + mesh1_lin.deriv(s);
  };
  auto bare1_cub = [&](std::size_t i) {
    const double s = p.z[i] / hz_mm;
    return mesh1_cub(s) + mesh1_cub.deriv(s) + mesh1_cub.deriv2(s) + mesh1_cub.deriv3(s);
  };
  auto bare2 = [&](auto const& mesh) {
    return [&mesh, &p](std::size_t i) {
      const auto c = mesh(p.z[i] / hz_mm, ZLV::plain_hypot(p.x[i], p.y[i]) / hr_mm);
      return c[0] + c[1];
    };
  };
  std::vector<Row> rows;
  // The timed loop calls f itself (inlined), the allocation count goes
  // through the std::function.
  auto add = [&](std::string name, auto f) {
    rows.push_back({std::move(name), [&out, f] { over_points(out, f); }, f});
  };
  add("bare 1-D linear: value + slope", bare1_lin);
  add("Static_Magnetic_FieldMap_1d (linear)", field_sum(map1_lin));
  add("bare 1-D cubic: value + 3 derivatives", bare1_cub);
  add("Static_Magnetic_FieldMap_1d_CINT", field_sum(map1_cub));
  add("bare 2-D bilinear cell", bare2(mesh2_lin));
  add("Static_Magnetic_FieldMap_2d (linear)", field_sum(map2_lin));
  add("bare 2-D bicubic cell", bare2(mesh2_cub));
  add("Static_Magnetic_FieldMap_2d_CINT", field_sum(map2_cub));
  add("Static_Magnetic_FieldMap_1d, virtual call", virtual_field_sum(map1_lin));
  add("ConstantField (a call, a window, a result)", virtual_field_sum(uniform));
  add("Static_Magnetic_FieldMap_2d_CINT, virtual", virtual_field_sum(map2_cub));
  rows.push_back({"reference compute loop", [&] { compute(work); }, nullptr});

  for (Row& r : rows) {
    if (!r.one) continue;
    const long before = allocations.load();
    double sink = 0;
    for (std::size_t i = 0; i < 2000; ++i) sink += r.one(i);
    r.allocs = double(allocations.load() - before) / 2000;
    if (sink == 12345.678) std::printf(" ");
  }
  const std::size_t counts[2] = {1, most};
  for (int c = 0; c < 2; ++c) {
    ZLV::number_of_threads = counts[c];
    // The runs take turns, so that a change of the machine's load reaches
    // all of them alike; the best of the repetitions counts.
    for (int rep = 0; rep < repeats; ++rep)
      for (Row& r : rows) r.ns[c] = std::min(r.ns[c], seconds(r.run) * 1e9 / double(n));
  }
  ZLV::number_of_threads = ZLV::max_number_of_threads;

  const Row& ref = rows.back();
  const double ref_eff = ref.ns[0] / (double(most) * ref.ns[1]);
  std::printf("%-40s %12s %12s %10s %12s %10s %12s\n", "", "1 thread", "threads", "efficiency", "vs reference",
              "vs bare", "allocs/eval");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    Row const& r = rows[k];
    const double eff = r.ns[0] / (double(most) * r.ns[1]);
    const bool is_map = k % 2 == 1 && k < 8;
    char vs_bare[32] = "";
    if (is_map)
      std::snprintf(vs_bare, sizeof vs_bare, "%.2f/%.2f", r.ns[0] / rows[k - 1].ns[0], r.ns[1] / rows[k - 1].ns[1]);
    std::printf("%-40s %9.2f ns %9.2f ns %10.2f %12.2f %10s %12.2f\n", r.name.c_str(), r.ns[0], r.ns[1], eff,
                eff / ref_eff, vs_bare, r.allocs);
  }
  std::printf("targets: no allocation per evaluation; efficiency at least 0.9 of the reference's; each map within\n"
              "1.5x of its bare interpolation (vs bare: 1 thread / threads)\n");
  return 0;
}
