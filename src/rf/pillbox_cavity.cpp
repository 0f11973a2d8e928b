#include "rf/pillbox_cavity.hpp"

#include <cmath>
#include <sstream>
#include <utility>

#include <gsl/gsl_sf_bessel.h>

#include "rf/rf_structure_common.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

GridCache<Pillbox_Cavity::KEY, Pillbox_Cavity::Grid> Pillbox_Cavity::field_table;

namespace {

constexpr std::size_t transverse_nodes = 203;  // nodes across [-R, R]
constexpr double nodes_per_radius = 101;       // node spacing R/101

using rf_structure::bessel;

// Whether an evanescent mode of amplitude A (V/m), order m, k and kz (1/mm)
// has finite terms at the radius r (mm): I_m and I_(m+-1) grow with r, so
// the largest radius of the grid decides for all of it.
bool mode_finite_at(double A, int m, double k, double kz, double r) {
  const double kr = std::sqrt(kz * kz - k * k);
  const double xi = kr * r;
  const double Zm = bessel(false, m, xi), lower = bessel(false, m - 1, xi), upper = bessel(false, m + 1, xi);
  const double q = (lower + upper) / (2 * kr);
  return std::isfinite(A * Zm) && std::isfinite(kz * A * q) && std::isfinite(k / ZLV::clight * A * q);
}

// The radial factors of a mode of azimuthal order m >= 0 at the radius r
// (mm), radial wave number kr (1/mm; J functions when J, else I), from the
// Bessel values Zm = Z_m(kr r), lower = Z_(m-1), upper = Z_(m+1):
// f = A Zm cos(m theta) and grad_perp f / kappa = A (q cos(m theta) r^ -
// p sin(m theta) theta^), the recurrences Z_m' = (Z_(m-1) - Z_(m+1))/2 and
// m Z_m/xi = (Z_(m-1) + Z_(m+1))/2 (signs of I: I_m' = (I_(m-1) + I_(m+1))/2,
// m I_m/xi = (I_(m-1) - I_(m+1))/2, kappa < 0).  At kr = 0 (kz = k) the
// limits of the series; order 1 is refused there.
struct Radial {
  double Zm, q, p;
};

inline Radial radial_factors(bool J, int m, double kr, double r, double Zm, double lower, double upper) {
  if (kr > 0) {
    if (J) return {Zm, (lower - upper) / (2 * kr), (lower + upper) / (2 * kr)};
    return {Zm, -(lower + upper) / (2 * kr), -(lower - upper) / (2 * kr)};
  }
  return {m == 0 ? 1.0 : 0.0, m == 0 ? -r / 2 : (m == 2 ? r / 4 : 0.0), m == 2 ? r / 4 : 0.0};
}

}  // namespace

double Pillbox_Cavity::tm010_axis_factor() {
  // The B-spline weights of the axis node along x and along y (those of
  // every z: Ez of TM010 does not vary along the cavity), over the nodes at
  // (i, j) R/101 from the axis, where J0(k r) = J0(2.40483 hypot(i, j)/101).
  static const double factor = [] {
    const mesh_detail::AxisWeights w = mesh_detail::bspline<0>(nodes_per_radius, transverse_nodes);
    const double axis = nodes_per_radius, step = rf_structure::j0_first_zero / nodes_per_radius;
    double sum = 0;
    for (std::size_t a = 0; a < w.count; ++a)
      for (std::size_t b = 0; b < w.count; ++b) {
        const double i = static_cast<double>(w.first + a) - axis, j = static_cast<double>(w.first + b) - axis;
        sum += w.w[a] * w.w[b] * bessel(true, 0, step * std::hypot(i, j));
      }
    return sum;
  }();
  return factor;
}

bool Pillbox_Cavity::KEY::operator<(KEY const& o) const {
  if (coefficients != o.coefficients) return coefficients < o.coefficients;
  if (rows != o.rows) return rows < o.rows;  // the same values in another shape
  if (frequency_Hz != o.frequency_Hz) return frequency_Hz < o.frequency_Hz;
  if (number_of_cells != o.number_of_cells) return number_of_cells < o.number_of_cells;
  return cell_length_mm < o.cell_length_mm;
}

Pillbox_Cavity::Pillbox_Cavity() : RF_Cells("Pillbox_Cavity") {}

