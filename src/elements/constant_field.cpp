/*
 * Answers field queries with the stored uniform vectors and tells by exact comparison whether both
 * of them are zero.
 */
#include "elements/constant_field.hpp"

#include "runtime/constants.hpp"

Element::Field ConstantField::get_field(double, double, double z_mm, double) const {
  if (z_mm < 0 || z_mm > ZLV::mm_per_m * length) return {};
  return {static_E, static_B};
}

bool ConstantField::field_is_zero() const {
  const StaticVector<3> zero(0.0, 0.0, 0.0);
  return static_E == zero && static_B == zero;
}
