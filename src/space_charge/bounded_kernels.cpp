#include "space_charge/bounded_kernels.hpp"

#include <cmath>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_sf_bessel.h>

#include "runtime/constants.hpp"

namespace GreensFunction {

namespace {

// Point value 1/(4 pi r), 0 at the point itself.
inline double point(double x, double y, double t) {
  const double r = std::hypot(x, y, t);
  return r == 0 ? 0.0 : 1.0 / (four_pi * r);
}

// ---------------------------------------------------------------- round pipe

// The zeros j_k of J0 and the weights 1/(j_k J1(j_k)^2) of the pipe's series.
struct BesselZeros {
  static constexpr int count = 4096;
  std::vector<double> j, weight;
  BesselZeros() : j(count), weight(count) {
    for (int k = 0; k < count; ++k) {
      j[k] = gsl_sf_bessel_zero_J0(k + 1);
      const double J1 = gsl_sf_bessel_J1(j[k]);
      weight[k] = 1.0 / (j[k] * J1 * J1);
    }
  }
};
BesselZeros const& zeros() {
  static const BesselZeros z;
  return z;
}

// Tabulated image part of the unit pipe, f(u, w) = R I(u R, w R), for
// 0 <= u <= 1 and 0 <= w <= w_table: a tensor Chebyshev interpolant.
constexpr double w_table = 1.5;
constexpr int cheb_n = 30;  // nodes per axis

struct ImageIntegrand {
  double u, w;
};
// -1/(2 pi^2) K0(k)/I0(k) I0(k u) cos(k w), the exponentials of the scaled
// Bessel functions combined into exp(-k (2 - u)).
double image_integrand(double k, void* params) {
  auto const* p = static_cast<ImageIntegrand const*>(params);
  if (k == 0) return 0.0;  // integrable log singularity; never sampled by QAGS
  const double ratio = gsl_sf_bessel_K0_scaled(k) * gsl_sf_bessel_I0_scaled(k * p->u) / gsl_sf_bessel_I0_scaled(k);
  return -ratio * std::exp(-k * (2 - p->u)) * std::cos(k * p->w) / (2 * ZLV::pi * ZLV::pi);
}

double image_by_quadrature(double u, double w) {
  // A quadrature that stops short of its tolerance keeps its best value; the
  // table is checked against the Bessel series by the tests.
  gsl_error_handler_t* handler = gsl_set_error_handler_off();
  gsl_integration_workspace* ws = gsl_integration_workspace_alloc(2000);
  ImageIntegrand params{u, w};
  gsl_function f{&image_integrand, &params};
  double value = 0, error = 0;
  // exp(-k (2 - u)) is below 1e-26 beyond k = 60/(2 - u).
  gsl_integration_qags(&f, 0.0, 60.0 / (2 - u), 1e-15, 1e-11, 2000, ws, &value, &error);
  gsl_integration_workspace_free(ws);
  gsl_set_error_handler(handler);
  return value;
}

struct ImageTable {
  double c[cheb_n][cheb_n];  // coefficients c[i][j] of T_i(su) T_j(sw)
  ImageTable() {
    double node[cheb_n], values[cheb_n][cheb_n];
    for (int i = 0; i < cheb_n; ++i) node[i] = std::cos(ZLV::pi * (i + 0.5) / cheb_n);  // in [-1, 1]
    for (int a = 0; a < cheb_n; ++a)
      for (int b = 0; b < cheb_n; ++b) values[a][b] = image_by_quadrature((node[a] + 1) / 2, (node[b] + 1) * w_table / 2);
    for (int i = 0; i < cheb_n; ++i)
      for (int j = 0; j < cheb_n; ++j) {
        double s = 0;
        for (int a = 0; a < cheb_n; ++a)
          for (int b = 0; b < cheb_n; ++b)
            s += values[a][b] * std::cos(ZLV::pi * i * (a + 0.5) / cheb_n) * std::cos(ZLV::pi * j * (b + 0.5) / cheb_n);
        c[i][j] = s * (i == 0 ? 1.0 : 2.0) * (j == 0 ? 1.0 : 2.0) / (cheb_n * cheb_n);
      }
  }
  // Clenshaw along w for every u coefficient, then along u.
  double operator()(double u, double w) const {
    const double su = 2 * u - 1, sw = 2 * w / w_table - 1;
    double row[cheb_n];
    for (int i = 0; i < cheb_n; ++i) {
      double b1 = 0, b2 = 0;
      for (int j = cheb_n - 1; j >= 1; --j) {
        const double b0 = 2 * sw * b1 - b2 + c[i][j];
        b2 = b1;
        b1 = b0;
      }
      row[i] = sw * b1 - b2 + c[i][0];
    }
    double b1 = 0, b2 = 0;
    for (int i = cheb_n - 1; i >= 1; --i) {
      const double b0 = 2 * su * b1 - b2 + row[i];
      b2 = b1;
      b1 = b0;
    }
    return su * b1 - b2 + row[0];
  }
};
ImageTable const& image_table() {
  static const ImageTable t;
  return t;
}

// Sum over the copies n != 0 of a bunch with period d of the pipe's series,
// at 0 <= zeta <= d/2: sum_k w_k J0(j_k u) 2 cosh(k zeta)/(exp(k d) - 1),
// without the factor 1/(2 pi R).
double pipe_copies_series(double u, double zeta_R, double d_R) {
  BesselZeros const& z = zeros();
  double s = 0;
  for (int k = 0; k < BesselZeros::count; ++k) {
    const double a = std::exp(z.j[k] * (zeta_R - d_R));
    if (a < 1e-18) break;
    const double term = (a + std::exp(-z.j[k] * (zeta_R + d_R))) / (1 - std::exp(-z.j[k] * d_R));
    s += z.weight[k] * gsl_sf_bessel_J0(z.j[k] * u) * term;
  }
  return s;
}

}  // namespace

double pipe_series_potential(double rho, double zeta, double R, int n) {
  BesselZeros const& z = zeros();
  double s = 0;
  for (int k = 0; k < n && k < BesselZeros::count; ++k)
    s += z.weight[k] * gsl_sf_bessel_J0(z.j[k] * rho / R) * std::exp(-z.j[k] * zeta / R);
  return s / (ZLV::two_pi * R);
}

double pipe_image_potential(double rho, double zeta, double R) {
  const double u = rho / R, w = zeta / R;
  if (u >= 1) return -point(rho, 0, zeta);  // the potential of an axis charge vanishes there
  if (w < w_table) return image_table()(u, w) / R;
  BesselZeros const& z = zeros();
  double s = 0;
  for (int k = 0; k < BesselZeros::count; ++k) {
    const double e = std::exp(-z.j[k] * w);
    if (e < 1e-18) break;
    s += z.weight[k] * gsl_sf_bessel_J0(z.j[k] * u) * e;
  }
  return s / (ZLV::two_pi * R) - point(rho, 0, zeta);
}

double IntegratedCoulomb_LongCylinder::operator()(double x, double y, double z, double hx, double hy,
                                                  double hz) const {
  return IntegratedCoulomb()(x, y, z, hx, hy, hz) + pipe_image_potential(std::hypot(x, y), std::fabs(z), aperture);
}

double IntegratedCoulomb_LongCylinder::periodic(double x, double y, double z, double hx, double hy, double hz,
                                                double d) const {
  // K + [G_periodic(rho, zeta) - 1/(4 pi r)], with G_periodic the pipe's
  // Green's function summed over all copies; it is even about d/2, so it is
  // evaluated at the nearest copy distance zeta' <= d/2.  The copies within
  // two periods take their free-space part as cell charges (periodic_copy)
  // in place of the point charges of the series.
  const double R = aperture, rho = std::hypot(x, y);
  const double K = IntegratedCoulomb()(x, y, z, hx, hy, hz);
  const double zeta = std::fabs(z), period = std::fabs(d);
  double cells = 0;
  for (int n = 1; n <= 2; ++n)
    for (double t : {zeta - n * period, zeta + n * period})
      cells += periodic_copy(x, y, t, hx, hy, hz) - point(x, y, t);
  if (rho >= R) return K - point(x, y, z) + cells;
  double zp = std::fmod(zeta, period);
  if (zp > period / 2) zp = period - zp;
  const double copies = pipe_copies_series(rho / R, zp / R, period / R) / (ZLV::two_pi * R);
  const double nearest = pipe_image_potential(rho, zp, R) + copies;  // G_periodic - 1/(4 pi r(zeta'))
  return K + (point(x, y, zp) - point(x, y, z)) + nearest + cells;
}

template <>
void compute_mesh<IntegratedCoulomb_LongCylinder>(IntegratedCoulomb_LongCylinder kernel, GreenMesh& mesh, double hx,
                                                  double hy, double hz, double d) {
  image_table();  // built once, before the parallel fill
  zeros();
  fill_octants(mesh, [&](std::size_t a, std::size_t b, std::size_t c) {
    const double x = double(a) * hx, y = double(b) * hy, z = double(c) * hz;
    return d != 0 ? kernel.periodic(x, y, z, hx, hy, hz, d) : kernel(x, y, z, hx, hy, hz);
  });
}

namespace {
// The image kernel of a bounded kernel: its node value at each shifted displacement.
template <class K>
void fill_image_nodes(K const& kernel, GreenMesh& mesh, double hx, double hy, double hz, double shift, double d) {
  fill_quadrants(mesh, [&](std::size_t a, std::size_t b, long m) {
    const double x = double(a) * hx, y = double(b) * hy, z = shift + double(m) * hz;
    return d != 0 ? kernel.periodic(x, y, z, hx, hy, hz, d) : kernel(x, y, z, hx, hy, hz);
  });
}
}  // namespace

template <>
void compute_image_mesh<IntegratedCoulomb_LongCylinder>(IntegratedCoulomb_LongCylinder kernel, GreenMesh& mesh,
                                                        double hx, double hy, double hz, double shift, double d) {
  image_table();  // built once, before the parallel fill
  zeros();
  fill_image_nodes(kernel, mesh, hx, hy, hz, shift, d);
}

// ---------------------------------------------------------------- plates

double IntegratedCoulomb_HorizontalPlates::image_sum(double x, double y, double z) const {
  double S = 0;
  for (int k = 1; k <= 32; ++k) {
    const double sigma = (k % 2 == 1) ? -1.0 : 1.0;
    S += sigma * (point(x, 2 * k * half_gap + y, z) + point(x, 2 * k * half_gap - y, z));
  }
  return S;
}

double IntegratedCoulomb_HorizontalPlates::operator()(double x, double y, double z, double hx, double hy,
                                                      double hz) const {
  // The free-space cell term stays at the origin node too: without it a
  // bunch far from both plates would lose the field of each cell's own
  // charge (a fifth of the vertical force of a flat bunch).
  double V = IntegratedCoulomb()(x, y, z, hx, hy, hz);
  for (int k = 1; k <= 32; ++k) {
    const double sigma = (k % 2 == 1) ? -1.0 : 1.0;
    V += sigma * (point(x, 2 * k * half_gap + y, z) + point(x, 2 * k * half_gap - y, z));
  }
  return V;
}

double IntegratedCoulomb_HorizontalPlates::periodic(double x, double y, double z, double hx, double hy, double hz,
                                                    double d) const {
  // Each copy along z a cell charge (periodic_copy) with its plate images.
  auto copy = [&](double t) { return periodic_copy(x, y, t, hx, hy, hz) + image_sum(x, y, t); };
  double V = (*this)(x, y, z, hx, hy, hz);
  for (int m = 1; m <= 8; ++m) V += copy(m * d + z) + copy(m * d - z);
  return V;
}

template <>
void compute_mesh<IntegratedCoulomb_HorizontalPlates>(IntegratedCoulomb_HorizontalPlates kernel, GreenMesh& mesh,
                                                      double hx, double hy, double hz, double d) {
  fill_octants(mesh, [&](std::size_t a, std::size_t b, std::size_t c) {
    const double x = double(a) * hx, y = double(b) * hy, z = double(c) * hz;
    return d != 0 ? kernel.periodic(x, y, z, hx, hy, hz, d) : kernel(x, y, z, hx, hy, hz);
  });
}

template <>
void compute_image_mesh<IntegratedCoulomb_HorizontalPlates>(IntegratedCoulomb_HorizontalPlates kernel,
                                                            GreenMesh& mesh, double hx, double hy, double hz,
                                                            double shift, double d) {
  fill_image_nodes(kernel, mesh, hx, hy, hz, shift, d);
}

}  // namespace GreensFunction
