#ifndef ZELVO_MAGNETS_COIL_HPP
#define ZELVO_MAGNETS_COIL_HPP

// A single circular current loop of radius R, centred on the axis in the
// middle of the element (z = L/2), with the field B0 = mu0 I / (2R) at its
// centre; uniform static E and B fields can be superposed.  Particles are
// integrated through the field (GenericField).
//
// The loop's field is the classic closed form of complete elliptic integrals
// (J. D. Jackson, Classical Electrodynamics, 3rd ed., sec. 5.5), evaluated
// through Carlson's symmetric integrals of GSL in its single-precision mode;
// it is taken as zero farther than F from the loop plane, F being where the
// on-axis field B0 R^3 / (R^2 + zeta^2)^(3/2) has fallen to 1e-4 B0
// (about 21.5 R).
//
// In s-based tracking the field is integrated over the element's length
// only.  An element shorter than 2 F ends inside the loop's field, which
// stops at its ends without a fringe: the map is symplectic in the canonical
// momenta P + Q A, A the field's vector potential at the end planes, not in
// the kinetic momenta a particle carries out.  A longer one meets the cut
// at F, where Bz jumps by 1e-4 B0 without a radial field to close it
// (div B is not 0 there): its map departs from a symplectic one by about
// 1e-4 of the loop's focusing.
//
// Units: L in m (the GenericField length); B0 in T; R and F in mm (R given in
// m at the setters); static E in V/m and B in T.

#include <memory>

#include "elements/boundless.hpp"
#include "elements/generic_field.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class Coil : public GenericField, public Boundless {
 public:
  // 1/mu0 = 1/(4 pi 1e-7) in A/(T m), as set_R_and_current uses it.
  static constexpr double A_per_T_m = 795774.7154594767;

  // Every member 0: no loop field (R = 0), no static fields.
  Coil() = default;
  // L (m), B0 (T), R (m); static fields 0; then set_F().
  Coil(double L_m, double B0_T, double R_m);

  // F (mm) from R: 0 when R = 0.
  void set_F();
  double get_F() const { return F; }  // mm

  void set_R(double R_m);              // then set_F()
  double get_R() const { return R / ZLV::mm_per_m; }  // m
  void set_B0(double B0_T) { B0 = B0_T; }  // F stays
  double get_B0() const { return B0; }      // T
  // R (m) and the current I (A): B0 = I / (2 R 795774.7154594767), then set_F().
  void set_R_and_current(double R_m, double I_A);

  void set_static_Efield(double Ex_Vm, double Ey_Vm, double Ez_Vm) { static_E = {Ex_Vm, Ey_Vm, Ez_Vm}; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }
  StaticVector<3> const& get_static_Efield() const { return static_E; }  // V/m
  StaticVector<3> const& get_static_Bfield() const { return static_B; }  // T

  using GenericField::get_field;
  // x, y, z in mm, z from the entrance; t plays no part.  The loop's field
  // plus the static fields.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  ~Coil() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Coil>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Coil); }

 private:
  double B0 = 0;  // T
  double R = 0;   // mm
  double F = 0;   // mm
  StaticVector<3> static_E;  // V/m
  StaticVector<3> static_B;  // T
};

#endif
