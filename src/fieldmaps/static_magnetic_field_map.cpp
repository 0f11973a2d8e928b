#include "fieldmaps/static_magnetic_field_map.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "beam/kahan_sum.hpp"
#include "beam/safe_norms.hpp"
#include "numerics/mesh_checks.hpp"
#include "numerics/fftw_allocator.hpp"
#include "numerics/fftw_complex.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr char const* cls = "Static_Magnetic_FieldMap";

int steps_of(std::size_t nz) { return static_cast<int>(std::min<std::size_t>(nz - 1, INT_MAX)); }

// FFTW-aligned work arrays left uninitialised: every value is written (by
// the mirror fill, a transform or the spectral products) before it is read,
// so no time goes into zeroing some hundred megabytes first.
template <class T>
class WorkArray {
 public:
  explicit WorkArray(std::size_t n) : p(fftwAllocator<T>().allocate(n)), n_(n) {}
  WorkArray(WorkArray const&) = delete;
  WorkArray& operator=(WorkArray const&) = delete;
  ~WorkArray() { fftwAllocator<T>().deallocate(p, n_); }
  T* data() { return p; }
  T& operator[](std::size_t i) { return p[i]; }

 private:
  T* p;
  std::size_t n_;
};
using ComplexArray = WorkArray<fftwComplex<double>>;

fftw_complex* as_fftw(ComplexArray& a) { return reinterpret_cast<fftw_complex*>(a.data()); }
double* as_real(ComplexArray& a) { return reinterpret_cast<double*>(a.data()); }

}  // namespace

Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(Mesh3d const& Ax, Mesh3d const& Ay, Mesh3d const& Az,
                                                   Mesh3d const& PhiM, double x0_m, double y0_m, double hx_m,
                                                   double hy_m, double hz_m, double length_m)
    : g(ZLV::checked_geometry(cls, x0_m, y0_m, hx_m, hy_m, hz_m)) {
  ZLV::require_nonempty_mesh(cls, "Ax", Ax);
  ZLV::require_same_shape(cls, "Ay", Ax, Ay);
  ZLV::require_same_shape(cls, "Az", Ax, Az);
  ZLV::require_same_shape(cls, "PhiM", Ax, PhiM);
  TMesh3d_CINT<Cell> cells(Ax.size1(), Ax.size2(), Ax.size3());
  // The values are in T um; the cells keep T mm.
  Cell* c = cells.data();
  double const *ax = Ax.data(), *ay = Ay.data(), *az = Az.data(), *phi = PhiM.data();
  for (std::size_t s = 0; s < cells.size(); ++s)
    c[s] = Cell(phi[s], ax[s], ay[s], az[s]) / ZLV::mm_per_m;
  mesh.swap(cells);
  set_nsteps(steps_of(mesh.size3()));
  set_length(length_m);
}

Static_Magnetic_FieldMap::Static_Magnetic_FieldMap(Mesh3d const& Bx, Mesh3d const& By, Mesh3d const& Bz, double x0_m,
                                                   double y0_m, double hx_m, double hy_m, double hz_m,
                                                   double length_m, double cutoff)
    : g(ZLV::checked_geometry(cls, x0_m, y0_m, hx_m, hy_m, hz_m)) {
  set_Bx_By_Bz(Bx, By, Bz, cutoff);
  set_nsteps(steps_of(mesh.size3()));
  set_length(length_m);
}

Mesh3d Static_Magnetic_FieldMap::component(int c) const {
  Mesh3d m(mesh.size1(), mesh.size2(), mesh.size3());
  Cell const* cell = mesh.data();
  double* out = m.data();
  for (std::size_t s = 0; s < m.size(); ++s) out[s] = cell[s][c] * ZLV::mm_per_m;
  return m;
}

// ---------------------------------------------------------------- the field

