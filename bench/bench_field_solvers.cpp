// The mesh field solvers at 1 thread and at 8 (or the most the machine has):
//  - the free-space Green's function fill, ns per octant node, for charge
//    meshes of 32^3, 64^3 and 128^3 nodes (doubled meshes of 64^3 .. 256^3);
//  - the construction of a SpaceCharge_Field from 10^6 particles on 64^3,
//    split into its phases, with its convolutions against the same bare FFTW
//    transforms (one r2c of the Green's function and four r2c + c2r pairs per
//    slice) timed alone: target <= 1.5x;
//  - get_field in ns per query inside the box (near field), outside it far
//    away (the multipole series) and beside it (sums over the charged nodes,
//    where the series cannot converge), the near-field routine against one four-component derivative
//    call of TMesh3d_CINT (target <= 1.5x), and the allocations per query
//    counted by this program's operator new (target none).
#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "beam/bunch6dt.hpp"
#include "fields/space_charge_field.hpp"
#include "fields/greens_function.hpp"
#include "fields/mesh_convolution.hpp"
#include "fields/near_field.hpp"
#include "numerics/fftw_allocator.hpp"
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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void green_fill(std::size_t threads) {
  ZLV::number_of_threads = threads;
  for (std::size_t N : {32, 64, 128}) {
    GreensFunction::GreenMesh G(2 * N, 2 * N, 2 * N);
    const double octant = double(N + 1) * double(N + 1) * double(N + 1);
    const double t = best_of(N == 128 ? 2 : 4, [&] {
      GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb(), G, 0.1, 0.12, 0.3, 0.0);
    });
    std::printf("  Green's function %3zu^3: %8.1f ns per octant node (%.1f ms)\n", N, 1e9 * t / octant, 1e3 * t);
  }
}

Bunch6dT gaussian_bunch(std::size_t n) {
  Bunch6dT b(n);
  std::mt19937_64 gen(12345);
  std::normal_distribution<double> g(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = 0.51099895;
    p.Q = -1;
    p.N = 1e10 / double(n);
    p.X = 1.0 * g(gen);
    p.Y = 1.5 * g(gen);
    p.Z = 3.0 * g(gen);
    p.Px = 0.001 * g(gen);
    p.Py = 0.001 * g(gen);
    p.Pz = 5.0 + 0.01 * g(gen);
  }
  return b;
}

// The bare transforms of one slice: r2c of the Green's function, four r2c
// and c2r pairs, on plans made the same way.
double bare_fftw(std::size_t N, std::size_t threads) {
  const int M = int(2 * N);
  std::vector<double, fftwAllocator<double>> g(std::size_t(M) * M * M, 0.0), s(g.size(), 0.0);
  std::vector<fftwComplex<double>, fftwAllocator<fftwComplex<double>>> gk(std::size_t(M) * M * (N + 1)), sk(gk.size());
  fftw_init_threads();
  fftw_plan_with_nthreads(int(threads));
  auto* gkp = reinterpret_cast<fftw_complex*>(gk.data());
  auto* skp = reinterpret_cast<fftw_complex*>(sk.data());
  fftw_plan pg = fftw_plan_dft_r2c_3d(M, M, M, g.data(), gkp, FFTW_ESTIMATE);
  fftw_plan pf = fftw_plan_dft_r2c_3d(M, M, M, s.data(), skp, FFTW_ESTIMATE);
  fftw_plan pb = fftw_plan_dft_c2r_3d(M, M, M, skp, s.data(), FFTW_ESTIMATE);
  const double t = best_of(3, [&] {
    fftw_execute(pg);
    for (int c = 0; c < 4; ++c) {
      fftw_execute(pf);
      fftw_execute(pb);
    }
  });
  fftw_destroy_plan(pg);
  fftw_destroy_plan(pf);
  fftw_destroy_plan(pb);
  return t;
}

void construction(Bunch6dT const& bunch, std::size_t threads) {
  ZLV::number_of_threads = threads;
  const std::size_t N = 64;
  SpaceCharge_Field::ConstructionTimes best;
  double total = 1e300;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = Clock::now();
    SpaceCharge_Field f(bunch, N, N, N, 1);
    const double t = seconds_since(t0);
    if (t < total) {
      total = t;
      best = f.get_construction_times();
    }
  }
  const double bare = bare_fftw(N, threads);
  std::printf("  SpaceCharge_Field 10^6 particles on 64^3, one slice: %.1f ms\n", 1e3 * total);
  std::printf("    box %.1f, laboratory deposits %.1f, slicing %.1f, moments %.1f, Green's function %.1f,"
              " rest-frame deposits %.1f, convolutions %.1f ms\n",
              1e3 * best.box, 1e3 * best.lab_deposits, 1e3 * best.slicing, 1e3 * best.moments, 1e3 * best.green,
              1e3 * best.deposits, 1e3 * best.convolutions);
  const double conv = best.convolutions + best.green;  // the green part includes its fill
  (void)conv;
  std::printf("    bare FFTW transforms of one slice %.1f ms; convolutions (without the Green's fill) / bare = %.2f\n",
              1e3 * bare, best.convolutions / bare);
}

