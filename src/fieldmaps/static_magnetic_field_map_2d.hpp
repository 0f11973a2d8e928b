#ifndef ZELVO_FIELDMAPS_STATIC_MAGNETIC_FIELD_MAP_2D_HPP
#define ZELVO_FIELDMAPS_STATIC_MAGNETIC_FIELD_MAP_2D_HPP

// A cylindrically symmetric static magnetic field given by its components
// Bz(z, r) and Br(z, r) on a uniform (z, r) grid, tracked by the field
// integration of GenericField.  Node (i, j) lies at the map coordinate
// i hz and the radius j hr; the field at a point is interpolated at its
// radius r = sqrt(x^2 + y^2) and turned into Bx = x Br/r, By = y Br/r.  On
// the axis only Bz of the first radial node counts (Br vanishes there by
// symmetry).
//
// Two instances differ only in the interpolation of the cells (Bz, Br):
//   Static_Magnetic_FieldMap_2d_LINT  over TMesh2d_LINT<StaticVector<2>> (bilinear)
//   Static_Magnetic_FieldMap_2d_CINT  over TMesh2d_CINT<StaticVector<2>> (bicubic B-spline)
//
// The element covers the map coordinates z0 .. z1 (mm, from the first row);
// a point z mm from the entrance lies at z0 + z, node index (z0 + z)/hz, and
// the length is (z1 - z0)/1000 m.  Outside [z0, z1] the field is zero;
// inside it but beyond the nodes along z or beyond the last radial node only
// the uniform static field remains.  A NaN Bz node is a place no particle
// can be: where it enters the field the electric field is NaN and the
// integration loses the particle.
//
// Units: fields in T; hr, hz, z0, z1 and lengths given in m and stored in mm.

#include <memory>

#include "elements/generic_field.hpp"
#include "numerics/mesh_checks.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

template <class Mesh>
class Static_Magnetic_FieldMap_2d : public GenericField {
 public:
  // 4 x 4 zero cells, hr = hz = z0 = z1 = 0, static field 0, the element's
  // own step count.
  Static_Magnetic_FieldMap_2d();
  // Br and Bz in T, first index along z, second along r, of one shape with
  // no empty axis (else ZLV::INPUT_ERROR and nothing built); hr, hz in m;
  // nz - 1 integration steps, then set_length(length_m).
  Static_Magnetic_FieldMap_2d(Mesh2d const& Br_T, Mesh2d const& Bz_T, double hr_m, double hz_m,
                              double length_m = -1);

  ~Static_Magnetic_FieldMap_2d() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Static_Magnetic_FieldMap_2d>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Static_Magnetic_FieldMap_2d); }

  // L < 0: the element ends at the last row, z1 = (nz - 1) hz, wherever z0
  // is; otherwise z1 = z0 + 1000 L.
  void set_length(double L_m) override;
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }  // m

  // Each stores the value (m) in mm and changes nothing else.
  // Spacings must be positive, finite and at most 1000 km (ZLV::require_spacing).
  void set_hr(double hr_m) { hr = ZLV::checked_spacing_mm("Static_Magnetic_FieldMap_2d", "hr", hr_m); }
  void set_hz(double hz_m) { hz = ZLV::checked_spacing_mm("Static_Magnetic_FieldMap_2d", "hz", hz_m); }
  void set_z0(double z0_m) { z0 = z0_m * ZLV::mm_per_m; }
  void set_z1(double z1_m) { z1 = z1_m * ZLV::mm_per_m; }
  double get_hr() const { return hr / ZLV::mm_per_m; }  // m
  double get_hz() const { return hz / ZLV::mm_per_m; }  // m
  double get_z0() const { return z0 / ZLV::mm_per_m; }  // m
  double get_z1() const { return z1 / ZLV::mm_per_m; }  // m
  double get_nz() const { return double(mesh.size1()); }
  double get_nr() const { return double(mesh.size2()); }

  // The uniform field added inside the element (T, stored unchanged).
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_Bfield = {Bx_T, By_T, Bz_T}; }
  StaticVector<3> const& get_static_Bfield() const { return static_Bfield; }

  using GenericField::get_field;
  // E (V/m) and B (T) at x, y, z mm of the element frame; t plays no part.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

 private:
  Mesh mesh;                      // cells (Bz, Br) in T, nz x nr
  double hr = 0;                  // mm
  double hz = 0;                  // mm
  double z0 = 0;                  // mm
  double z1 = 0;                  // mm
  StaticVector<3> static_Bfield;  // T
};

typedef Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>> Static_Magnetic_FieldMap_2d_LINT;
typedef Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>> Static_Magnetic_FieldMap_2d_CINT;

extern template class Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>>;
extern template class Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>>;

#endif
