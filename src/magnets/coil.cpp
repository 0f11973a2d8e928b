#include "magnets/coil.hpp"

#include <cfloat>
#include <cmath>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_ellint.h>

#include "numerics/upstream_root.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

namespace {

using ZLV::mm_per_m;
using ZLV::pi;

// The loop's field falls below this fraction of B0 beyond F.
constexpr double fringe_level = 1e-4;

// On-axis field of the loop at the axial distance x (mm), normalised to B0.
double on_axis(double R, double x) {
  const double d2 = R * R + x * x;
  return R * R * R / (std::sqrt(d2) * d2);
}

double fringe_target(double x, void* R) { return on_axis(*static_cast<double const*>(R), x) - fringe_level; }

// Carlson's RF(0, k'^2, 1) = K(k) and RD(0, k'^2, 1), with E(k) = RF - k^2 RD / 3,
// in GSL's single-precision mode (relative error about 1e-9); NaN when GSL
// reports a failure.
double RF(double kc2) {
  gsl_sf_result r;
  return gsl_sf_ellint_RF_e(0, kc2, 1, GSL_PREC_SINGLE, &r) == GSL_SUCCESS ? r.val : NAN;
}
double RD(double kc2) {
  gsl_sf_result r;
  return gsl_sf_ellint_RD_e(0, kc2, 1, GSL_PREC_SINGLE, &r) == GSL_SUCCESS ? r.val : NAN;
}

// The smallest k'^2 used: on the wire itself (g = 1, xi = 0), where the field
// diverges logarithmically, the field takes its value at k'^2 = DBL_EPSILON,
// about 3e-8 R from the wire.
constexpr double kc2_floor = DBL_EPSILON;

}  // namespace

Coil::Coil(double L_m, double B0_T, double R_m) : GenericField(L_m), B0(B0_T), R(R_m * mm_per_m) { set_F(); }

void Coil::set_R(double R_m) {
  R = R_m * mm_per_m;
  set_F();
}

void Coil::set_R_and_current(double R_m, double I_A) {
  R = R_m * mm_per_m;
  B0 = I_A / ((R_m + R_m) * A_per_T_m);
  set_F();
}

void Coil::set_F() {
  F = 0;
  if (R == 0) return;
  // b(x) = 1e-4 near x = 21.5 R: bracketed stepping upstream by R.
  gsl_function g{&fringe_target, &R};
  F = -ZLV::upstream_root(g, R, "Coil");
}

Element::Field Coil::get_field(double x, double y, double z, double) const {
  Field field{static_E, static_B};
  const double zeta = z - get_length() * mm_per_m / 2;
  if (zeta < -F || zeta > F || R == 0) return field;
  if (x == 0 && y == 0) {
    field.second[2] += B0 * on_axis(R, zeta);
    return field;
  }
  // The loop's field with g = r/R, xi = zeta/R, l^2 = (1 + g)^2 + xi^2,
  // k^2 = 4g/l^2 and h = l^2 k'^2 = (1 - g)^2 + xi^2 (Jackson's closed form):
  //   Br = B0/(pi l) (zeta/r) [(1 + g^2 + xi^2) E/h - K],
  //   Bz = B0/(pi l) [(1 - g^2 - xi^2) E/h + K].
  // With K = RF and E = RF - k^2 RD/3 the bracket of Br is
  // k^2 [RF/2 - (1 - k^2/2) RD/3] / k'^2, and k^2 zeta/r = 4 xi/l^2: no
  // division by r and no cancellation that grows near the axis.
  const double r = std::sqrt(x * x + y * y);
  const double g = r / R, xi = zeta / R;
  const double l2 = (1 + g) * (1 + g) + xi * xi;
  const double l = std::sqrt(l2);
  const double k2 = 4 * g / l2;
  const double h = (1 - g) * (1 - g) + xi * xi;
  const double kc2 = std::fmax(h / l2, kc2_floor);
  // k'^2 lies in [0, 1] for R > 0; a negative radius has no loop field, and
  // GSL is not asked.
  if (!(kc2 <= 1)) {
    field.second = StaticVector<3>(NAN);
    return field;
  }
  const double rf = RF(kc2), rd = RD(kc2);
  const double Br = B0 * 4 * xi / (pi * l * l2) * (rf / 2 - (1 - k2 / 2) * rd / 3) / kc2;
  const double E = rf - k2 * rd / 3;
  const double Bz = B0 / (pi * l) * ((1 - g * g - xi * xi) * E / (kc2 * l2) + rf);
  field.second[0] += Br * x / r;
  field.second[1] += Br * y / r;
  field.second[2] += Bz;
  return field;
}
