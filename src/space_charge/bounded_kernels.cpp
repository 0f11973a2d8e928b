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
static_assert(PipeImageColumn::table_terms == cheb_n + 1, "the antiderivative has one term more");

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

// Chebyshev polynomials T_0 .. T_{n-1} at s in [-1, 1].
template <int n>
void chebyshev_values(double s, double (&T)[n]) {
  T[0] = 1;
  if (n > 1) T[1] = s;
  for (int i = 2; i < n; ++i) T[i] = 2 * s * T[i - 1] - T[i - 2];
}

// sum_j a_j T_j(s) by Clenshaw's recurrence.
template <int n>
double clenshaw(double const (&a)[n], double s) {
  double b1 = 0, b2 = 0;
  for (int j = n - 1; j >= 1; --j) {
    const double b0 = 2 * s * b1 - b2 + a[j];
    b2 = b1;
    b1 = b0;
  }
  return s * b1 - b2 + a[0];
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
  // The series in sw of f at u.
  void column(double u, double (&e)[cheb_n]) const {
    double T[cheb_n];
    chebyshev_values(2 * u - 1, T);
    for (int j = 0; j < cheb_n; ++j) {
      double s = 0;
      for (int i = 0; i < cheb_n; ++i) s += c[i][j] * T[i];
      e[j] = s;
    }
  }
  double operator()(double u, double w) const {
    double e[cheb_n];
    column(u, e);
    return clenshaw(e, 2 * w / w_table - 1);
  }
  // The series in sw of the antiderivative B(u, w) = int_0^w f(u, w') dw':
  // the integrals of the T_j (int T_0 = T_1, int T_1 = T_2/4, int T_j =
  // T_{j+1}/(2(j+1)) - T_{j-1}/(2(j-1))), times dw/dsw = w_table/2, and the
  // constant that makes B(u, 0) = 0.
  void antiderivative_column(double u, double (&C)[cheb_n + 1]) const {
    double e[cheb_n + 2] = {};
    double f[cheb_n];
    column(u, f);
    for (int j = 0; j < cheb_n; ++j) e[j] = f[j];
    const double scale = w_table / 2;
    C[1] = scale * (e[0] - e[2] / 2);
    for (int j = 2; j <= cheb_n; ++j) C[j] = scale * (e[j - 1] - e[j + 1]) / (2 * j);
    double at_minus_one = 0;  // sum_j C_j T_j(-1) = sum_j C_j (-1)^j
    for (int j = cheb_n; j >= 1; --j) at_minus_one += (j % 2 == 0 ? C[j] : -C[j]);
    C[0] = -at_minus_one;
  }
};
ImageTable const& image_table() {
  static const ImageTable t;
  return t;
}