Element::Field Static_Magnetic_FieldMap::get_field(double x_mm, double y_mm, double z_mm, double) const {
  double u, v, w;
  if (!g.locate(x_mm, y_mm, z_mm, mesh.size1(), mesh.size2(), u, v, w)) return {};
  Cell dx, dy, dz;  // per node step; zero beyond the last node along z
  ZLV::bspline_gradient(mesh, u, v, w, dx, dy, dz);
  const double ix = 1 / g.hx, iy = 1 / g.hy, iz = 1 / g.hz;
  // B = B_mean - grad PhiM + curl A with d/dx_d = D_d / h_d.
  const StaticVector<3> B(B_mean[0] - dx[0] * ix + (dy[3] * iy - dz[2] * iz),
                          B_mean[1] - dy[0] * iy + (dz[1] * iz - dx[3] * ix),
                          B_mean[2] - dz[0] * iz + (dx[2] * ix - dy[1] * iy));
  // An obstacle cell within reach makes B NaN; E carries it to the
  // integrator, which tests Ex.
  if (std::isnan(B[0])) return {StaticVector<3>(std::numeric_limits<double>::quiet_NaN()), B};
  return {StaticVector<3>(), B};
}

double Static_Magnetic_FieldMap::get_divB(double x_mm, double y_mm, double z_mm) const {
  double u, v, w;
  if (!g.locate(x_mm, y_mm, z_mm, mesh.size1(), mesh.size2(), u, v, w)) return 0;
  // The curl of A has no divergence: only the scalar potential remains.
  return -(mesh.deriv2_x(u, v, w)[0] / (g.hx * g.hx) + mesh.deriv2_y(u, v, w)[0] / (g.hy * g.hy) +
           mesh.deriv2_z(u, v, w)[0] / (g.hz * g.hz));
}

// ---------------------------------------------------------------- potentials from a field