void queries(SpaceCharge_Field const& f) {
  ZLV::number_of_threads = 1;
  std::mt19937_64 gen(7);
  std::normal_distribution<double> g(0.0, 1.0);
  const std::size_t n = 200000;
  std::vector<double> x(n), y(n), z(n), xo(n), yo(n), zo(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 0.7 * g(gen);
    y[i] = 1.0 * g(gen);
    z[i] = 2.0 * g(gen);
    xo[i] = 1000 + 50 * g(gen);
    yo[i] = 50 * g(gen);
    zo[i] = 50 * g(gen);
  }
  double sink = 0;
  const long a0 = allocations.load();
  const double t_in = best_of(3, [&] {
    for (std::size_t i = 0; i < n; ++i) sink += f.get_field(x[i], y[i], z[i], 0).first[0];
  });
  const long a1 = allocations.load();
  const double t_out = best_of(3, [&] {
    for (std::size_t i = 0; i < n; ++i) sink += f.get_field(xo[i], yo[i], zo[i], 0).first[0];
  });
  const long a2 = allocations.load();
  const std::size_t nb = 200;
  const double t_beside = best_of(2, [&] {
    for (std::size_t i = 0; i < nb; ++i) sink += f.get_field(30 + x[i], y[i], z[i], 0).first[0];
  });
  const long a3 = allocations.load();
  // The near-field routine alone and one derivative call, on the slice's mesh.
  TMesh3d_CINT<StaticVector<4>> const& P = f.get_slices().front().potentials;
  const StaticVector<3> o = f.get_origin(), h = f.get_spacing();
  std::vector<double> u(n), v(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    u[i] = std::clamp((x[i] - o[0]) / h[0], 0.0, double(P.size1() - 1));
    v[i] = std::clamp((y[i] - o[1]) / h[1], 0.0, double(P.size2() - 1));
    w[i] = std::clamp((z[i] - o[2]) / h[2], 0.0, double(P.size3() - 1));
  }
  const double t_near = best_of(5, [&] {
    for (std::size_t i = 0; i < n; ++i) {
      PotentialDerivatives d;
      potential_derivatives(P, u[i], v[i], w[i], d);
      for (int q = 0; q < 4; ++q) sink += d.du[q] + d.dv[q] + d.dw[q];
    }
  });
  const double t_one = best_of(5, [&] {
    for (std::size_t i = 0; i < n; ++i) {
      const StaticVector<4> d = P.deriv_x(u[i], v[i], w[i]);
      sink += d[0] + d[1] + d[2] + d[3];
    }
  });
  std::printf("  get_field inside %.0f ns, far outside %.0f ns, beside the box %.0f ns per query"
              " (%zu charged nodes); allocations per query %.3g / %.3g / %.3g\n",
              1e9 * t_in / n, 1e9 * t_out / n, 1e9 * t_beside / nb, f.get_slices().front().node_positions.size(),
              double(a1 - a0) / (3.0 * n), double(a2 - a1) / (3.0 * n), double(a3 - a2) / (2.0 * nb));
  std::printf("  near-field routine (3 derivatives x 4 potentials) %.1f ns, one TMesh3d_CINT deriv_x %.1f ns:"
              " ratio %.2f (target <= 1.5)\n",
              1e9 * t_near / n, 1e9 * t_one / n, t_near / t_one);
  if (sink == 12345.678) std::printf("%g\n", sink);
}

}  // namespace

int main() {
  const std::size_t most = std::min<std::size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  const Bunch6dT bunch = gaussian_bunch(1000000);
  for (std::size_t threads : {std::size_t(1), most}) {
    std::printf("threads %zu\n", threads);
    green_fill(threads);
    construction(bunch, threads);
  }
  ZLV::number_of_threads = most;
  const SpaceCharge_Field f(bunch, 64, 64, 64, 1);
  queries(f);
  return 0;
}
