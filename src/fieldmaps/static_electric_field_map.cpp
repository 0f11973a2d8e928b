/*
 * Evaluates a static electric field as the gradient of a potential mesh plus a constant mean
 * field. The potential is either copied from the caller or recovered from three sampled components
 * by a Fourier inversion, and both routes end by swapping a finished mesh into Phi. The geometry g
 * has to hold its spacings before the inversion, which builds its wave numbers from them;
 * get_field later divides by the same spacings. Step count and length are derived from the node
 * count along z, so the constructors set them last.
 */
#include "fieldmaps/static_electric_field_map.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "beam/kahan_sum.hpp"
#include "numerics/mesh_checks.hpp"
#include "numerics/fftw_complex.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace {

constexpr char const* cls = "Static_Electric_FieldMap";

// One step per interval between z nodes, so 101 nodes give 100; nz must be at least 1, or the
// subtraction wraps round.
int steps_of(std::size_t nz) { return static_cast<int>(std::min<std::size_t>(nz - 1, INT_MAX)); }

using PhiMesh = TMesh3d_CINT<double, fftwAllocator<double>>;
using ComplexArray = std::vector<fftwComplex<double>, fftwAllocator<fftwComplex<double>>>;

fftw_complex* as_fftw(ComplexArray& a) { return reinterpret_cast<fftw_complex*>(a.data()); }

// The periodic inversion spreads one NaN or infinity over every node.
void require_finite(char const* arg, Mesh3d const& m) {
  for (std::size_t s = 0; s < m.size(); ++s)
    if (!std::isfinite(m.data()[s])) {
      // Undoes s = (i ny + j) nz + k: with ny = 3 and nz = 4, s = 23 gives node (1, 2, 3).
      const std::size_t nz = m.size3(), ny = m.size2();
      ZLV::fail(std::string(cls) + ": field " + arg + " is not finite at node (" + std::to_string(s / (ny * nz)) +
                ", " + std::to_string(s / nz % ny) + ", " + std::to_string(s % nz) +
                "); the potential of a periodic field needs finite values everywhere");
    }
}

// Compensated, so that rounding does not build up over a large mesh; an empty mesh would give 0/0.
double mean_of(Mesh3d const& m) {
  KahanSum s;
  for (double v : m.nodes()) s += v;
  return s.sum / static_cast<double>(m.size());
}

}  // namespace

Static_Electric_FieldMap::Static_Electric_FieldMap(Mesh3d const& Phi_V, double x0_m, double y0_m, double hx_m,
                                                   double hy_m, double hz_m, double length_m)
    : g(ZLV::checked_geometry(cls, x0_m, y0_m, hx_m, hy_m, hz_m)) {
  ZLV::require_nonempty_mesh(cls, "Phi", Phi_V);
  PhiMesh phi(Phi_V);
  Phi.swap(phi);
  set_nsteps(steps_of(Phi.size3()));
  // A negative length reads Phi.size3(), hence after the swap: 101 nodes 2 mm apart put the exit
  // at 200 mm.
  set_length(length_m);
}

Static_Electric_FieldMap::Static_Electric_FieldMap(Mesh3d const& Ex, Mesh3d const& Ey, Mesh3d const& Ez, double x0_m,
                                                   double y0_m, double hx_m, double hy_m, double hz_m,
                                                   double length_m, double cutoff)
    : g(ZLV::checked_geometry(cls, x0_m, y0_m, hx_m, hy_m, hz_m)) {
  set_Ex_Ey_Ez(Ex, Ey, Ez, cutoff);
  set_nsteps(steps_of(Phi.size3()));
  set_length(length_m);
}

Mesh3d Static_Electric_FieldMap::get_Phi() const { return Mesh3d(Phi); }

Element::Field Static_Electric_FieldMap::get_field(double x_mm, double y_mm, double z_mm, double) const {
  double u, v, w;
  if (!g.locate(x_mm, y_mm, z_mm, Phi.size1(), Phi.size2(), u, v, w)) return {};
  double dx, dy, dz;  // V per node step; zero beyond the last node along z
  // A potential rising 5 V per node step with hx = 2 mm gives Ex = -2500 V/m on top of the mean.
  ZLV::bspline_gradient(Phi, u, v, w, dx, dy, dz);
  // V/mm to V/m.
  return {StaticVector<3>(E_mean[0] - ZLV::mm_per_m * dx / g.hx, E_mean[1] - ZLV::mm_per_m * dy / g.hy,
                          E_mean[2] - ZLV::mm_per_m * dz / g.hz),
          StaticVector<3>()};
}

