// The electric and magnetic fields of a plasma's own charge and current.
//
// The node charges q = n V Q (e; V the cell volume) and the currents q beta
// are convolved with a Green's function by real FFTs on the mesh doubled in
// every direction (MeshConvolution), which makes the circular convolution
// the open-boundary one on the plasma's nodes:
//   phi(r) = sum q G(r - r') e/eps0,      A(r) = sum q beta G(r - r') e/(eps0 c),
// with the cell-averaged Coulomb kernel G = <1/(4 pi r)>, or its screened
// (Yukawa) form exp(-r/lambda_D)/(4 pi r) when the plasma parameter -- the
// density-weighted mean of n lambda_D^3 -- exceeds 1, lambda_D the mean Debye
// length.  Each spectrum is also multiplied by sinc(pi a/Mx) sinc(pi b/My)
// sinc(pi c/Mz), the spread of each node's charge over its cell.
//
// Units: charges in e and kernels in 1/mm, so phi [V] = conv 1000/(eps0/e)
// and A [T m] = phi_beta/c; the magnetic map takes its potentials in T um.
// The kernel is transformed once and the four passes (q, q beta_x, q beta_y,
// q beta_z) share one work mesh, one spectrum and one pair of plans.

#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include "beam/safe_norms.hpp"
#include "fieldmaps/static_electric_field_map.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
#include "fields/mesh_convolution.hpp"
#include "plasma/debug_dump.hpp"
#include "plasma/plasma.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

// sin(u)/u with its series near 0 (the terms that matter in double precision).
double sinc(double u) {
  const double a = std::fabs(u);
  if (a >= 0.011048543456039806) return std::sin(u) / u;
  if (a < 0x1p-26) return 1;
  const double u2 = u * u;
  return a >= 0x1p-13 ? 1 - u2 / 6 + u2 * u2 / 120 : 1 - u2 / 6;
}

// The spread factor along one doubled axis of M nodes: entry a for the wave
// numbers a = 0 .. M - 1 (signed index a - M above the half) or, for the
// half spectrum along z, a = 0 .. M/2.
std::vector<double> spread_factors(std::size_t M, std::size_t entries) {
  std::vector<double> f(entries);
  const std::size_t half = M / 2;
  for (std::size_t a = 0; a < entries; ++a) {
    const double signed_a = a <= half ? double(a) : double(a) - double(M);
    f[a] = sinc(ZLV::pi * signed_a / double(M));
  }
  return f;
}

}  // namespace

namespace GreensFunction {

void compute_yukawa_mesh(GreenMesh& G, double lambda_mm, double hx_mm, double hy_mm, double hz_mm) {
  if (lambda_mm == 0) {
    G.set_zero();
    return;
  }
  compute_mesh(IntegratedCoulomb(), G, hx_mm, hy_mm, hz_mm, 0.0);
  const std::size_t Mx = G.size1(), My = G.size2(), Mz = G.size3();
  double* g = G.data();
  ZLV::parallel_for(Mx, [&](std::size_t, std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const double x = double(std::min(i, Mx - i)) * hx_mm;
      for (std::size_t j = 0; j < My; ++j) {
        const double y = double(std::min(j, My - j)) * hy_mm;
        double* row = g + (i * My + j) * Mz;
        for (std::size_t k = 0; k < Mz; ++k) {
          const double z = double(std::min(k, Mz - k)) * hz_mm;
          row[k] *= std::exp(-ZLV::hypot3(x, y, z) / lambda_mm);
        }
      }
    }
  });
}

}  // namespace GreensFunction

