// Gaussian smoothing of the three-dimensional RF field map.
//
// Each component c of the stored map (nx x ny x nz nodes) is convolved with
// the normalised kernel exp(-(i^2 + j^2 + k^2)/sigma^2) over index offsets up
// to n - 1 per axis, by FFTs on the doubled grid 2nx x 2ny x 2nz onto which
// the map is mirrored (node n - 1 and node n hold the same value, the mirror
// plane half a spacing beyond the last node), so that the borders act as
// mirror planes instead of wrapping around.  NaN nodes (outside the field
// region) take part as zeros and are NaN again afterwards.  The kernel is a
// product of one-dimensional Gaussians, so its normalisation is the product
// of the three axis sums.

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fftw3.h>

#include "fieldmaps/rf_field_map.hpp"
#include "numerics/fftw_planner.hpp"
#include "numerics/mesh_interpolation.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

struct FftwFree {
  void operator()(fftw_complex* p) const { fftw_free(p); }
};
using Buffer = std::unique_ptr<fftw_complex[], FftwFree>;

Buffer new_buffer(std::size_t n) {
  if (n > std::size_t(-1) / sizeof(fftw_complex)) throw std::bad_alloc();
  Buffer b(static_cast<fftw_complex*>(fftw_malloc(n * sizeof(fftw_complex))));
  if (!b) throw std::bad_alloc();
  return b;
}

// The plans of one call, destroyed with it.
struct Plans {
  fftw_plan kernel = nullptr, forward = nullptr, backward = nullptr;
  ~Plans() {
    ZLV::destroy_plan(kernel);
    ZLV::destroy_plan(forward);
    ZLV::destroy_plan(backward);
  }
};

// exp(-(i/sigma)^2) at the doubled-grid index a of an axis of n nodes (period
// N = 2n): offsets i = a for a < n, N - a for a > n, nothing at a = n,
// divided by the sum over the period.
std::vector<double> axis_kernel(std::size_t n, double sigma) {
  const std::size_t N = 2 * n;
  std::vector<double> g(N, 0.0);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) / sigma;
    const double w = std::exp(-u * u);
    g[i] = w;
    sum += w;
    if (i > 0) {
      g[N - i] = w;
      sum += w;
    }
  }
  for (double& w : g) w /= sum;
  return g;
}

}  // namespace

