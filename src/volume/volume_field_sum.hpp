#ifndef ZELVO_VOLUME_VOLUME_FIELD_SUM_HPP
#define ZELVO_VOLUME_VOLUME_FIELD_SUM_HPP

// The summed field of a volume: its static fields plus, for every placement
// that contains the point (0 <= z' < length in the placement's field frame,
// or a boundless element anywhere), the element's field at the local point
// turned back into volume axes.  A point inside an element but outside its
// aperture, or an element field whose Ex is NaN, gives six NaN.
//
// add_placement_field is that sum's step for one placement, as
// Volume::get_field takes it.  VolumeFieldSum is the same sum for the hot
// path of a run: it copies the placements (frames, elements, lengths) and
// skips the work that cannot change a value:
//  - a placement the point cannot lie in is rejected before its frame
//    change by the distance of the point from the entrance plane along the
//    placement's axis, with a margin of 1e-12 of the point's distance, far
//    beyond the rounding of either evaluation;
//  - an unrotated frame (quaternion (1, 0, 0, 0)) changes a point by its
//    origin only, and a vector not at all, whenever every component is
//    finite and not zero: the quaternion formula then adds signed zeros
//    only.  Where a zero or a non-finite component could come out with
//    another sign or a NaN, the full formula is used;
//  - a ConstantField (that class itself) gives its two stored vectors
//    between 0 and its length and zero elsewhere; they are read when the
//    sum is made, so a run remakes it before every loop that uses it (a
//    method written in Python may change a field between loops).
// Its sums are therefore the same, bit for bit, as Volume::get_field's.
//
// The placements cannot change while a volume tracks, and the elements
// stay owned by the volume's placement list.

#include <cmath>
#include <limits>
#include <vector>

#include "elements/element.hpp"
#include "numerics/frame.hpp"
#include "numerics/static_vector.hpp"

class Volume;

namespace ZLV {
namespace volume {

// Adds the field of one placement (field frame, element, length in mm,
// boundless) at r (mm, volume frame) and t (mm/c) to E (V/m) and B (T);
// false when the point is inside the element but outside its aperture or
// the element's Ex is NaN.
bool add_placement_field(Frame const& frame, Element const& element, double length_mm, bool boundless,
                         StaticVector<3> const& r, double t_mm, StaticVector<3>& E, StaticVector<3>& B);

}  // namespace volume
}  // namespace ZLV

class VolumeFieldSum {
 public:
  // The placements and static fields of v as they are now.
  explicit VolumeFieldSum(Volume const& v) { read(v); }
  // Reads them again (the storage is kept).
  void read(Volume const& v);

  // E (V/m) and B (T) at (x, y, z) mm in volume coordinates and t mm/c; six
  // NaN where Volume::get_field gives them.
  Element::Field operator()(double x_mm, double y_mm, double z_mm, double t_mm) const {
    StaticVector<3> E = static_E, B = static_B;
    const StaticVector<3> r(x_mm, y_mm, z_mm);
    for (Placed const& p : placed)
      if (!add(p, r, t_mm, E, B)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return Element::Field(StaticVector<3>(nan, nan, nan), StaticVector<3>(nan, nan, nan));
      }
    return Element::Field(E, B);
  }

  // A placement as the vector leapfrog reads it when every placement is a
  // plain constant field (plain_slabs()): the field frame's origin (mm), the
  // slab 0 <= z - origin_z < length and z - origin_z <= z_max (mm), and the
  // fields it adds there, E (V/m) and B (T).  Where an offset of the point
  // from the origin is not finite, operator() takes the full formula.
  struct Slab {
    StaticVector<3> origin;
    double length, z_max;
    StaticVector<3> E, B;
  };
  // True when every placement is a plain constant field (then `slabs`
  // holds them in the order of the sum).
  bool plain_slabs(std::vector<Slab>& slabs) const;
  StaticVector<3> const& get_static_E() const { return static_E; }  // V/m
  StaticVector<3> const& get_static_B() const { return static_B; }  // T

 private:
  struct Placed {
    Frame frame;               // the placement's field frame
    Element const* element;    // owned by the volume's placement list
    double length;             // mm
    bool boundless;
    bool unrotated;            // quaternion exactly (1, 0, 0, 0), zeros of either sign
    bool constant;             // a ConstantField: E_c, B_c for 0 <= z <= z_max
    StaticVector<3> axis_row;  // third row of the inverse rotation: local z = axis_row . (r - O)
    double margin;             // of the pre-test, per mm of |r - O|_1
    StaticVector<3> E_c, B_c;  // V/m, T
    double z_max;              // mm
    // Unrotated, not boundless, a ConstantField without aperture whose
    // fields are finite, in a sum whose static fields hold no -0.
    bool plain_constant;
  };

  bool add(Placed const& p, StaticVector<3> const& r, double t_mm, StaticVector<3>& E, StaticVector<3>& B) const {
    if (p.plain_constant) {
      // Only the local z matters (no aperture): the point's z from the
      // origin, when the other two are finite (else the full formula's
      // NaN).  The sums start without -0 and never reach one, and the
      // stored fields are finite, so adding them is adding R(them).
      const StaticVector<3> d = r - p.frame.get_origin();
      if (std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2])) {
        if (d[2] >= 0 && d[2] < p.length && !(d[2] < 0 || d[2] > p.z_max)) {
          E += p.E_c;
          B += p.B_c;
        }
        return true;
      }
    }
    return add_any(p, r, t_mm, E, B);
  }
  bool add_any(Placed const& p, StaticVector<3> const& r, double t_mm, StaticVector<3>& E, StaticVector<3>& B) const;

  std::vector<Placed> placed;
  StaticVector<3> static_E, static_B;  // V/m, T
};

#endif
