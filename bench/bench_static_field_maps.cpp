// The 3-D static field maps on 64^3 nodes.
//
// 1. ns per get_field at random points inside the map, on 1 and 8 threads,
//    beside the bare tricubic interpolation of the same cells (the landed
//    mesh derivatives deriv_x, deriv_y, deriv_z that the field needs; one
//    deriv_x as in bench_mesh_interpolation), with the parallel efficiency
//    T1/(8 T8) of each and of the reference compute loop of
//    bench_parallel_for in the same run.
// 2. The spectral set_Bx_By_Bz (and set_Ex_Ey_Ez) on 64^3, 1 and 8 threads,
//    beside the bare FFTW transforms it runs: three real-to-complex and four
//    complex-to-real transforms of the 128^3 mirror-extended grid (one r2c
//    per component and one c2r of 64^3 for the electric map).
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "fieldmaps/static_electric_field_map.hpp"
#include "fieldmaps/static_field_map_support.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
#include "numerics/fftw_allocator.hpp"
#include "numerics/fftw_complex.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t N = 64;
constexpr double h_m = 0.001;

using ComplexArray = std::vector<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;
fftw_complex* as_fftw(ComplexArray& a) { return reinterpret_cast<fftw_complex*>(a.data()); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best of five runs of f(), seconds.
template <class F>
double best_seconds(F&& f, int runs = 5) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

struct Points {
  std::vector<double> x, y, z;  // mm, inside the map
};

// ns per call of q(x, y, z) over the points, spread over the thread count.
template <class Q>
double ns_per_point(Points const& p, Q&& q) {
  const std::size_t n = p.x.size();
  std::vector<double> sink(ZLV::thread_count_limit, 0.0);
  const double s = best_seconds([&] {
    ZLV::parallel_for(n, [&](std::size_t part, std::size_t b, std::size_t e) {
      double acc = 0;
      for (std::size_t i = b; i < e; ++i) acc += q(p.x[i], p.y[i], p.z[i]);
      sink[part] += acc;
    });
  });
  volatile double keep = sink[0];
  (void)keep;
  return s / static_cast<double>(n) * 1e9;
}

// The reference compute loop of bench_parallel_for: ~40 dependent
// multiply-adds per item.
double compute_seconds(std::vector<double>& v) {
  return best_seconds([&] {
    ZLV::parallel_for(v.size(), [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        double x = v[i];
        for (int j = 0; j < 20; ++j) x = (x * 0.999999 + 1e-7) * 0.999999 + 1e-7;
        v[i] = x;
      }
    });
  });
}

Mesh3d sampled(double (*f)(double, double, double)) {
  Mesh3d m(N, N, N);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < N; ++j)
      for (std::size_t k = 0; k < N; ++k) m(i, j, k) = f(i * 1.0, j * 1.0, k * 1.0);
  return m;
}

double fx(double x, double y, double z) { return 0.1 * std::sin(0.1 * x + 0.05 * z) + 0.01 * y; }
double fy(double x, double y, double z) { return 0.2 * std::cos(0.07 * y) * std::sin(0.03 * z) + 0.01 * x; }
double fz(double x, double, double z) { return 1.0 + 0.1 * std::cos(0.1 * x) * std::cos(0.09 * z); }

// The seven bare transforms of the spectral route, planned as it plans them.
double bare_magnetic_transforms() {
  const int M = 2 * N;
  const std::size_t real = std::size_t(M) * M * M, cplx = std::size_t(M) * M * (M / 2 + 1);
  std::vector<double, fftwAllocator<double>> R[4];
  ComplexArray C[4];
  for (int c = 0; c < 4; ++c) {
    R[c].assign(real, 0.5);
    C[c].resize(cplx);
  }
  ZLV::FFTWPlan f[3], b[4];
  {
    ZLV::FFTWPlanner planner(static_cast<int>(ZLV::threads_for_call()));
    for (int c = 0; c < 3; ++c) f[c].plan = fftw_plan_dft_r2c_3d(M, M, M, R[c].data(), as_fftw(C[c]), FFTW_ESTIMATE);
    for (int c = 0; c < 4; ++c) b[c].plan = fftw_plan_dft_c2r_3d(M, M, M, as_fftw(C[c]), R[c].data(), FFTW_ESTIMATE);
  }
  return best_seconds(
      [&] {
        for (auto& p : f) fftw_execute(p.plan);
        for (auto& p : b) fftw_execute(p.plan);
      },
      3);
}

double bare_electric_transforms() {
  const int M = N;
  std::vector<double, fftwAllocator<double>> R(std::size_t(M) * M * M, 0.5);
  ComplexArray X(std::size_t(M) * M * (M / 2 + 1)), Y(X.size()), W(X.size());
  ZLV::FFTWPlan F, G;
  {
    ZLV::FFTWPlanner planner(static_cast<int>(ZLV::threads_for_call()));
    F.plan = fftw_plan_dft_r2c_3d(M, M, M, R.data(), as_fftw(W), FFTW_ESTIMATE);
    G.plan = fftw_plan_dft_c2r_3d(M, M, M, as_fftw(W), R.data(), FFTW_ESTIMATE);
  }
  return best_seconds(
      [&] {
        fftw_execute_dft_r2c(F.plan, R.data(), as_fftw(X));
        fftw_execute_dft_r2c(F.plan, R.data(), as_fftw(Y));
        fftw_execute_dft_r2c(F.plan, R.data(), as_fftw(W));
        fftw_execute(G.plan);
      },
      3);
}

}  // namespace

