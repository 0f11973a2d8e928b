#ifndef ZELVO_MAGNETS_ADIABATIC_MATCHING_DEVICE_HPP
#define ZELVO_MAGNETS_ADIABATIC_MATCHING_DEVICE_HPP

// A tapered solenoid (adiabatic matching device, as used behind positron
// targets): the on-axis field falls as
//   Bz(0, z) = B0 / (1 + mu z)            (B0 in T, mu in 1/m, z in m from the entrance),
// and the field off the axis is the paraxial expansion of that profile in
// e = (r k)^2, k = mu / (1 + mu z), summed to all orders,
//   Br = Bs k r / (q (1 + q)) = Bs k r (1/2 - 3e/8 + 5e^2/16 - ...),
//   Bz = Bs / q = Bs (1 - e/2 + 3e^2/8 - 5e^3/16 + ...),   q = sqrt(1 + e),  Bs = Bz(0, z),
// that is the curl- and divergence-free field of that axial profile,
// Bz = B0 / sqrt((1 + mu z)^2 + (mu r)^2), Br = B0 (1 - (1 + mu z) / sqrt(...)) / (mu r)
// (a series cut at some order leaves div B of the order of its first
// omitted term, and tracking through it is not symplectic).
// Uniform static fields E (V/m) and B (T) are added inside the length.
//
// The field does not vanish at the ends (z = 0 and 1000 L mm), where it
// stops without a fringe: a particle enters and leaves with its kinetic
// momentum, as one born inside the field at a target and handed on to a
// solenoid continuing the field.  The map is symplectic in the canonical
// momenta P + Q A, A the vector potential of the field at the end planes;
// alone, in the kinetic momenta, it is not (the ends carry the jump of Bz
// from the field to nothing, which no field without a fringe can make).
//
// An optional conical aperture, active when both radii are >= 0, loses
// every particle farther from the axis than the radius interpolated linearly
// from the entrance to the exit (the field there is NaN).  The field is zero
// outside 0 <= z <= 1000 L mm.

#include <memory>

#include "elements/generic_field.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class AdiabaticMatchingDevice : public GenericField {
 public:
  // Length in m, B0 in T, mu in 1/m.
  explicit AdiabaticMatchingDevice(double length_m = 0, double B0_T = 0, double mu_per_m = 0)
      : GenericField(length_m), B0(B0_T), mu(mu_per_m) {}

  using GenericField::get_field;

  ~AdiabaticMatchingDevice() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<AdiabaticMatchingDevice>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(AdiabaticMatchingDevice); }
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  double get_B0() const { return B0; }  // T
  void set_B0(double B0_T) { B0 = B0_T; }
  double get_mu() const { return mu; }  // 1/m
  void set_mu(double mu_per_m) { mu = mu_per_m; }

  // Radii of the cone at the entrance and at the exit, in m (stored in mm);
  // a negative radius switches the cone off.
  void set_entrance_aperture(double r_m) { entrance_aperture = r_m * ZLV::mm_per_m; }
  void set_exit_aperture(double r_m) { exit_aperture = r_m * ZLV::mm_per_m; }
  double get_entrance_aperture() const { return entrance_aperture / ZLV::mm_per_m; }  // m
  double get_exit_aperture() const { return exit_aperture / ZLV::mm_per_m; }          // m

  // The uniform fields added inside the length, stored without conversion.
  StaticVector<3> get_static_Efield() const { return static_E; }  // V/m
  StaticVector<3> get_static_Bfield() const { return static_B; }  // T
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m) { static_E = {Ex_V_m, Ey_V_m, Ez_V_m}; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }

 private:
  double B0;                       // T, on-axis field at the entrance
  double mu;                       // 1/m, taper
  StaticVector<3> static_E;        // V/m
  StaticVector<3> static_B;        // T
  double entrance_aperture = -1;   // mm
  double exit_aperture = -1;       // mm
};

#endif
