#include "volume/volume_field_sum.hpp"

#include <cmath>
#include <typeinfo>

#include "elements/constant_field.hpp"
#include "runtime/constants.hpp"
#include "volume/volume.hpp"

namespace {

bool finite(StaticVector<3> const& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

bool holds_negative_zero(StaticVector<3> const& v) {
  for (std::size_t i = 0; i < 3; ++i)
    if (v[i] == 0 && std::signbit(v[i])) return true;
  return false;
}

// acc + v is what acc + R(v) gives for the identity R, bit for bit: v
// finite, and no zero of v meets a -0 of acc (R(v) may carry +0 there, and
// -0 + +0 is +0).
bool plain_sum(StaticVector<3> const& acc, StaticVector<3> const& v) {
  if (!finite(v)) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (v[i] == 0 && acc[i] == 0 && std::signbit(acc[i])) return false;
  return true;
}

}  // namespace

bool ZLV::volume::add_placement_field(Frame const& frame, Element const& element, double length_mm, bool boundless,
                                      StaticVector<3> const& r, double t_mm, StaticVector<3>& E,
                                      StaticVector<3>& B) {
  const StaticVector<3> local = frame.to_local(r);
  const bool inside = local[2] >= 0 && local[2] < length_mm;
  if (!inside && !boundless) return true;
  if (inside && !element.is_point_inside_aperture(local[0], local[1])) return false;
  const Element::Field f = element.get_field(local[0], local[1], local[2], t_mm);
  if (std::isnan(f.first[0])) return false;
  E += frame.vector_to_parent(f.first);
  B += frame.vector_to_parent(f.second);
  return true;
}

void VolumeFieldSum::read(Volume const& v) {
  static_E = v.get_static_Efield();
  static_B = v.get_static_Bfield();
  placed.clear();
  // A sum that starts without -0 never reaches one: x + y is -0 only for
  // two -0 (an exact cancellation gives +0).
  const bool sums_plain = !holds_negative_zero(static_E) && !holds_negative_zero(static_B);
  for (Volume::Placement const& p : v.get_element_placements()) {
    Rotation const& q = p.field_frame.get_rotation();
    const Rotation inverse = q.inverse();
    const StaticVector<3> row(inverse.rotate(StaticVector<3>(1.0, 0.0, 0.0))[2],
                              inverse.rotate(StaticVector<3>(0.0, 1.0, 0.0))[2],
                              inverse.rotate(StaticVector<3>(0.0, 0.0, 1.0))[2]);
    // The quaternion formula and the dot product both round by a few
    // epsilon of (1 + |q|^2) |r - O|; 1e-12 of it is far beyond either.
    const double margin = 1e-12 * (1 + q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    const bool unrotated = q.w == 1 && q.x == 0 && q.y == 0 && q.z == 0;
    Placed record{p.field_frame, p.element.get(), p.length, p.boundless, unrotated, false, row, margin, {}, {}, 0.0,
                  false};
    Element const& e = *p.element;
    if (typeid(e) == typeid(ConstantField)) {
      auto const& c = static_cast<ConstantField const&>(e);
      record.constant = true;
      record.E_c = c.get_static_Efield();
      record.B_c = c.get_static_Bfield();
      record.z_max = ZLV::mm_per_m * c.get_length();
      record.plain_constant = sums_plain && unrotated && !p.boundless && !c.get_aperture().is_active() &&
                              finite(record.E_c) && finite(record.B_c);
    }
    placed.push_back(record);
  }
}

bool VolumeFieldSum::plain_slabs(std::vector<Slab>& slabs) const {
  slabs.clear();
  for (Placed const& p : placed) {
    if (!p.plain_constant) return false;
    slabs.push_back(Slab{p.frame.get_origin(), p.length, p.z_max, p.E_c, p.B_c});
  }
  return true;
}

bool VolumeFieldSum::add_any(Placed const& p, StaticVector<3> const& r, double t_mm, StaticVector<3>& E,
                             StaticVector<3>& B) const {
  const StaticVector<3> d = r - p.frame.get_origin();
  const bool finite_d = finite(d);
  if (!p.boundless && finite_d) {
    // Outside the slab 0 <= z' < length: no frame change needed.
    if (p.unrotated) {
      if (!(d[2] >= 0 && d[2] < p.length)) return true;
    } else {
      const double z = p.axis_row[0] * d[0] + p.axis_row[1] * d[1] + p.axis_row[2] * d[2];
      const double m = p.margin * (std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]));
      if (z < -m || z >= p.length + m) return true;
    }
  }
  if (!p.unrotated && !p.constant)
    return ZLV::volume::add_placement_field(p.frame, *p.element, p.length, p.boundless, r, t_mm, E, B);
  // d is what an unrotated frame's to_local gives when every component is
  // finite and not zero (a zero may come back with the other sign).
  const StaticVector<3> local =
      p.unrotated && finite_d && d[0] != 0 && d[1] != 0 && d[2] != 0 ? d : p.frame.to_local(r);
  const bool inside = local[2] >= 0 && local[2] < p.length;
  if (!inside && !p.boundless) return true;
  if (inside && !p.element->is_point_inside_aperture(local[0], local[1])) return false;
  Element::Field f;
  if (p.constant) {
    if (!(local[2] < 0 || local[2] > p.z_max)) f = Element::Field(p.E_c, p.B_c);
  } else {
    f = p.element->get_field(local[0], local[1], local[2], t_mm);
  }
  if (std::isnan(f.first[0])) return false;
  if (p.unrotated && plain_sum(E, f.first))
    E += f.first;
  else
    E += p.frame.vector_to_parent(f.first);
  if (p.unrotated && plain_sum(B, f.second))
    B += f.second;
  else
    B += p.frame.vector_to_parent(f.second);
  return true;
}
