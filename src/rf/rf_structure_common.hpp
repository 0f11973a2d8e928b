#ifndef ZELVO_RF_RF_STRUCTURE_COMMON_HPP
#define ZELVO_RF_RF_STRUCTURE_COMMON_HPP

// Pieces shared by the gridded RF elements (pillbox cavity, standing- and
// travelling-wave structures): the cavity radius, the input checks, the
// Bessel functions of both kinds, the reference-time warning, the setting of
// an unset t0 at the start of tracking, and the rebuild of the field tables
// on a copy.

#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_sf_bessel.h>

#include "beam/beam.hpp"
#include "rf/rf_field.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "numerics/static_vector.hpp"

namespace rf_structure {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The first zero of J0 as the radius rule uses it (R k = 2.40483).
constexpr double j0_first_zero = 2.40483;

// Radius (mm) of the pillbox whose TM010 mode has the frequency f (Hz).
inline double radius_mm(double frequency_Hz) { return j0_first_zero * ZLV::s / (ZLV::two_pi * frequency_Hz); }

// Z_n(x): J_n when J, else I_n; negative orders by J_-n = (-1)^n J_n, I_-n = I_n.
// An overflowing I (far evanescent orders) comes back infinite.
inline double bessel(bool J, int n, double x) {
  gsl_sf_result result;
  const int order = n < 0 ? -n : n;
  if (J) {
    gsl_sf_bessel_Jn_e(order, x, &result);
    return (n < 0 && (order & 1)) ? -result.val : result.val;
  }
  if (gsl_sf_bessel_In_e(order, x, &result) == GSL_EOVRFLW) return std::numeric_limits<double>::infinity();
  return result.val;
}

// kz equals k up to rounding: the transverse wave number k_r vanishes.
inline bool at_cutoff(double k, double kz) { return std::sqrt(std::fabs(k * k - kz * kz)) < 1e-7 * k; }

inline void check_positive(char const* element, char const* what, double value) {
  if (!(std::isfinite(value) && value > 0)) {
    std::ostringstream reason;
    reason << element << ": the " << what << " must be positive and finite, not " << value;
    ZLV::fail(reason.str());
  }
}

// trunc(planes_per_cell |N|) grid planes along z; at least two.
inline void check_planes(char const* element, double number_of_cells, std::size_t planes_per_cell) {
  const double planes = std::trunc(std::fabs(number_of_cells) * static_cast<double>(planes_per_cell));
  if (!(std::isfinite(number_of_cells) && planes >= 2)) {
    std::ostringstream reason;
    reason << element << ": " << number_of_cells << " cells give fewer than two grid planes along z (at least "
           << 2.0 / static_cast<double>(planes_per_cell) << " cells are needed)";
    ZLV::fail(reason.str());
  }
}

// Written whole under a lock of its own: evaluations on worker threads may
// meet an unset t0 at once (a correct set-up never takes this path).
inline void warn_t0_unset(char const* element) {
  static std::mutex lines;
  const std::string line = std::string("the reference time 't0' is not set in ") + element +
                           "(). Set it or use autophase() to have Zelvo set it for you.\n";
  std::lock_guard<std::mutex> lock(lines);
  ZLV::warning() << line;
}

// An unset t0 becomes the earliest time (mm/c) of the alive particles of the
// first bunch; a beam without bunches or without alive particles leaves it.
inline void set_unset_t0(RF_Field& element, Beam const& beam) {
  if (!element.t0_is_unset() || beam.empty()) return;
  const double t_min = beam[0].get_t_min();
  if (std::isfinite(t_min)) element.set_t0(t_min);
}

// The axis rule of the (r, z) structures: below this argument Z0 = 1 and
// Z1(xi)/xi = 1/2, the limits that keep the series continuous at r = 0.
constexpr double axis_argument = 4.2146848510894035e-08;

// Z0(xi) and Z1(xi)/xi (J when J, else I), with their limits on the axis.
inline void bessel_01(bool J, double xi, double& Z0, double& W) {
  if (std::fabs(xi) > axis_argument) {
    Z0 = bessel(J, 0, xi);
    W = bessel(J, 1, xi) / xi;
  } else {
    Z0 = 1;
    W = 0.5;
  }
}

// The Cartesian field of a cylindrically symmetric one (Ez, Er, B_theta,
// already multiplied by the time factor) at (x, y), r = hypot(x, y), plus a
// static magnetic field.  On the axis the radial parts vanish.
inline RF_Field::ComplexField cartesian(double x, double y, fftwComplex<double> Ez, fftwComplex<double> Er,
                                        fftwComplex<double> Btheta, StaticVector<3> const& static_B) {
  RF_Field::ComplexField f;
  const double r = std::hypot(x, y);
  f.first[2] = Ez;
  f.second[0] = fftwComplex<double>(static_B[0]);
  f.second[1] = fftwComplex<double>(static_B[1]);
  f.second[2] = fftwComplex<double>(static_B[2]);
  if (r != 0) {
    const double cx = x / r, cy = y / r;
    f.first[0] = cx * Er;
    f.first[1] = cy * Er;
    f.second[0] -= cy * Btheta;
    f.second[1] += cx * Btheta;
  }
  return f;
}

inline Element::Field real_part(RF_Field::ComplexField const& c) {
  Element::Field f;
  for (int i = 0; i < 3; ++i) {
    f.first[i] = c.first[i].real();
    f.second[i] = c.second[i].real();
  }
  return f;
}

inline RF_Field::ComplexField nan_field() {
  RF_Field::ComplexField f;
  for (int i = 0; i < 3; ++i) f.first[i] = f.second[i] = fftwComplex<double>(nan_value);
  return f;
}

inline void check_finite(char const* element, std::vector<double> const& values) {
  for (double v : values)
    if (!std::isfinite(v)) ZLV::fail(std::string(element) + ": the coefficients must be finite numbers");
}

// A setter's change of the parameters that determine the field (change(s)
// sets them on a structure s), made on a copy first: the copy recomputes its
// wave numbers and builds (or finds) its field grid, and only then does the
// element take over the coefficients, the wave numbers, the propagation
// flags, the plane count and the grid.  A failure on the way (memory,
// threads) leaves the element as it was.  Scalar parameters that change
// stays the setter's to store afterwards (a plain assignment cannot fail).
// The structures name Rebuild a friend.
struct Rebuild {
  template <class Structure, class Change>
  static void on_a_copy(Structure& element, Change&& change) {
    Structure trial(element);
    change(trial);
    trial.update_variables();
    trial.init_field();
    using std::swap;
    swap(element.coefficients, trial.coefficients);
    swap(element.kz, trial.kz);
    swap(element.k_r, trial.k_r);
    swap(element.propagating, trial.propagating);
    element.nz = trial.nz;
    element.grid = trial.grid;
  }
};

}  // namespace rf_structure

#endif