std::pair<Static_Electric_FieldMap, Static_Magnetic_FieldMap> Plasma::get_self_fields() const {
  require_spaced_mesh("Plasma::get_self_fields()");
  const std::size_t Nx = mesh.size1(), Ny = mesh.size2(), Nz = mesh.size3();
  const double hx_ = hx(), hy_ = hy(), hz_ = hz();

  // One convolution with its three plans; a plan that cannot be made is
  // refused before any work, the plasma untouched.
  MeshConvolution conv = [&] {
    try {
      return MeshConvolution(Nx, Ny, Nz);
    } catch (ZLV::EXCEPTION) {
      ZLV::fail("failed to compute Plasma's self fields");
    }
  }();

  const double Lambda = get_average_plasma_parameter();
  const bool yukawa = Lambda > 1;
  if (ZLV::debug_requested())
    ZLV::info() << (yukawa ? "using Yukawa potential\n" : "using Coulomb potential\n");
  if (yukawa)
    GreensFunction::compute_yukawa_mesh(conv.green_mesh(), get_average_debye_length() * ZLV::mm_per_m, hx_, hy_, hz_);
  else
    GreensFunction::compute_mesh(GreensFunction::IntegratedCoulomb(), conv.green_mesh(), hx_, hy_, hz_, 0.0);
  conv.transform_green();

  // The weights of the four passes at every node: q, q beta (e).
  const double volume_m3 = hx_ * hy_ * hz_ / 1e9;
  TMesh3d<StaticVector<4>> weights(Nx, Ny, Nz);
  for (std::size_t e = 0; e < mesh.size(); ++e) {
    Cell const& c = mesh.data()[e];
    const double q = c.density * volume_m3 * Q;
    const StaticVector<3> beta = c.velocity(mass);
    weights.data()[e] = {q, q * beta[0], q * beta[1], q * beta[2]};
  }

  const std::size_t Mx = 2 * Nx, My = 2 * Ny, Mz = 2 * Nz;
  const std::vector<double> sx = spread_factors(Mx, Mx), sy = spread_factors(My, My), sz = spread_factors(Mz, Nz + 1);
  Mesh3d phi(Nx, Ny, Nz), Ax(Nx, Ny, Nz), Ay(Nx, Ny, Nz), Az(Nx, Ny, Nz), zero(Nx, Ny, Nz);
  Mesh3d* results[4] = {&phi, &Ax, &Ay, &Az};
  for (std::size_t pass = 0; pass < 4; ++pass) {
    conv.load_source(weights, pass);
    conv.transform_source();
    fftwComplex<double>* s = conv.source_spectrum().data();
    fftwComplex<double> const* g = conv.green_spectrum().data();
    const std::size_t Kz = Nz + 1;
    ZLV::parallel_for(Mx, [&](std::size_t, std::size_t a0, std::size_t a1) {
      for (std::size_t a = a0; a < a1; ++a)
        for (std::size_t b = 0; b < My; ++b) {
          const double sab = sx[a] * sy[b];
          const std::size_t row = (a * My + b) * Kz;
          for (std::size_t c = 0; c < Kz; ++c) s[row + c] = s[row + c] * g[row + c] * (sab * sz[c]);
        }
    });
    conv.transform_back();
    conv.store(*results[pass], 0);
  }

  // phi [V] = conv mm_per_m e/eps0; A [T um] = 1e6 A [T m] = 1e6 phi_beta/c.
  const double to_volt = ZLV::mm_per_m / (ZLV::eps0 * ZLV::C);
  const double to_T_um = to_volt / ZLV::clight * 1e6;
  for (double& v : phi) v *= to_volt;
  for (Mesh3d* A : {&Ax, &Ay, &Az})
    for (double& v : *A) v *= to_T_um;

  const double x0 = -rx / ZLV::mm_per_m, y0 = -ry / ZLV::mm_per_m, L = length / ZLV::mm_per_m;
  const double hx_m = hx_ / ZLV::mm_per_m, hy_m = hy_ / ZLV::mm_per_m, hz_m = hz_ / ZLV::mm_per_m;
  // The maps are built in place in the pair (field maps copy, never move).
  return std::pair<Static_Electric_FieldMap, Static_Magnetic_FieldMap>(
      std::piecewise_construct, std::forward_as_tuple(phi, x0, y0, hx_m, hy_m, hz_m, L),
      std::forward_as_tuple(Ax, Ay, Az, zero, x0, y0, hx_m, hy_m, hz_m, L));
}
