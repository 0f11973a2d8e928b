#include "magnets/toroidal_harmonics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_sf_hyperg.h>

namespace {

using ZLV::mm_per_m;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Compensated (Kahan) sum.
struct KahanSum {
  double sum = 0, carry = 0;
  void add(double v) {
    const double y = v - carry;
    const double t = sum + y;
    carry = (t - sum) - y;
    sum = t;
  }
};

// A coefficient of the expansion; an entry outside the matrix counts as 0.
double entry(MatrixNd const& M, std::size_t n, std::size_t m) {
  return n < M.rows() && m < M.columns() ? M(n, m) : 0.0;
}

bool gamma(double x, double& value) {
  gsl_sf_result r;
  if (gsl_sf_gamma_e(x, &r) != GSL_SUCCESS) return false;
  value = r.val;
  return true;
}

// Q^m_{k-1/2}(cosh eta), with ch = cosh eta, th = tanh eta and h = 1/ch^2:
//   sqrt(pi) Gamma(k+m+1/2) th^m / (Gamma(k+1) 2^(k+1/2) ch^(k+1/2)) 2F1((k+m+1/2)/2, (k+m+3/2)/2; k+1; h),
// sqrt(pi) taken as Gamma(1/2).  False when GSL reports a failure.
bool toroidal_Q(double k, double m, double ch, double th, double h, double& Q) {
  double sqrt_pi, g_num, g_den;
  if (!gamma(0.5, sqrt_pi) || !gamma(k + m + 0.5, g_num) || !gamma(k + 1, g_den)) return false;
  gsl_sf_result F;
  if (gsl_sf_hyperg_2F1_e((k + m + 0.5) / 2, (k + m + 1.5) / 2, k + 1, h, &F) != GSL_SUCCESS) return false;
  Q = sqrt_pi * g_num * std::pow(th, m) / (g_den * std::pow(2.0, k + 0.5) * std::pow(ch, k + 0.5)) * F.val;
  return true;
}

}  // namespace

ToroidalHarmonics::ToroidalHarmonics(double R_m, double r_m) {
  const double q = r_m / R_m;
  a = std::sqrt(1 - q * q) * R_m * mm_per_m;
}

Element::Field ToroidalHarmonics::get_field(double x, double y, double z, double) const {
  Field field{static_E, static_B};
  const double rho = std::hypot(x, y);
  if (rho == 0) return field;

  // Toroidal coordinates of the point: d1, d2 its distances from the focal
  // ring's far and near side in its meridian plane, p = d1 d2 and
  //   cosh eta = (a^2 + rho^2 + z^2)/p,  sinh eta = 2 a rho/p,
  //   cos xi = (rho^2 + z^2 - a^2)/p = cosh eta - (a/rho) sinh eta,  sin xi = 2 a z/p,
  //   D = cosh eta - cos xi = 2 a^2/p,
  // written without the differences of nearly equal numbers that the forms
  // on the right take near the focal plane and far from the ring.  xi lies in
  // (0, pi] above the focal plane and in [-pi, 0] in and below it.
  const double d1 = std::hypot(rho + a, z), d2 = std::hypot(rho - a, z), p = d1 * d2;
  const double r2 = rho * rho + z * z;
  const double sh = 2 * a * rho / p, ch = (a * a + r2) / p, th = 2 * a * rho / (a * a + r2);
  const double cos_xi = std::clamp((r2 - a * a) / p, -1.0, 1.0);
  const double xi = z > 0 ? std::atan2(2 * a * z, r2 - a * a) : -std::atan2(-2 * a * z, r2 - a * a);
  const double sin_xi = std::clamp(2 * a * z / p, -1.0, 1.0);
  const double D = 2 * a * a / p;
  const double phi = std::atan2(y, x);
  const double h = 1 / (ch * ch);

  // The derivatives of Phi / sqrt(D) by eta, xi and phi, less the M00 term:
  // dPhi/deta = sqrt(D) A_eta, dPhi/dxi = sqrt(D) A_xi, dPhi/dphi = sqrt(D) A_phi + M00.
  KahanSum A_eta, A_xi, A_phi;
  const std::size_t N = Mcc.rows(), M = Mcc.columns();
  for (std::size_t n = 0; n < N; ++n) {
    const double C = n == 0 ? 1 : n == 1 ? cos_xi : std::cos(double(n) * xi);
    const double S = n == 0 ? 0 : n == 1 ? sin_xi : std::sin(double(n) * xi);
    for (std::size_t m = 0; m < M; ++m) {
      const double cc = Mcc(n, m), cs = entry(Mcs, n, m), sc = entry(Msc, n, m), ss = entry(Mss, n, m);
      if (cc == 0 && cs == 0 && sc == 0 && ss == 0) continue;
      const double c = m == 0 ? 1 : m == 1 ? x / rho : std::cos(double(m) * phi);
      const double s = m == 0 ? 0 : m == 1 ? y / rho : std::sin(double(m) * phi);
      const double dn = double(n), dm = double(m);
      const double T = cc * C * c + cs * S * c + sc * C * s + ss * S * s;
      const double T_xi = dn * (cs * C * c - cc * S * c + ss * C * s - sc * S * s);
      const double T_phi = dm * (sc * C * c + ss * S * c - cc * C * s - cs * S * s);
      double Q1, Q2;
      if (!toroidal_Q(dn, dm, ch, th, h, Q1) || !toroidal_Q(dn + 1, dm, ch, th, h, Q2))
        return {StaticVector<3>(not_a_number), StaticVector<3>(not_a_number)};
      // d/deta of Q^m_{n-1/2}(cosh eta), from the recurrence
      // sinh(eta) dQ_nu/deta = (nu - m + 1) Q_{nu+1} - (nu + 1) cosh(eta) Q_nu.
      const double dQ1 = (dn - 0.5) * Q1 / th - (2 * dn * ch * Q1 - (dn - dm + 0.5) * Q2) / sh;
      A_eta.add(T * (sh / (2 * D) * Q1 + dQ1));
      A_xi.add((T_xi + T * sin_xi / (2 * D)) * Q1);
      A_phi.add(T_phi * Q1);
    }
  }

  // B = -mu0 grad Phi with the scale factors a/D (eta, xi) and a sinh(eta)/D
  // (phi), lengths in mm: mu0 per mm is 1000 mu0 T/A.
  const double mu0_per_mm = ZLV::mu0 * mm_per_m;
  const double G = -std::pow(D, 1.5) / a;
  const double B_eta = G * A_eta.sum * mu0_per_mm;
  const double B_xi = G * A_xi.sum * mu0_per_mm;
  const double B_phi = (G * A_phi.sum / sh - M00 * D / (a * sh)) * mu0_per_mm;

  // The unit vectors of eta and xi in the (rho, z) plane.
  const double u = 1 - ch * cos_xi, v = sh * sin_xi;
  const double B_rho = (u * B_eta - v * B_xi) / D;
  const double B_z = -(v * B_eta + u * B_xi) / D;
  field.second[0] += B_rho * x / rho - B_phi * y / rho;
  field.second[1] += B_rho * y / rho + B_phi * x / rho;
  field.second[2] += B_z;
  return field;
}
