#include "volume/volume_reach.hpp"

#include <cmath>
#include <limits>

#include "volume/volume.hpp"

VolumeReach::VolumeReach(Volume const& v, std::vector<Frame> const& frames) {
  const StaticVector<3> z_axis(0.0, 0.0, 1.0);
  for (Volume::Placement const& p : v.get_element_placements()) {
    if (p.boundless) field_everywhere = true;
    if (p.length > 0 || std::isnan(p.length))  // a NaN length counts as a slab
      slabs.push_back(Slab{p.field_frame.get_origin(), p.field_frame.vector_to_parent(z_axis), p.length});
  }
  for (Frame const& f : frames) planes.push_back(Slab{f.get_origin(), f.vector_to_parent(z_axis), 0.0});
  const StaticVector<3> E = v.get_static_Efield(), B = v.get_static_Bfield();
  for (std::size_t i = 0; i < 3; ++i)
    if (E[i] != 0 || B[i] != 0) field_everywhere = true;
  aperture = v.get_aperture().is_active();
}

bool VolumeReach::stranded(ParticleT const& p, double chunk_start, bool backward) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (p.lifetime != inf) return false;                       // it decays
  if (!backward ? p.t1 != inf : p.t0 != -inf) return false;  // it is absorbed
  const StaticVector<3> r(p.X, p.Y, p.Z), P(p.Px, p.Py, p.Pz);
  if (P[0] == 0 && P[1] == 0 && P[2] == 0) {
    // At rest over the whole chunk: active since its start.
    return !backward ? p.t0 <= chunk_start : p.t1 >= chunk_start;
  }
  if (field_everywhere || aperture) return false;
  if (!std::isfinite(r[0]) || !std::isfinite(r[1]) || !std::isfinite(r[2])) return false;
  if (!std::isfinite(P[0]) || !std::isfinite(P[1]) || !std::isfinite(P[2])) return false;
  // The direction of travel in the run (the sign of the speed is all that counts).
  const StaticVector<3> u = backward ? -1.0 * P : P;
  for (Slab const& s : slabs) {
    const double z = dot(s.axis, r - s.origin), w = dot(s.axis, u);
    if (!(z < 0 || z >= s.length)) return false;  // inside (or a NaN): a field may act
    if ((z < 0 && w > 0) || (z >= s.length && w < 0)) return false;
  }
  for (Slab const& s : planes) {
    const double z = dot(s.axis, r - s.origin), w = dot(s.axis, u);
    if (!(z * w >= 0) || (z == 0 && w != 0)) return false;  // towards it, on it moving off, or a NaN
  }
  return true;
}