namespace {

struct FieldSample {
  std::size_t nx, ny, nz;
  Mesh3d const &Bx, &By, &Bz;
  double hx, hy, hz;  // mm
};

// The spectral Helmholtz decomposition on the grid mirrored along every
// axis (even extension, so the periodic field has no jump at the edges).
// Fills the cells and returns the mean field.
StaticVector<3> spectral_potentials(FieldSample const& f, double cutoff, TMesh3d_CINT<StaticVector<4>>& cells) {
  const std::size_t nx = f.nx, ny = f.ny, nz = f.nz;
  const std::size_t Nx = 2 * nx, Ny = 2 * ny, Nz = 2 * nz, Nzc = nz + 1;
  // FFTW's 3-D planner takes int sizes.
  if (Nx > INT_MAX || Ny > INT_MAX || Nz > INT_MAX) ZLV::fail_fftw_plan();

  StaticVector<3> mean;
  {
    Mesh3d const* B[3] = {&f.Bx, &f.By, &f.Bz};
    for (int c = 0; c < 3; ++c) {
      KahanSum s;
      for (double b : B[c]->nodes()) s += b;
      mean[c] = s.sum / static_cast<double>(nx * ny * nz);
    }
  }

  const std::size_t real_size = mesh_detail::node_count(Nx, Ny, Nz), complex_size = mesh_detail::node_count(Nx, Ny, Nzc);
  // In-place transforms: each component's real grid (rows of Nz values,
  // padded to 2 Nzc) and its half spectrum share one array, which halves the
  // memory to fault in.
  ComplexArray C[4] = {ComplexArray(complex_size), ComplexArray(complex_size), ComplexArray(complex_size),
                       ComplexArray(complex_size)};
  double* R[4] = {as_real(C[0]), as_real(C[1]), as_real(C[2]), as_real(C[3])};
  const std::size_t Nzp = 2 * Nzc;  // padded real row
  const int threads = static_cast<int>(ZLV::threads_for_call());
  ZLV::FFTWPlan forward[3], backward[4];
  {
    ZLV::FFTWPlanner planner(threads);
    const int n0 = static_cast<int>(Nx), n1 = static_cast<int>(Ny), n2 = static_cast<int>(Nz);
    for (int c = 0; c < 3; ++c)
      forward[c].plan = fftw_plan_dft_r2c_3d(n0, n1, n2, R[c], as_fftw(C[c]), FFTW_ESTIMATE);
    for (int c = 0; c < 4; ++c)
      backward[c].plan = fftw_plan_dft_c2r_3d(n0, n1, n2, as_fftw(C[c]), R[c], FFTW_ESTIMATE);
    for (auto const& p : forward)
      if (p.plan == nullptr) ZLV::fail_fftw_plan();
    for (auto const& p : backward)
      if (p.plan == nullptr) ZLV::fail_fftw_plan();
  }

  // Node (i, j, k) at the eight places (i or Nx-1-i, j or Ny-1-j, k or Nz-1-k).
  ZLV::parallel_for(nx, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t k = 0; k < nz; ++k) {
          const double b[3] = {f.Bx(i, j, k), f.By(i, j, k), f.Bz(i, j, k)};
          const std::size_t I[2] = {i, Nx - 1 - i}, J[2] = {j, Ny - 1 - j}, K[2] = {k, Nz - 1 - k};
          for (std::size_t a : I)
            for (std::size_t bb : J) {
              const std::size_t row = (a * Ny + bb) * Nzp;
              for (int c = 0; c < 3; ++c) {
                R[c][row + K[0]] = b[c];
                R[c][row + K[1]] = b[c];
              }
            }
        }
  });
  for (auto const& p : forward) fftw_execute(p.plan);

  // A^ = i (k x B^)/k^2, PhiM^ = i (k . B^)/k^2 inside the cut-off box, zero
  // outside it and at k = 0.  The box |p|/n <= cutoff along every axis is
  // |k_d| <= cutoff pi/h_d, tested on the integers so that cutoff 1 keeps the
  // Nyquist modes whatever the rounding of k.
  const double dkx = ZLV::two_pi / (static_cast<double>(Nx) * f.hx);
  const double dky = ZLV::two_pi / (static_cast<double>(Ny) * f.hy);
  const double dkz = ZLV::two_pi / (static_cast<double>(Nz) * f.hz);
  auto within = [cutoff](double p_abs, std::size_t n) { return p_abs <= cutoff * static_cast<double>(n); };
  ZLV::parallel_for(Nx, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const double ps = p < nx ? static_cast<double>(p) : static_cast<double>(p) - static_cast<double>(Nx);
      const bool in_x = within(std::fabs(ps), nx);
      const double kx = ps * dkx;
      for (std::size_t q = 0; q < Ny; ++q) {
        const double qs = q < ny ? static_cast<double>(q) : static_cast<double>(q) - static_cast<double>(Ny);
        const bool in_xy = in_x && within(std::fabs(qs), ny);
        const double ky = qs * dky;
        for (std::size_t r = 0; r < Nzc; ++r) {
          const std::size_t s = (p * Ny + q) * Nzc + r;
          const double kz = static_cast<double>(r) * dkz;
          const double k2 = kx * kx + ky * ky + kz * kz;
          if (!(in_xy && within(static_cast<double>(r), nz)) || k2 == 0) {
            C[0][s] = C[1][s] = C[2][s] = C[3][s] = fftwComplex<double>();
            continue;
          }
          const fftwComplex<double> bx = C[0][s], by = C[1][s], bz = C[2][s];
          const fftwComplex<double> i_over_k2(0, 1 / k2);
          C[0][s] = i_over_k2 * (ky * bz - kz * by);
          C[1][s] = i_over_k2 * (kz * bx - kx * bz);
          C[2][s] = i_over_k2 * (kx * by - ky * bx);
          C[3][s] = i_over_k2 * (kx * bx + ky * by + kz * bz);
        }
      }
    }
  });
  for (auto const& p : backward) fftw_execute(p.plan);

  // The first octant, normalised (FFTW's backward transform is not).
  const double norm = 1 / static_cast<double>(real_size);
  ZLV::parallel_for(nx, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t k = 0; k < nz; ++k) {
          const std::size_t s = (i * Ny + j) * Nzp + k;
          cells(i, j, k) = StaticVector<4>(R[3][s] * norm, R[0][s] * norm, R[1][s] * norm, R[2][s] * norm);
        }
  });
  return mean;
}

