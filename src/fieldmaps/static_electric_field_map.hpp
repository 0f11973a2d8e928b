#ifndef ZELVO_FIELDMAPS_STATIC_ELECTRIC_FIELD_MAP_HPP
#define ZELVO_FIELDMAPS_STATIC_ELECTRIC_FIELD_MAP_HPP

// A static electric field on a 3-D Cartesian mesh, kept as the potential Phi
// (V) and evaluated as
//   E = E_mean - grad Phi      (V/m: Phi in V over steps in mm, times 1000)
// from the derivatives of its tricubic B-spline interpolation, so the field
// is smooth and curl-free between the nodes.  There is no magnetic field.
// Particles are integrated through it (GenericField).
//
// The potential is given directly, or computed from sampled components by
// set_Ex_Ey_Ez: the mean of each component goes to E_mean and the rest is
// inverted spectrally on the grid taken as periodic (no mirror extension),
//   Phi^ = i (k . E^)/k^2 / 1000,
// keeping the modes with |k_d| <= cutoff pi/h_d (cutoff 1 keeps them all,
// cutoff <= 0 none: Phi = 0 and the field is E_mean).  A NaN or infinite
// field value would make the whole periodic potential NaN and is refused.
//
// Geometry (StaticMapGeometry): x0, y0, hx, hy, hz, z0, z1 given and returned
// in m, stored in mm; get_field takes mm.  Outside the window or the
// transverse node box the field is zero; inside the window beyond the last
// node along z it is E_mean alone.  A NaN potential within reach of the
// spline gives a NaN E, which loses the particle.
//
// Failures: an empty axis, meshes of one call of different shapes, or a
// non-finite field value print one line and throw ZLV::INPUT_ERROR; an FFTW
// plan that cannot be made prints "something when wrong while initializing
// fftw..." and throws ZLV::INPUT_ERROR.  Either way nothing is built or
// changed.  get_field is const, allocates nothing and may be called from
// many threads.

#include <memory>

#include "elements/generic_field.hpp"
#include "fieldmaps/static_field_map_support.hpp"
#include "numerics/fftw_allocator.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

class Static_Electric_FieldMap : public GenericField {
 public:
  // Phi in V; positions, spacings and length in m.
  Static_Electric_FieldMap(Mesh3d const& Phi = DefaultMesh3d, double x0_m = 0, double y0_m = 0, double hx_m = 1,
                           double hy_m = 1, double hz_m = 1, double length_m = -1);
  // The field in V/m, turned into a potential by set_Ex_Ey_Ez.
  Static_Electric_FieldMap(Mesh3d const& Ex, Mesh3d const& Ey, Mesh3d const& Ez, double x0_m, double y0_m,
                           double hx_m, double hy_m, double hz_m, double length_m = -1, double cutoff = 1);

  ~Static_Electric_FieldMap() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Static_Electric_FieldMap>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Static_Electric_FieldMap); }

  // Replaces Phi (and its node counts) and E_mean; the geometry and the step
  // count stay.
  void set_Ex_Ey_Ez(Mesh3d const& Ex, Mesh3d const& Ey, Mesh3d const& Ez, double cutoff = 1);

  using GenericField::get_field;
  // E (V/m) at x, y, z mm; B = 0; t unused.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  Mesh3d get_Phi() const;                                // V
  StaticVector<3> get_E_mean() const { return E_mean; }  // V/m

  // (z1 - z0)/1000 m; L < 0 puts z1 at the last node, else z1 = z0 + L.
  double get_length() const override { return g.length_m(); }
  void set_length(double L_m) override { g.set_length(L_m, Phi.size3()); }

  double get_hx() const { return g.hx / ZLV::mm_per_m; }
  double get_hy() const { return g.hy / ZLV::mm_per_m; }
  double get_hz() const { return g.hz / ZLV::mm_per_m; }
  double get_nx() const { return static_cast<double>(Phi.size1()); }
  double get_ny() const { return static_cast<double>(Phi.size2()); }
  double get_nz() const { return static_cast<double>(Phi.size3()); }
  double get_x0() const { return g.x0 / ZLV::mm_per_m; }
  double get_y0() const { return g.y0 / ZLV::mm_per_m; }
  double get_z0() const { return g.z0 / ZLV::mm_per_m; }
  double get_z1() const { return g.z1 / ZLV::mm_per_m; }
  double get_x1() const { return (static_cast<double>(Phi.size1() - 1) * g.hx + g.x0) / ZLV::mm_per_m; }
  double get_y1() const { return (static_cast<double>(Phi.size2() - 1) * g.hy + g.y0) / ZLV::mm_per_m; }
  // Spacings must be positive, finite and at most 1000 km (ZLV::require_spacing).
  void set_hx(double v_m) { g.hx = ZLV::checked_spacing_mm("Static_Electric_FieldMap", "hx", v_m); }
  void set_hy(double v_m) { g.hy = ZLV::checked_spacing_mm("Static_Electric_FieldMap", "hy", v_m); }
  void set_hz(double v_m) { g.hz = ZLV::checked_spacing_mm("Static_Electric_FieldMap", "hz", v_m); }
  void set_x0(double v_m) { g.x0 = v_m * ZLV::mm_per_m; }
  void set_y0(double v_m) { g.y0 = v_m * ZLV::mm_per_m; }
  void set_z0(double v_m) { g.z0 = v_m * ZLV::mm_per_m; }  // z1 stays
  void set_z1(double v_m) { g.z1 = v_m * ZLV::mm_per_m; }

 private:
  // FFTW-aligned, so the transforms read and write it directly.
  TMesh3d_CINT<double, fftwAllocator<double>> Phi;  // V
  StaticVector<3> E_mean;                            // V/m, added inside the map
  ZLV::StaticMapGeometry g;                          // mm
};

#endif