template <class MESH>
void RF_FieldMap<MESH>::set_smooth(double sigma) {
  if (!std::isfinite(sigma))
    ZLV::fail(std::string(class_name()) + "::set_smooth: the width must be a finite number, not " +
              std::to_string(sigma) + "; the map is unchanged");
  smooth = sigma;
  if (sigma == 0 || cylindrical || (Efield_absent && Bfield_absent)) return;

  const std::size_t Nx = 2 * nx, Ny = 2 * ny, Nz = 2 * nz;
  const std::size_t total = mesh_detail::node_count(Nx, Ny, Nz);
  const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<int>::max());
  if (Nx > limit || Ny > limit || Nz > limit)
    ZLV::fail(std::string(class_name()) + "::set_smooth: a map of " + std::to_string(nx) + " x " +
              std::to_string(ny) + " x " + std::to_string(nz) + " nodes is too large for FFTW; the map is unchanged");
  std::vector<char> nan_mask(nx * ny * nz);  // one byte per node: parts never share a written word
  Buffer data = new_buffer(total), spectrum = new_buffer(total), kernel = new_buffer(total),
         kernel_spectrum = new_buffer(total);

  Plans plans;
  {
    ZLV::FFTWPlanner planner(static_cast<int>(ZLV::number_of_threads));  // FFTW's planner is not thread-safe
    const int n0 = static_cast<int>(Nx), n1 = static_cast<int>(Ny), n2 = static_cast<int>(Nz);
    plans.kernel = fftw_plan_dft_3d(n0, n1, n2, kernel.get(), kernel_spectrum.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    if (plans.kernel) plans.forward = fftw_plan_dft_3d(n0, n1, n2, data.get(), spectrum.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    if (plans.forward)
      plans.backward = fftw_plan_dft_3d(n0, n1, n2, spectrum.get(), data.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  if (!plans.backward)
    ZLV::fail(std::string(class_name()) + "::set_smooth: FFTW could not make a plan of " + std::to_string(Nx) +
              " x " + std::to_string(Ny) + " x " + std::to_string(Nz) + " points; the map is unchanged");

  // Kernel, normalised axis by axis, and its spectrum.
  const std::vector<double> gx = axis_kernel(nx, sigma), gy = axis_kernel(ny, sigma), gz = axis_kernel(nz, sigma);
  fftw_complex* K = kernel.get();
  ZLV::parallel_for(Nx, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t a = begin; a < end; ++a)
      for (std::size_t b = 0; b < Ny; ++b) {
        fftw_complex* row = K + (a * Ny + b) * Nz;
        const double w = gx[a] * gy[b];
        for (std::size_t c = 0; c < Nz; ++c) {
          row[c][0] = w * gz[c];
          row[c][1] = 0;
        }
      }
  });
  fftw_execute(plans.kernel);

  const double norm = 1.0 / static_cast<double>(total);
  auto smooth_component = [&](MESH& field, int comp) {
    Cell* cells = field.data();
    fftw_complex* D = data.get();
    // NaN nodes marked and counted as zeros; the mirrored map written into
    // the doubled grid: row (i, j) and its reverse along z, then that row of
    // 2 nz values copied to the mirror rows (Nx - 1 - i, j), (i, Ny - 1 - j)
    // and (Nx - 1 - i, Ny - 1 - j), all of which belong to the part of i.
    ZLV::parallel_for(nx, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        for (std::size_t j = 0; j < ny; ++j) {
          fftw_complex* row = D + (i * Ny + j) * Nz;
          for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t n = (i * ny + j) * nz + k;
            Complex& v = cells[n][comp];
            const bool is_nan = std::isnan(v.re);
            nan_mask[n] = is_nan;
            if (is_nan) v = Complex(0, 0);
            row[k][0] = row[Nz - 1 - k][0] = v.re;
            row[k][1] = row[Nz - 1 - k][1] = v.im;
          }
          const std::size_t bytes = Nz * sizeof(fftw_complex);
          std::memcpy(D + ((Nx - 1 - i) * Ny + j) * Nz, row, bytes);
          std::memcpy(D + (i * Ny + (Ny - 1 - j)) * Nz, row, bytes);
          std::memcpy(D + ((Nx - 1 - i) * Ny + (Ny - 1 - j)) * Nz, row, bytes);
        }
    });
    fftw_execute(plans.forward);
    fftw_complex* S = spectrum.get();
    fftw_complex const* KS = kernel_spectrum.get();
    ZLV::parallel_for(total, [&](std::size_t, std::size_t begin, std::size_t end) {
      // The kernel is real and even, so its spectrum is real: the imaginary
      // parts FFTW returns are rounding only and are left out.
      for (std::size_t m = begin; m < end; ++m) {
        S[m][0] *= KS[m][0];
        S[m][1] *= KS[m][0];
      }
    });
    fftw_execute(plans.backward);
    ZLV::parallel_for(nx, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        for (std::size_t j = 0; j < ny; ++j)
          for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t n = (i * ny + j) * nz + k;
            fftw_complex const& d = D[(i * Ny + j) * Nz + k];
            cells[n][comp] = nan_mask[n] ? Complex(std::nan(""), 0) : Complex(d[0] * norm, d[1] * norm);
          }
    });
  };
  for (int c = 0; c < 3 && !Efield_absent; ++c) smooth_component(Efield, c);
  for (int c = 0; c < 3 && !Bfield_absent; ++c) smooth_component(Bfield, c);
}

template void RF_FieldMap<TMesh3d_LINT<StaticVector<3, fftwComplex<double>>>>::set_smooth(double);
template void RF_FieldMap<TMesh3d_CINT<StaticVector<3, fftwComplex<double>>>>::set_smooth(double);