// A(P) = sum over the faces, sum over their nodes Q, of
//   dS [ -(n x B)/(4 pi r) + (n . B)(n x r)/(4 pi r (r - n . r)) ],  r = P - Q:
// the surface current -n x B and the point charges -(n . B) dS with their
// Dirac strings along n, outside the box.  Charge and current terms are
// summed separately, each compensated.
void boundary_integral_potentials(FieldSample const& f, TMesh3d_CINT<StaticVector<4>>& cells) {
  const std::size_t n[3] = {f.nx, f.ny, f.nz};
  const double h[3] = {f.hx, f.hy, f.hz};
  Mesh3d const* B[3] = {&f.Bx, &f.By, &f.Bz};
  const double inv_4pi = 1 / (4 * ZLV::pi);
  ZLV::parallel_for(f.nx, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < f.ny; ++j)
        for (std::size_t k = 0; k < f.nz; ++k) {
          const double P[3] = {static_cast<double>(i) * h[0], static_cast<double>(j) * h[1],
                               static_cast<double>(k) * h[2]};
          KahanSum current[3], charge[3];
          // Faces normal to axis a, at its first (side 0, n = -e_a) and last
          // node (side 1, n = +e_a); b and c are the face's own axes.
          for (int a = 0; a < 3; ++a) {
            const int b = (a + 1) % 3, c = (a + 2) % 3;
            const double dS = h[b] * h[c];
            for (int side = 0; side < 2; ++side) {
              const double sign = side == 0 ? -1.0 : 1.0;
              const std::size_t ia = side == 0 ? 0 : n[a] - 1;
              for (std::size_t ib = 0; ib < n[b]; ++ib)
                for (std::size_t ic = 0; ic < n[c]; ++ic) {
                  std::size_t idx[3];
                  idx[a] = ia;
                  idx[b] = ib;
                  idx[c] = ic;
                  const double Bq[3] = {(*B[0])(idx[0], idx[1], idx[2]), (*B[1])(idx[0], idx[1], idx[2]),
                                        (*B[2])(idx[0], idx[1], idx[2])};
                  double r[3];
                  for (int d = 0; d < 3; ++d) r[d] = P[d] - static_cast<double>(idx[d]) * h[d];
                  const double rr = ZLV::hypot3(r[0], r[1], r[2]);
                  if (rr == 0) continue;
                  // n x V for n = sign e_a: component b is -sign V_c, component c is sign V_b.
                  const double w1 = dS * inv_4pi / rr;
                  current[b] += sign * Bq[c] * w1;
                  current[c] += -sign * Bq[b] * w1;
                  const double nr = sign * r[a];
                  const double gap = rr - nr;
                  if (gap == 0) continue;
                  const double w2 = dS * inv_4pi * sign * Bq[a] / (rr * gap);
                  charge[b] += -sign * r[c] * w2;
                  charge[c] += sign * r[b] * w2;
                }
            }
          }
          cells(i, j, k) = StaticVector<4>(0.0, current[0].sum + charge[0].sum, current[1].sum + charge[1].sum,
                                           current[2].sum + charge[2].sum);
        }
  });
}

}  // namespace

void Static_Magnetic_FieldMap::set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff) {
  ZLV::require_nonempty_mesh(cls, "Bx", Bx);
  ZLV::require_same_shape(cls, "By", Bx, By);
  ZLV::require_same_shape(cls, "Bz", Bx, Bz);
  const std::size_t nx = Bx.size1(), ny = Bx.size2(), nz = Bx.size3();

  // Obstacles: a node where any component is NaN; its field counts as zero.
  std::vector<char> obstacle(Bx.size(), 0);
  ZLV::parallel_for(nx, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t s = begin * ny * nz; s < end * ny * nz; ++s)
      if (std::isnan(Bx.data()[s]) || std::isnan(By.data()[s]) || std::isnan(Bz.data()[s])) {
        obstacle[s] = 1;
        Bx.data()[s] = By.data()[s] = Bz.data()[s] = 0;
      }
  });

  // Built aside and swapped in: a failure leaves the map as it was.
  TMesh3d_CINT<Cell> cells(nx, ny, nz);
  StaticVector<3> mean;
  const FieldSample sample{nx, ny, nz, Bx, By, Bz, g.hx, g.hy, g.hz};
  if (cutoff > 0)
    mean = spectral_potentials(sample, cutoff, cells);
  else
    boundary_integral_potentials(sample, cells);

  const Cell blocked(std::numeric_limits<double>::quiet_NaN());
  for (std::size_t s = 0; s < cells.size(); ++s)
    if (obstacle[s]) cells.data()[s] = blocked;
  mesh.swap(cells);
  B_mean = mean;
}
