#include "magnets/adiabatic_matching_device.hpp"

#include <cmath>
#include <limits>

Element::Field AdiabaticMatchingDevice::get_field(double x_mm, double y_mm, double z_mm, double) const {
  const double L_mm = ZLV::mm_per_m * length;
  if (z_mm < 0 || z_mm > L_mm) return {};
  const double r = std::sqrt(x_mm * x_mm + y_mm * y_mm);  // mm
  if (entrance_aperture >= 0 && exit_aperture >= 0) {
    const double along = L_mm > 0 ? z_mm / L_mm : 0;
    if (r > entrance_aperture + (exit_aperture - entrance_aperture) * along) {
      const StaticVector<3> lost(std::numeric_limits<double>::quiet_NaN());
      return {lost, lost};
    }
  }
  if (B0 == 0) return {static_E, static_B};
  const double c = 1 + mu * z_mm / ZLV::mm_per_m;
  const double Bs = B0 / c;  // T, on the axis
  if (r == 0) return {static_E, static_B + StaticVector<3>(0.0, 0.0, Bs)};
  // The paraxial expansion of div B = 0, curl B = 0 about the axis, with
  // Bz(0, z) = Bs and Bz^(n) = (-1)^n n! Bs k^n, summed:
  //   Br/r = Bs k / (q (1 + q)),  Bz = Bs / q,  q = sqrt(1 + e).
  const double k = mu / c / ZLV::mm_per_m;  // 1/mm
  const double e = (r * k) * (r * k);
  const double q = std::sqrt(1 + e);
  const double h = Bs * k / (q * (1 + q));  // Br/r, T/mm
  return {static_E, static_B + StaticVector<3>(x_mm * h, y_mm * h, Bs / q)};
}
