#include "elements/constant_field.hpp"

#include "runtime/constants.hpp"

Element::Field ConstantField::get_field(double, double, double z_mm, double) const {
  if (z_mm < 0 || z_mm > ZLV::mm_per_m * length) return {};
  return {static_E, static_B};
}