Pillbox_Cavity::Pillbox_Cavity(MatrixNd const& coefficients_in, double frequency_Hz, double cell_length_m,
                               double number_of_cells)
    : RF_Cells("Pillbox_Cavity") {
  check_input(coefficients_in, frequency_Hz, cell_length_m * ZLV::mm_per_m, number_of_cells, true);
  set_up(frequency_Hz, number_of_cells);
  L = cell_length_m * ZLV::mm_per_m;
  coefficients = coefficients_in;
  update_variables();
  init_field();
  finish_set_up();
}

void Pillbox_Cavity::check_input(MatrixNd const& c, double frequency_Hz, double L_mm, double number_of_cells,
                                 bool geometry) {
  if (!geometry && c.empty()) return;  // no modes: no grid to build
  rf_structure::check_positive("Pillbox_Cavity", "cell length", L_mm);
  rf_structure::check_positive("Pillbox_Cavity", "frequency", frequency_Hz);
  rf_structure::check_planes("Pillbox_Cavity", number_of_cells, planes_per_cell);
  const double k = frequency_Hz * ZLV::two_pi / ZLV::s;
  const double r_max = std::sqrt(2.0) * rf_structure::radius_mm(frequency_Hz);  // the grid's corners, mm
  for (std::size_t m = 0; m < c.rows(); ++m)
    for (std::size_t j = 0; j < c.columns(); ++j) {
      if (!std::isfinite(c(m, j)))
        ZLV::fail("Pillbox_Cavity: the mode amplitudes must be finite numbers");
      if (c(m, j) == 0) continue;
      // A dipole row on an order with kz = k has no finite field: its
      // transverse field grows as 1/k_r.
      const double kz = static_cast<double>(j) * ZLV::pi / L_mm;
      if (m == 1 && rf_structure::at_cutoff(k, kz)) {
        std::ostringstream reason;
        reason << "Pillbox_Cavity: the dipole amplitude of longitudinal order " << j
               << " sits on kz = k, where its field has no finite limit";
        ZLV::fail(reason.str());
      }
      // An evanescent order (kz > k) grows as I_m(k_r r) ~ e^(k_r r) across
      // the cavity; beyond k_r r ~ 700 that overflows a double, so its grid
      // would hold infinities, and far beyond that (cells much shorter than
      // the radius: 1 cm at 1 MHz gives k_r r ~ 10^5) GSL's I_m takes tens
      // of microseconds per value for a grid of millions.
      if (kz > k && !mode_finite_at(c(m, j), static_cast<int>(m), k, kz, r_max)) {
        std::ostringstream reason;
        reason << "Pillbox_Cavity: the evanescent mode (" << m << ", " << j << ") grows as I_" << m
               << "(k_r r) with k_r r up to " << std::sqrt(kz * kz - k * k) * r_max
               << " on the field grid; its field overflows (the cells are too short for this frequency)";
        ZLV::fail(reason.str());
      }
    }
}

// kz_j = j pi / L per column; J functions where k >= kz.
void Pillbox_Cavity::update_variables() {
  kz.assign(coefficients.columns(), 0.0);
  for (std::size_t j = 0; j < kz.size(); ++j) kz[j] = static_cast<double>(j) * ZLV::pi / L;
  set_radial_wave_numbers([](double k, double kz_j) { return k >= kz_j; });
}

void Pillbox_Cavity::init_field() {
  if (coefficients.empty()) {
    grid = nullptr;
    return;
  }
  KEY key;
  key.rows = coefficients.rows();
  key.columns = coefficients.columns();
  key.coefficients.reserve(key.rows * key.columns);
  for (std::size_t m = 0; m < key.rows; ++m)
    for (std::size_t j = 0; j < key.columns; ++j) key.coefficients.push_back(coefficients(m, j));
  key.frequency_Hz = get_frequency();
  key.number_of_cells = N;
  key.cell_length_mm = L;
  grid = field_table.get(key, [&](Grid& g) { fill_grid(g); });
}