int main() {
  const Mesh3d Bx = sampled(fx), By = sampled(fy), Bz = sampled(fz);
  ZLV::number_of_threads = 8;
  Static_Magnetic_FieldMap magnetic(Bx, By, Bz, 0, 0, h_m, h_m, h_m);
  Static_Electric_FieldMap electric(Bx, By, Bz, 0, 0, h_m, h_m, h_m);
  // The bare mesh: the same kind of cells, the same node count.
  TMesh3d_CINT<StaticVector<4>> cells(N, N, N);
  for (std::size_t s = 0; s < cells.size(); ++s)
    cells.data()[s] = StaticVector<4>(Bx.data()[s], By.data()[s], Bz.data()[s], Bx.data()[s] * By.data()[s]);
  TMesh3d_CINT<double> scalar(Bx);

  Points p;
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> pos(0.0, N - 1.0);
  for (int s = 0; s < 1000000; ++s) {
    p.x.push_back(pos(gen));
    p.y.push_back(pos(gen));
    p.z.push_back(pos(gen));
  }
  std::vector<double> reference(1000000, 1.0);

  struct Row {
    char const* name;
    double t[2];
  } rows[] = {
      {"Static_Magnetic_FieldMap::get_field", {}},
      {"  bare: 3 derivatives of the 4-cells", {}},
      {"  bare: deriv_x of the 4-cells", {}},
      {"Static_Electric_FieldMap::get_field", {}},
      {"  bare: 3 derivatives of a double mesh", {}},
      {"reference compute loop (per item)", {}},
  };
  const std::size_t threads[2] = {1, 8};
  for (int t = 0; t < 2; ++t) {
    ZLV::number_of_threads = threads[t];
    rows[0].t[t] = ns_per_point(p, [&](double x, double y, double z) { return magnetic.get_field(x, y, z, 0).second[2]; });
    rows[1].t[t] = ns_per_point(p, [&](double x, double y, double z) {
      return cells.deriv_x(x, y, z)[0] + cells.deriv_y(x, y, z)[1] + cells.deriv_z(x, y, z)[2];
    });
    rows[2].t[t] = ns_per_point(p, [&](double x, double y, double z) { return cells.deriv_x(x, y, z)[0]; });
    rows[3].t[t] = ns_per_point(p, [&](double x, double y, double z) { return electric.get_field(x, y, z, 0).first[2]; });
    rows[4].t[t] = ns_per_point(p, [&](double x, double y, double z) {
      return scalar.deriv_x(x, y, z) + scalar.deriv_y(x, y, z) + scalar.deriv_z(x, y, z);
    });
    rows[5].t[t] = compute_seconds(reference) / static_cast<double>(reference.size()) * 1e9;
  }
  std::printf("64^3 map, 1e6 random points inside it: ns per evaluation\n");
  std::printf("%-42s %9s %9s %11s\n", "", "1 thread", "8 threads", "efficiency");
  for (auto const& r : rows)
    std::printf("%-42s %9.2f %9.2f %11.2f\n", r.name, r.t[0], r.t[1], r.t[0] / (8 * r.t[1]));

  std::printf("\n64^3 field to potentials, ms (best of 3)\n");
  std::printf("%-42s %9s %9s\n", "", "1 thread", "8 threads");
  double set_B[2], bare_B[2], set_E[2], bare_E[2], boundary[2];
  for (int t = 0; t < 2; ++t) {
    ZLV::number_of_threads = threads[t];
    set_B[t] = best_seconds([&] { magnetic.set_Bx_By_Bz(Bx, By, Bz, 1); }, 3) * 1e3;
    bare_B[t] = bare_magnetic_transforms() * 1e3;
    set_E[t] = best_seconds([&] { electric.set_Ex_Ey_Ez(Bx, By, Bz, 1); }, 3) * 1e3;
    bare_E[t] = bare_electric_transforms() * 1e3;
  }
  std::printf("%-42s %9.1f %9.1f\n", "Static_Magnetic_FieldMap::set_Bx_By_Bz", set_B[0], set_B[1]);
  std::printf("%-42s %9.1f %9.1f\n", "  bare: 3 r2c + 4 c2r of 128^3", bare_B[0], bare_B[1]);
  std::printf("%-42s %9.2f %9.2f\n", "  ratio", set_B[0] / bare_B[0], set_B[1] / bare_B[1]);
  std::printf("%-42s %9.1f %9.1f\n", "Static_Electric_FieldMap::set_Ex_Ey_Ez", set_E[0], set_E[1]);
  std::printf("%-42s %9.1f %9.1f\n", "  bare: 3 r2c + 1 c2r of 64^3", bare_E[0], bare_E[1]);
  std::printf("%-42s %9.2f %9.2f\n", "  ratio", set_E[0] / bare_E[0], set_E[1] / bare_E[1]);

  // The boundary integral costs (nodes) x (face nodes): 16^3 here.
  Mesh3d bx(16, 16, 16), by(16, 16, 16), bz(16, 16, 16);
  for (double& v : bz) v = 1;
  for (int t = 0; t < 2; ++t) {
    ZLV::number_of_threads = threads[t];
    boundary[t] = best_seconds([&] { Static_Magnetic_FieldMap m(bx, by, bz, 0, 0, h_m, h_m, h_m, -1, 0); }, 3) * 1e3;
  }
  std::printf("%-42s %9.1f %9.1f\n", "boundary integral, 16^3 nodes", boundary[0], boundary[1]);
  ZLV::number_of_threads = ZLV::max_number_of_threads;
  return 0;
}
