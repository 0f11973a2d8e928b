#ifndef ZELVO_ELEMENTS_CONSTANT_FIELD_HPP
#define ZELVO_ELEMENTS_CONSTANT_FIELD_HPP

// A uniform static electric and magnetic field filling the element's length,
// tracked by the field integration of GenericField.
//
// Inside 0 <= z <= 1000 L (mm, both ends included) the field is the static
// E (V/m) and B (T), whatever x, y and t; outside it is zero.  A particle of
// charge Q crossing a longitudinal field Ez gains the energy Q Ez L (eV).
//
// ConstantField is also the base of Drift (fields left at zero), of the beam
// position monitor and of the absorber.

#include <memory>

#include "elements/generic_field.hpp"
#include "numerics/static_vector.hpp"

class ConstantField : public GenericField {
 public:
  explicit ConstantField(double length_m = 0) : GenericField(length_m) {}

  using GenericField::get_field;

  ~ConstantField() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<ConstantField>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(ConstantField); }
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // Both fields 0 (a Drift): tracked by the exact drift.
  bool field_is_zero() const override;

  // The uniform fields, stored without conversion.
  StaticVector<3> get_static_Efield() const { return static_E; }  // V/m
  StaticVector<3> get_static_Bfield() const { return static_B; }  // T
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m) { static_E = {Ex_V_m, Ey_V_m, Ez_V_m}; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }

 protected:
  StaticVector<3> static_E;  // V/m
  StaticVector<3> static_B;  // T
};

#endif