// Every mode is a transverse pattern times cos(kz z) or sin(kz z), so the
// grid is built as the sum over the longitudinal orders j of
//   (sum over m of the transverse terms of mode (m, j)) x cos or sin(kz_j z):
// the Bessel functions once per radius and order (the 203^2 nodes of a plane
// take 102 x 103 / 2 distinct radii, |x| and |y| in either order), the
// transverse sums once per node of a plane, and per node of the grid only
// the products with the tables of cos and sin along z.  The terms are those
// of get_field_analytic, summed in another order (equal to rounding).
void Pillbox_Cavity::fill_grid(Grid& g) const {
  const std::size_t rows = coefficients.rows(), columns = coefficients.columns();
  const double length = std::fabs(N) * L;
  const double k = omega;

  // cos(kz_j z) and sin(kz_j z) at the planes, z (mm) from the start of the
  // first cell, shifted by half a cell for N < 0: [j][l].
  std::vector<double> C(columns * nz), S(columns * nz);
  for (std::size_t l = 0; l < nz; ++l) {
    const double z = static_cast<double>(l) * length / static_cast<double>(nz - 1);
    const double zz = N < 0 ? z + L / 2 : z;
    for (std::size_t j = 0; j < columns; ++j) {
      C[j * nz + l] = std::cos(kz[j] * zz);
      S[j * nz + l] = std::sin(kz[j] * zz);
    }
  }

  // Z_n(k_r,j r) for n = 0 ... rows at the radii r = hypot(a, b) R/101,
  // 0 <= a <= b <= 101, index b (b + 1)/2 + a: [radius][j][n].
  const std::size_t half = static_cast<std::size_t>(nodes_per_radius);
  const std::size_t radii = (half + 1) * (half + 2) / 2, orders = rows + 1;
  auto radius_at = [&](std::size_t a, std::size_t b) {
    return std::hypot(static_cast<double>(a) * R / nodes_per_radius, static_cast<double>(b) * R / nodes_per_radius);
  };
  // Only the orders j that carry an amplitude: a far evanescent order costs
  // GSL tens of microseconds per I_n.
  std::vector<char> used(columns, 0);
  for (std::size_t m = 0; m < rows; ++m)
    for (std::size_t j = 0; j < columns; ++j)
      if (coefficients(m, j) != 0) used[j] = 1;
  std::vector<double> Z(radii * columns * orders, 0.0);
  ZLV::parallel_for(half + 1, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      ZLV::check_interrupt_in_part();
      for (std::size_t a = 0; a <= b; ++a) {
        const double r = radius_at(a, b);
        double* const out = &Z[(b * (b + 1) / 2 + a) * columns * orders];
        for (std::size_t j = 0; j < columns; ++j)
          if (used[j] && k_r[j] > 0)
            for (std::size_t n = 0; n < orders; ++n)
              out[j * orders + n] = bessel(propagating[j] != 0, static_cast<int>(n), k_r[j] * r);
      }
    }
  });

  g.resize(transverse_nodes, transverse_nodes, nz);
  ZLV::parallel_for(transverse_nodes, [&](std::size_t, std::size_t begin, std::size_t end) {
    // Per node of a plane and order j: the transverse factors of the five
    // components (Ez, Ex, Ey, Bx, By), then the five components along z.
    std::vector<double> T(5 * columns), line(5 * nz);
    for (std::size_t i = begin; i < end; ++i) {
      const double x = (static_cast<double>(i) - nodes_per_radius) * R / nodes_per_radius;
      const std::size_t a_i = i >= half ? i - half : half - i;
      for (std::size_t jy = 0; jy < transverse_nodes; ++jy) {
        ZLV::check_interrupt_in_part();
        const double y = (static_cast<double>(jy) - nodes_per_radius) * R / nodes_per_radius;
        const std::size_t a_j = jy >= half ? jy - half : half - jy;
        const std::size_t lo = std::min(a_i, a_j), hi = std::max(a_i, a_j);
        double const* const Zr = &Z[(hi * (hi + 1) / 2 + lo) * columns * orders];
        const double r = std::hypot(x, y), theta = std::atan2(y, x);
        const double ct = std::cos(theta), st = std::sin(theta);
        std::fill(T.begin(), T.end(), 0.0);
        for (std::size_t m = 0; m < rows; ++m) {
          const double cm = std::cos(static_cast<double>(m) * theta), sm = std::sin(static_cast<double>(m) * theta);
          for (std::size_t j = 0; j < columns; ++j) {
            const double A = coefficients(m, j);
            if (A == 0) continue;
            const bool J = propagating[j] != 0;
            double const* const z = Zr + j * orders;
            // Z_(-1) = -J_1 or I_1.
            const double lower = m > 0 ? z[m - 1] : (J ? -z[1] : z[1]);
            const Radial f = radial_factors(J, static_cast<int>(m), k_r[j], r, z[m], lower, z[m + 1]);
            const double Vx = f.q * cm * ct + f.p * sm * st;
            const double Vy = f.q * cm * st - f.p * sm * ct;
            double* const t = &T[5 * j];
            t[0] += A * f.Zm * cm;
            t[1] -= kz[j] * A * Vx;
            t[2] -= kz[j] * A * Vy;
            // B_perp = -i k/(c kappa) z x grad_perp f cos(kz z), z x V = (-Vy, Vx).
            t[3] += k / ZLV::clight * A * Vy;
            t[4] -= k / ZLV::clight * A * Vx;
          }
        }
        std::fill(line.begin(), line.end(), 0.0);
        double* const Ez = line.data();
        double* const Ex = Ez + nz;
        double* const Ey = Ex + nz;
        double* const Bx = Ey + nz;
        double* const By = Bx + nz;
        for (std::size_t j = columns; j-- > 0;) {
          const double tEz = T[5 * j], tEx = T[5 * j + 1], tEy = T[5 * j + 2], tBx = T[5 * j + 3], tBy = T[5 * j + 4];
          double const* const c = &C[j * nz];
          double const* const s = &S[j * nz];
          for (std::size_t l = 0; l < nz; ++l) {
            Ez[l] += tEz * c[l];
            Ex[l] += tEx * s[l];
            Ey[l] += tEy * s[l];
            Bx[l] += tBx * c[l];
            By[l] += tBy * c[l];
          }
        }
        for (std::size_t l = 0; l < nz; ++l) g(i, jy, l) = Node(Ex[l], Ey[l], Ez[l], Bx[l], By[l]);
      }
    }
  });
}

