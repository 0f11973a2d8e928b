#ifndef ZELVO_FIELDMAPS_STATIC_MAGNETIC_FIELD_MAP_1D_HPP
#define ZELVO_FIELDMAPS_STATIC_MAGNETIC_FIELD_MAP_1D_HPP

// A cylindrically symmetric static magnetic field given by its on-axis
// component Bz(z), sampled at nodes k hz (k = 0 .. n - 1), tracked by the
// field integration of GenericField.
//
// Off the axis the field is the paraxial expansion of a current-free
// axisymmetric field (div B = 0, curl B = 0) to third order in the radius
// (M. Reiser, Theory and Design of Charged Particle Beams, sec. 3.3):
//   Bz(r, z) = B(z) - r^2/4 B''(z),
//   Br(r, z) = -r/2 B'(z) + r^3/16 B'''(z),
// Bx = x Br/r, By = y Br/r.  The derivatives come from the mesh's jet
// (numerics/mesh1d.hpp) and approximate those of the sampled field to the
// same order in every node interval, the first and last included, so the
// off-axis field converges with the sampling:
//   - cubic instance: one twice continuously differentiable piecewise cubic
//     over the whole map (the end intervals continue the cubic of their
//     neighbour), and B, B', B'', B''' its derivatives: inside every cell the
//     expansion is exactly divergence- and curl-free;
//   - linear instance: B and B' of the linear interpolation, B'' from the
//     nodes' second differences (linear between nodes, one-sided of the same
//     order at the end nodes) and B''' its slope: divergence-free inside
//     every cell, with the r^2 B'' term of Bz that a piecewise-linear B alone
//     (B'' = 0 between nodes) would miss at every resolution.  B' and B'''
//     jump at the inner nodes; on a node they are the means of their two
//     sides (fieldmaps/on_axis_jet.hpp), so that integration steps ending on
//     nodes (the default steps: one per interval) keep the solenoid focusing
//     and the Larmor rotation second order in hz.
//
// Two instances differ only in the interpolation of the samples:
//   Static_Magnetic_FieldMap_1d_LINT  over Mesh1d_LINT (linear)
//   Static_Magnetic_FieldMap_1d_CINT  over Mesh1d_CINT (cubic B-spline)
//
// The element covers the map coordinates z0 .. z1 (mm, from the first node);
// a point z mm from the entrance lies at z0 + z, node index (z0 + z)/hz, and
// the length is (z1 - z0)/1000 m.  Outside [z0, z1] the field is zero;
// inside it but beyond the nodes only the uniform static field remains.
// There is no radial limit.  A NaN sample is a place no particle can be:
// where it enters Bz the electric field is NaN and the integration loses the
// particle.
//
// Units: Bz and the static field in T, hz, z0, z1 and lengths given in m and
// stored in mm.

#include <memory>

#include "elements/generic_field.hpp"
#include "numerics/mesh_checks.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

template <class Mesh>
class Static_Magnetic_FieldMap_1d : public GenericField {
 public:
  // 4 zero samples, hz = z0 = z1 = 0, static field 0, the element's own
  // step count.
  Static_Magnetic_FieldMap_1d();
  // Bz in T (at least one sample, else ZLV::INPUT_ERROR and nothing built),
  // hz in m; n - 1 integration steps, then set_length(length_m).
  Static_Magnetic_FieldMap_1d(Mesh1d const& Bz_T, double hz_m, double length_m = -1);

  ~Static_Magnetic_FieldMap_1d() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Static_Magnetic_FieldMap_1d>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Static_Magnetic_FieldMap_1d); }

  // L < 0: the element ends at the last node, z1 = (n - 1) hz, wherever z0 is;
  // otherwise z1 = z0 + 1000 L.
  void set_length(double L_m) override;
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }  // m

  // Each stores the value (m) in mm and changes nothing else; the spacing
  // must be positive, finite and at most 1000 km (ZLV::require_spacing).
  void set_hz(double hz_m) { set_spacing(ZLV::checked_spacing_mm("Static_Magnetic_FieldMap_1d", "hz", hz_m)); }
  void set_z0(double z0_m) { z0 = z0_m * ZLV::mm_per_m; }
  void set_z1(double z1_m) { z1 = z1_m * ZLV::mm_per_m; }
  double get_hz() const { return hz / ZLV::mm_per_m; }  // m
  double get_z0() const { return z0 / ZLV::mm_per_m; }  // m
  double get_z1() const { return z1 / ZLV::mm_per_m; }  // m
  double get_nz() const { return double(Bz.size1()); }

  // The uniform field added inside the element (T, stored unchanged).
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_Bfield = {Bx_T, By_T, Bz_T}; }
  StaticVector<3> const& get_static_Bfield() const { return static_Bfield; }

  // The working samples become the constructor's samples, then n times every
  // inner node the mean of its two neighbours (the end nodes keep their
  // values); n = 0 undoes an earlier smoothing.  Interruptible.
  void set_smooth(unsigned long n);
  // The working samples (T), after any smoothing.
  Mesh1d const& get_Bz() const { return Bz; }

  using GenericField::get_field;
  // E (V/m) and B (T) at x, y, z mm of the element frame; t plays no part.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

 private:
  void set_spacing(double hz_mm);

  Mesh1d Bz_unsmoothed;           // T, as constructed
  Mesh Bz;                        // T, the samples interpolated
  double hz = 0;                  // mm
  double per_hz[3] = {};          // 1/hz, 1/hz^2, 1/hz^3: derivatives per mm^k
  double z0 = 0;                  // mm
  double z1 = 0;                  // mm
  StaticVector<3> static_Bfield;  // T
};

typedef Static_Magnetic_FieldMap_1d<Mesh1d_LINT> Static_Magnetic_FieldMap_1d_LINT;
typedef Static_Magnetic_FieldMap_1d<Mesh1d_CINT> Static_Magnetic_FieldMap_1d_CINT;

extern template class Static_Magnetic_FieldMap_1d<Mesh1d_LINT>;
extern template class Static_Magnetic_FieldMap_1d<Mesh1d_CINT>;

#endif
