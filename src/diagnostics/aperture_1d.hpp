#ifndef ZELVO_DIAGNOSTICS_APERTURE_1D_HPP
#define ZELVO_DIAGNOSTICS_APERTURE_1D_HPP

// A field-free element whose only effect is a circular aperture with a radius
// that varies along the element: a profile r(z) sampled every hz from mesh
// position 0.  The element is the window [z0, z1] of the profile, so one long
// profile can be cut into consecutive elements; its length is (z1 - z0) (the
// stored GenericField length is not used).
//
// At the element position z (mm from the entrance) the profile is read at
// z0 + z: R = linear interpolation of the samples at u = (z0 + z)/hz, and
// R = 0 where u lies outside [0, nz - 1] (beyond the profile every particle
// is lost).  A particle is inside where x^2 + y^2 < R^2 strictly (the radius
// itself counts as outside, and a NaN radius loses every particle); outside
// it meets a NaN field, which loses it (GenericField).  Outside the window
// the field is zero, and everywhere inside it the field is zero: particles
// move as in a drift.
//
// Units: the profile, hz, z0, z1 and the length are given and returned in m,
// stored in mm.  One integration step per profile interval by default.

#include <cstddef>
#include <memory>

#include "elements/generic_field.hpp"
#include "numerics/mesh1d.hpp"

class Aperture_1d : public GenericField {
 public:
  // 4 zero radii, hz = z0 = z1 = 0 (length 0).
  Aperture_1d();
  // Radii in m at the nodes 0, hz, 2 hz, ... (hz in m); z0 = 0, nsteps =
  // nz - 1, then set_length(length_m) (negative: the whole profile).
  Aperture_1d(Mesh1d const& profile_m, double hz_m, double length_m = -1);

  using GenericField::get_field;

  ~Aperture_1d() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Aperture_1d>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Aperture_1d); }
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  // (z1 - z0) in m.  set_length: L < 0 puts z1 at the last profile node
  // (z0 unchanged), otherwise z1 = z0 + L.
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }
  void set_length(double L_m) override;

  // In m; each setter stores its own value and changes nothing else
  // (set_z0 keeps z1, so the length changes).
  double get_hz() const { return hz / ZLV::mm_per_m; }
  double get_z0() const { return z0 / ZLV::mm_per_m; }
  double get_z1() const { return z1 / ZLV::mm_per_m; }
  // Positive, finite and at most 1000 km (ZLV::require_spacing).
  void set_hz(double hz_m);
  void set_z0(double z0_m) { z0 = z0_m * ZLV::mm_per_m; }
  void set_z1(double z1_m) { z1 = z1_m * ZLV::mm_per_m; }
  std::size_t get_nz() const { return profile.size(); }

  // The aperture radius (mm) at the profile position z0 + z_mm.
  double radius(double z_mm) const { return profile((z0 + z_mm) / hz); }

 private:
  Mesh1d_LINT profile;  // mm, radii at the nodes
  double hz = 0;        // mm, node spacing
  double z0 = 0;        // mm, entrance on the profile
  double z1 = 0;        // mm, exit on the profile
};

#endif