void Pillbox_Cavity::set_coefficients(MatrixNd const& c) {
  check_input(c, get_frequency(), L, N, false);
  rf_structure::Rebuild::on_a_copy(*this, [&c](Pillbox_Cavity& trial) { trial.coefficients = c; });
}

void Pillbox_Cavity::set_cell_length(double L_m) {
  const double L_mm = L_m * ZLV::mm_per_m;
  rf_structure::check_positive("Pillbox_Cavity", "cell length", L_mm);
  check_input(coefficients, get_frequency(), L_mm, N, false);
  rf_structure::Rebuild::on_a_copy(*this, [L_mm](Pillbox_Cavity& trial) { trial.L = L_mm; });
  L = L_mm;
  z1 = z0 + L;
}

RF_Field::ComplexField Pillbox_Cavity::get_field_analytic(double x, double y, double z) const {
  const double r = std::hypot(x, y);
  const double theta = std::atan2(y, x);
  const double zz = N < 0 ? z + L / 2 : z;
  const double k = omega;
  double Ex = 0, Ey = 0, Ez = 0, Bx = 0, By = 0;  // B: imaginary parts
  const std::size_t rows = coefficients.rows(), columns = coefficients.columns();
  for (std::size_t m = 0; m < rows; ++m) {
    const double cm = std::cos(static_cast<double>(m) * theta), sm = std::sin(static_cast<double>(m) * theta);
    const int order = static_cast<int>(m);
    for (std::size_t jj = columns; jj-- > 0;) {
      const double A = coefficients(m, jj);
      if (A == 0) continue;
      const double S = std::sin(kz[jj] * zz), C = std::cos(kz[jj] * zz);
      const bool J = propagating[jj] != 0;
      const double kr = k_r[jj];
      Radial f{0, 0, 0};
      if (kr > 0) {
        const double xi = kr * r;
        f = radial_factors(J, order, kr, r, bessel(J, order, xi), bessel(J, order - 1, xi), bessel(J, order + 1, xi));
      } else {
        f = radial_factors(J, order, kr, r, 0, 0, 0);
      }
      const double Zm = f.Zm, q = f.q, p = f.p;
      const double ct = std::cos(theta), st = std::sin(theta);
      const double Vx = q * cm * ct + p * sm * st;
      const double Vy = q * cm * st - p * sm * ct;
      Ez += A * Zm * cm * C;
      Ex -= kz[jj] * A * Vx * S;
      Ey -= kz[jj] * A * Vy * S;
      // B_perp = -i k/(c kappa) z x grad_perp f cos(kz z), z x V = (-Vy, Vx).
      Bx += k / ZLV::clight * A * Vy * C;
      By -= k / ZLV::clight * A * Vx * C;
    }
  }
  ComplexField f;
  f.first[0] = fftwComplex<double>(Ex);
  f.first[1] = fftwComplex<double>(Ey);
  f.first[2] = fftwComplex<double>(Ez);
  f.second[0] = fftwComplex<double>(0.0, Bx);
  f.second[1] = fftwComplex<double>(0.0, By);
  f.second[2] = fftwComplex<double>(0.0);
  return f;
}