void Static_Electric_FieldMap::set_Ex_Ey_Ez(Mesh3d const& Ex, Mesh3d const& Ey, Mesh3d const& Ez, double cutoff) {
  ZLV::require_nonempty_mesh(cls, "Ex", Ex);
  ZLV::require_same_shape(cls, "Ey", Ex, Ey);
  ZLV::require_same_shape(cls, "Ez", Ex, Ez);
  require_finite("Ex", Ex);
  require_finite("Ey", Ey);
  require_finite("Ez", Ez);
  // Real input has a conjugate-symmetric spectrum, so nz/2 + 1 modes along z suffice: 5 for nz =
  // 8, 4 for nz = 7.
  const std::size_t nx = Ex.size1(), ny = Ex.size2(), nz = Ex.size3(), nzc = nz / 2 + 1;
  if (nx > INT_MAX || ny > INT_MAX || nz > INT_MAX) ZLV::fail_fftw_plan();  // FFTW's int sizes

  const StaticVector<3> mean(mean_of(Ex), mean_of(Ey), mean_of(Ez));
  // Built aside and swapped in: a failure leaves the map as it was.
  PhiMesh P(nx, ny, nz);
  const std::size_t complex_size = mesh_detail::node_count(nx, ny, nzc);
  ComplexArray X(complex_size), Y(complex_size), W(complex_size);
  ZLV::FFTWPlan F, G;
  {
    ZLV::FFTWPlanner planner(static_cast<int>(ZLV::threads_for_call()));
    const int n0 = static_cast<int>(nx), n1 = static_cast<int>(ny), n2 = static_cast<int>(nz);
    // FFTW_ESTIMATE plans without touching the arrays, and P and W serve only as templates for
    // size and alignment.
    F.plan = fftw_plan_dft_r2c_3d(n0, n1, n2, P.data(), as_fftw(W), FFTW_ESTIMATE);
    G.plan = fftw_plan_dft_c2r_3d(n0, n1, n2, as_fftw(W), P.data(), FFTW_ESTIMATE);
    if (F.plan == nullptr || G.plan == nullptr) ZLV::fail_fftw_plan();
  }
  // The transforms of the three components; every array is FFTW-aligned, so
  // the one plan runs on each of them.
  std::copy(Ex.begin(), Ex.end(), P.begin());
  fftw_execute_dft_r2c(F.plan, P.data(), as_fftw(X));
  std::copy(Ey.begin(), Ey.end(), P.begin());
  fftw_execute_dft_r2c(F.plan, P.data(), as_fftw(Y));
  // Ez goes last because its spectrum lands in W, which the loop below turns into that of Phi in
  // place.
  std::copy(Ez.begin(), Ez.end(), P.begin());
  fftw_execute_dft_r2c(F.plan, P.data(), as_fftw(W));

  // E = -grad Phi: E^ = -i k Phi^, so Phi^ = i (k . E^)/k^2.  The cut-off
  // |k_d| <= cutoff pi/h_d is 2 |index| <= cutoff n_d, tested on the integers
  // so that cutoff 1 keeps the Nyquist modes whatever the rounding of k.
  const double dkx = ZLV::two_pi / (g.hx * static_cast<double>(nx));
  const double dky = ZLV::two_pi / (g.hy * static_cast<double>(ny));
  const double dkz = ZLV::two_pi / (g.hz * static_cast<double>(nz));
  // With cutoff 0.5 and n = 100 the modes up to |index| = 25 pass.
  auto within = [cutoff](double index_abs, std::size_t n) { return 2 * index_abs <= cutoff * static_cast<double>(n); };
  for (std::size_t i = 0; i < nx; ++i) {
    // Indices past the middle stand for negative frequencies: for nx = 8, i = 5, 6, 7 become -3,
    // -2, -1.
    const double is = 2 * i <= nx ? static_cast<double>(i) : static_cast<double>(i) - static_cast<double>(nx);
    for (std::size_t j = 0; j < ny; ++j) {
      const double js = 2 * j <= ny ? static_cast<double>(j) : static_cast<double>(j) - static_cast<double>(ny);
      const bool in_xy = within(std::fabs(is), nx) && within(std::fabs(js), ny);
      const double kx = is * dkx, ky = js * dky;
      for (std::size_t l = 0; l < nzc; ++l) {
        const std::size_t s = (i * ny + j) * nzc + l;
        const double kz = static_cast<double>(l) * dkz;
        const double k2 = kx * kx + ky * ky + kz * kz;
        // The constant mode would divide by k2 = 0; its field is already held in mean.
        if ((i == 0 && j == 0 && l == 0) || !(in_xy && within(static_cast<double>(l), nz))) {
          W[s] = fftwComplex<double>();
          continue;
        }
        W[s] = fftwComplex<double>(0, 1 / k2) * (kx * X[s] + ky * Y[s] + kz * W[s]);
      }
    }
  }
  // This transform may overwrite W, which is not read again.
  fftw_execute(G.plan);
  // FFTW's transforms are unnormalised; k in 1/mm and E in V/m give mV.
  const double scale = 1 / (static_cast<double>(nx * ny * nz) * ZLV::mm_per_m);
  for (double& phi : P) phi *= scale;

  // Phi and E_mean belong to the same field and change together, after the last step that can
  // fail.
  Phi.swap(P);
  E_mean = mean;
}