// log((z2 + r2)/(z1 + r1)) with r = hypot(z, rho), 0 < z1 + r1, without
// the cancellation of two close logarithms: the ratio minus one is
// (z2 - z1)(1 + (z1 + z2)/(r1 + r2))/(z1 + r1).
double log_ratio(double z1, double z2, double rho) {
  const double r1 = std::hypot(z1, rho), r2 = std::hypot(z2, rho);
  return std::log1p((z2 - z1) * (1 + (z1 + z2) / (r1 + r2)) / (z1 + r1));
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

// ------------------------------------------------ the pipe's image part along a cell

PipeImageColumn::PipeImageColumn(double rho, double R, double d) : rho_(rho), R_(R), outside_(rho >= R) {
  BesselZeros const& z = zeros();
  const double u = rho / R;
  if (!outside_) {
    image_table().antiderivative_column(u, table_);
    // Beyond zeta0 = w_table R: the series of G_pipe integrated term by
    // term, w_k J0(j_k u)/(2 pi j_k) (exp(-j_k w1) - exp(-j_k w2)), whose
    // terms fall below 1e-18 of the first once exp(-j_k w_table) does.
    while (n_far_ < max_far && std::exp(-z.j[n_far_] * w_table) >= 1e-18) {
      far_[n_far_] = z.weight[n_far_] * gsl_sf_bessel_J0(z.j[n_far_] * u) / (ZLV::two_pi * z.j[n_far_]);
      ++n_far_;
    }
    table_end_ = clenshaw(table_, 1.0);
  }
  if (d != 0) {
    // The copies |n| >= 3 of a coasting bunch, at least 3|d| - z+ >= |d|/2
    // away from a node of the mesh (which spans at most one period plus a
    // cell and a half): the terms down to exp(-j_k / 2 |d| / R) < 1e-18.
    const double reach = 0.5 * std::fabs(d) / R;
    for (int k = 0; k < BesselZeros::count && std::exp(-z.j[k] * reach) >= 1e-18; ++k)
      copies_.push_back(z.weight[k] * (outside_ ? 0.0 : gsl_sf_bessel_J0(z.j[k] * u)));
  }
}

double PipeImageColumn::table(double zeta) const { return clenshaw(table_, 2 * zeta / (w_table * R_) - 1); }

double PipeImageColumn::integral_nonnegative(double z1, double z2) const {
  constexpr double inv_four_pi = 1 / four_pi;
  if (outside_) return -inv_four_pi * log_ratio(z1, z2, rho_);
  const double zeta0 = w_table * R_;
  if (z2 <= zeta0) return table(z2) - table(z1);
  double value = 0;
  if (z1 < zeta0) {
    value = table_end_ - table(z1);
    z1 = zeta0;
  }
  BesselZeros const& z = zeros();
  const double w1 = z1 / R_, dw = (z2 - z1) / R_;
  double series = 0;
  for (int k = 0; k < n_far_; ++k) series += far_[k] * std::exp(-z.j[k] * w1) * -std::expm1(-z.j[k] * dw);
  return value + series - inv_four_pi * log_ratio(z1, z2, rho_);
}

double PipeImageColumn::integral(double z1, double z2) const {
  if (z1 >= 0) return integral_nonnegative(z1, z2);
  if (z2 <= 0) return integral_nonnegative(-z2, -z1);
  return integral_nonnegative(0, -z1) + integral_nonnegative(0, z2);
}

double PipeImageColumn::cell_average(double z, double hz) const {
  return integral(z - hz / 2, z + hz / 2) / hz;
}

double PipeImageColumn::far_copies(double z, double hz, double d) const {
  // sum_{n >= 3} [G_pipe(z + n d) + G_pipe(z - n d)] averaged over the cell:
  // per term of the series, exp(-k |t|) summed over the copies is
  // 2 cosh(k t) exp(-3 k d)/(1 - exp(-k d)), and its average over t in
  // [z-, z+] is expm1(k hz) (exp(k (z- - 3d)) + exp(-k (z+ + 3d)))/(k hz)
  // over 1 - exp(-k d).
  BesselZeros const& zs = zeros();
  const double period = std::fabs(d), zm = z - hz / 2, zp = z + hz / 2;
  double s = 0;
  for (std::size_t k = 0; k < copies_.size(); ++k) {
    const double kappa = zs.j[k] / R_;
    const double avg = std::expm1(kappa * hz) * (std::exp(kappa * (zm - 3 * period)) + std::exp(-kappa * (zp + 3 * period))) /
                       (kappa * hz);
    s += copies_[k] * avg / -std::expm1(-kappa * period);
  }
  return s / (ZLV::two_pi * R_);
}

// ------------------------------------------------ the round-pipe kernel

double IntegratedCoulomb_LongCylinder::operator()(double x, double y, double z, double hx, double hy,
                                                  double hz) const {
  const PipeImageColumn column(std::hypot(x, y), aperture);
  return node(column, x, y, z, hx, hy, hz);
}

double IntegratedCoulomb_LongCylinder::node(PipeImageColumn const& column, double x, double y, double z, double hx,
                                            double hy, double hz) const {
  return IntegratedCoulomb()(x, y, z, hx, hy, hz) + column.cell_average(z, hz);
}

double IntegratedCoulomb_LongCylinder::periodic(double x, double y, double z, double hx, double hy, double hz,
                                                double d) const {
  const PipeImageColumn column(std::hypot(x, y), aperture, d);
  return periodic_node(column, x, y, z, hx, hy, hz, d);
}

double IntegratedCoulomb_LongCylinder::periodic_node(PipeImageColumn const& column, double x, double y, double z,
                                                     double hx, double hy, double hz, double d) const {
  // The bunch and its copies within two periods: each a cell charge (K,
  // periodic_copy) plus the image part averaged over the cell; the copies
  // beyond, the pipe's Green's function averaged over the cell, from its
  // series (the free space part of those is screened by the wall).
  const double period = std::fabs(d);
  // The sum over all copies is periodic in z.  A displacement beyond two
  // periods (the cathode's images may lie periods away; the fill's own
  // reach at most one period and a cell) is taken from the copy nearest the
  // node, so that the copies near it are the cells and the series of the
  // far ones holds (it needs |z| + hz/2 < 3 d).
  if (std::fabs(z) > 2 * period) z -= period * std::nearbyint(z / period);
  double v = IntegratedCoulomb()(x, y, z, hx, hy, hz) + column.cell_average(z, hz);
  for (int n = 1; n <= 2; ++n)
    for (double t : {z - n * period, z + n * period}) v += periodic_copy(x, y, t, hx, hy, hz) + column.cell_average(t, hz);
  return v + column.far_copies(z, hz, d);
}

namespace {
// Fills a doubled mesh with value(column, a, b, r) over the x-y quadrant,
// one column of the pipe's image part per (a, b), m the z displacement in
// cells (fill_quadrants) or, for an even kernel, r itself on r <= Nz.
template <class Value>
void fill_pipe_columns(GreenMesh& mesh, double hx, double hy, double R, double d, bool even_in_z, Value&& value) {
  const std::size_t Mz = mesh.size3(), Nz = Mz / 2;
  GreensFunction::detail::for_each_xy_mirror(mesh, [&](std::size_t a, std::size_t b, auto&& store) {
    const double x = double(a) * hx, y = double(b) * hy;
    const PipeImageColumn column(std::hypot(x, y), R, d);
    if (even_in_z) {
      for (std::size_t c = 0; c <= Nz; ++c) {
        const double v = value(column, x, y, long(c));
        store(c, v);
        if (c > 0 && c < Nz) store(Mz - c, v);
      }
    } else {
      for (std::size_t r = 0; r < Mz; ++r) store(r, value(column, x, y, r <= Nz ? long(r) : long(r) - long(Mz)));
    }
  });
}
}  // namespace

template <>
void compute_mesh<IntegratedCoulomb_LongCylinder>(IntegratedCoulomb_LongCylinder kernel, GreenMesh& mesh, double hx,
                                                  double hy, double hz, double d) {
  image_table();  // built once, before the parallel fill
  zeros();
  fill_pipe_columns(mesh, hx, hy, kernel.aperture, d, true, [&](PipeImageColumn const& column, double x, double y, long c) {
    const double z = double(c) * hz;
    return d != 0 ? kernel.periodic_node(column, x, y, z, hx, hy, hz, d) : kernel.node(column, x, y, z, hx, hy, hz);
  });
}

template <>
void compute_image_mesh<IntegratedCoulomb_LongCylinder>(IntegratedCoulomb_LongCylinder kernel, GreenMesh& mesh,
                                                        double hx, double hy, double hz, double shift, double d) {
  image_table();
  zeros();
  fill_pipe_columns(mesh, hx, hy, kernel.aperture, d, false, [&](PipeImageColumn const& column, double x, double y, long m) {
    const double z = shift + double(m) * hz;
    return d != 0 ? kernel.periodic_node(column, x, y, z, hx, hy, hz, d) : kernel.node(column, x, y, z, hx, hy, hz);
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

// ---------------------------------------------------------------- plates

namespace {

// The potential (1/mm) of a unit charge spread over a cell of hx x hy x hz,
// seen at the displacement (x, y, z) from the cell's centre, where the
// cell lies transversely at least 6 transverse diagonals away: exact along
// z (the potential of a uniform segment of length hz), the transverse
// extent to second order (the fourth-order rest below 1e-6 of the value),
//   <psi> = psi + (hx^2 psi_xx + hy^2 psi_yy)/24,
// psi = Q(rho)/(4 pi hz), Q = asinh(z+/rho) - asinh(z-/rho), z+- = z +- hz/2.
double segment_cell(double x, double y, double z, double hx, double hy, double hz) {
  z = std::fabs(z);
  const double zp = z + hz / 2, zm = z - hz / 2;
  const double rho2 = x * x + y * y, rho = std::sqrt(rho2);
  const double rp = std::hypot(zp, rho), rm = std::hypot(zm, rho);
  // Q without the cancellation of two close arcsines where both ends lie
  // on one side: (z+ + r+)/(z- + r-) - 1 = hz (1 + (z+ + z-)/(r+ + r-))/(z- + r-).
  const double Q = zm >= 0 ? std::log1p(hz * (1 + (zp + zm) / (rp + rm)) / (zm + rm))
                           : std::asinh(zp / rho) + std::asinh(-zm / rho);
  // Q' = -(z+/r+ - z-/r-)/rho, Q'' = (z+/r+ - z-/r-)/rho^2 + z+/r+^3 - z-/r-^3;
  // psi_xx = Q'' x^2/rho^2 + Q' y^2/rho^3, psi_yy likewise.
  const double a = zp / rp - zm / rm;
  const double b = zp / (rp * rp * rp) - zm / (rm * rm * rm);
  const double Q1 = -a / rho, Q2 = a / rho2 + b;
  const double hx2 = hx * hx, hy2 = hy * hy;
  const double second = (Q2 * (hx2 * x * x + hy2 * y * y) / rho2 + Q1 * (hx2 * y * y + hy2 * x * x) / (rho2 * rho)) / 24;
  return (Q + second) / (four_pi * hz);
}

// The potential of an image cell: a cell charge of the same shape (a mirror
// image of a box is a box), at the displacement (x, y, z) from its centre.
// Far from it (4 cell diagonals) the point value with its cell corrections
// and near it in every direction the cell average, as periodic_copy takes
// them; in between, where only the cell's length reaches it (a long cell
// and a plate closer than the cell is long), the segment above.
double image_cell(double x, double y, double z, double hx, double hy, double hz) {
  const double rho2 = x * x + y * y, r2 = rho2 + z * z;
  const double diagonal2 = hx * hx + hy * hy + hz * hz;
  if (rho2 >= 36 * (hx * hx + hy * hy) && r2 < 16 * diagonal2) return segment_cell(x, y, z, hx, hy, hz);
  return periodic_copy(x, y, z, hx, hy, hz);
}

}  // namespace

double IntegratedCoulomb_HorizontalPlates::image_sum(double x, double y, double z, double hx, double hy,
                                                     double hz) const {
  double S = 0;
  if (std::isinf(half_gap)) return S;  // plates at infinity: no images
  for (int k = 1; k <= 32; ++k) {
    const double sigma = (k % 2 == 1) ? -1.0 : 1.0;
    S += sigma * (image_cell(x, 2 * k * half_gap + y, z, hx, hy, hz) + image_cell(x, 2 * k * half_gap - y, z, hx, hy, hz));
  }
  return S;
}

double IntegratedCoulomb_HorizontalPlates::operator()(double x, double y, double z, double hx, double hy,
                                                      double hz) const {
  // The free-space cell term stays at the origin node too: without it a
  // bunch far from both plates would lose the field of each cell's own
  // charge (a fifth of the vertical force of a flat bunch).
  return IntegratedCoulomb()(x, y, z, hx, hy, hz) + image_sum(x, y, z, hx, hy, hz);
}

double IntegratedCoulomb_HorizontalPlates::periodic(double x, double y, double z, double hx, double hy, double hz,
                                                    double d) const {
  // Each copy along z a cell charge (periodic_copy) with its plate images.
  auto copy = [&](double t) { return periodic_copy(x, y, t, hx, hy, hz) + image_sum(x, y, t, hx, hy, hz); };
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
