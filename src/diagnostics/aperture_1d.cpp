/*
 * Lengths given in m are stored in mm, and get_field compares the interpolated radius with the
 * particle's distance from the axis to return either a zero field or a NaN one.
 */
#include "diagnostics/aperture_1d.hpp"

#include <algorithm>
#include <climits>
#include <limits>

#include "numerics/mesh_checks.hpp"

Aperture_1d::Aperture_1d() : profile(4) {}

Aperture_1d::Aperture_1d(Mesh1d const& profile_m, double hz_m, double length_m)
    : profile(profile_m), hz(hz_m * ZLV::mm_per_m) {
  ZLV::require_spacing("Aperture_1d", "hz", hz_m);
  for (double& r : profile) r *= ZLV::mm_per_m;
  // One step per profile interval; an empty profile has none.
  const std::size_t intervals = profile.size() > 0 ? profile.size() - 1 : 0;
  // Capped before the cast, which could not represent a larger count as int.
  set_nsteps(static_cast<int>(std::min<std::size_t>(intervals, INT_MAX)));
  // Needs profile and hz already in mm: 5 nodes at 0.1 m with a negative length give z1 = 400 mm.
  set_length(length_m);
}

void Aperture_1d::set_hz(double hz_m) {
  hz = ZLV::checked_spacing_mm("Aperture_1d", "hz", hz_m);
}

void Aperture_1d::set_length(double L_m) {
  const std::size_t nz = profile.size();
  if (L_m < 0)
    z1 = static_cast<double>(nz > 0 ? nz - 1 : 0) * hz;
  else
    z1 = ZLV::mm_per_m * L_m + z0;
}

Element::Field Aperture_1d::get_field(double x_mm, double y_mm, double z_mm, double) const {
  const double zp = z0 + z_mm;  // mm, on the profile
  if (z_mm < 0 || z_mm > z1 - z0 || zp < 0 || zp > z1) return {};
  const double R = radius(z_mm);
  // With R = 5, the point (3, 4) gives 25 > 25, which is false, so it is lost.
  if (R * R > x_mm * x_mm + y_mm * y_mm) return {};
  const StaticVector<3> lost(std::numeric_limits<double>::quiet_NaN());
  return {lost, lost};
}