// A MAD-X RFCAVITY row with VOLT = 0 (a ring's cavity switched off for a
// study) is such a cavity: integrated, it cost microseconds per particle
// for the straight line.  The field is undefined (NaN) beyond the radius R,
// which loses a particle there; the default circular aperture of radius R
// loses it first (a step ending outside is lost at its start either way),
// so the drift is exact only while the aperture holds every point inside
// R: an ellipse of half axes <= R, a rectangle whose corners lie within R.
bool Pillbox_Cavity::field_is_zero() const {
  if (static_B[0] != 0 || static_B[1] != 0 || static_B[2] != 0) return false;
  for (std::size_t m = 0; m < coefficients.rows(); ++m)
    for (std::size_t j = 0; j < coefficients.columns(); ++j)
      if (coefficients(m, j) != 0) return false;
  Aperture const& a = get_aperture();
  if (!a.is_active() || !(a.ax >= 0 && a.ay >= 0)) return false;
  if (a.shape == Aperture::RECTANGULAR) return a.ax * a.ax + a.ay * a.ay <= R * R;
  return a.ax <= R && a.ay <= R;
}

bool Pillbox_Cavity::grid_node(double x, double y, double z, Node& node) const {
  node = Node();
  const double zc = z0 + z;  // the entrance sits at z0 along the cavity
  if (!(zc >= z0 && zc <= z1)) return true;
  if (x * x + y * y > R * R) return false;
  if (grid == nullptr) return true;
  const double fx = (R + x) * nodes_per_radius / R;
  const double fy = (R + y) * nodes_per_radius / R;
  const double fz = static_cast<double>(nz - 1) * zc / (std::fabs(N) * L);
  node = (*grid)(fx, fy, fz);  // zero outside the grid
  return true;
}

Element::Field Pillbox_Cavity::get_field(double x, double y, double z, double t) const {
  if (omega != 0 && t0_is_unset()) rf_structure::warn_t0_unset("Pillbox_Cavity");
  Node n;
  Field f;
  if (!grid_node(x, y, z, n)) {
    f.first = f.second = StaticVector<3>(rf_structure::nan_value);
    return f;
  }
  const double zc = z0 + z;
  if (!(zc >= z0 && zc <= z1)) return f;  // no static field outside the cavity either
  const double phase = (t - get_t0()) * omega + phi;
  const double c = std::cos(phase), s = std::sin(phase);
  // Re(a e^{i phase}) = a cos(phase) for the real E; Re(i b e^{i phase}) = -b sin(phase) for B.
  f.first = StaticVector<3>(n[0] * c, n[1] * c, n[2] * c);
  f.second = StaticVector<3>(static_B[0] - n[3] * s, static_B[1] - n[4] * s, static_B[2]);
  return f;
}

RF_Field::ComplexField Pillbox_Cavity::get_field_complex(double x, double y, double z, double t) const {
  if (omega != 0 && t0_is_unset()) rf_structure::warn_t0_unset("Pillbox_Cavity");
  Node n;
  ComplexField f;
  if (!grid_node(x, y, z, n)) {
    for (int k = 0; k < 3; ++k) f.first[k] = f.second[k] = fftwComplex<double>(rf_structure::nan_value);
    return f;
  }
  const double zc = z0 + z;
  if (!(zc >= z0 && zc <= z1)) return f;
  const double phase = (t - get_t0()) * omega + phi;
  const fftwComplex<double> e(std::cos(phase), std::sin(phase));
  const fftwComplex<double> ie(-std::sin(phase), std::cos(phase));  // i e
  f.first[0] = n[0] * e;
  f.first[1] = n[1] * e;
  f.first[2] = n[2] * e;
  f.second[0] = n[3] * ie + static_B[0];
  f.second[1] = n[4] * ie + static_B[1];
  f.second[2] = fftwComplex<double>(static_B[2]);
  return f;
}
