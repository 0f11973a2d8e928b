#ifndef ZELVO_FIELDMAPS_STATIC_MAGNETIC_FIELD_MAP_HPP
#define ZELVO_FIELDMAPS_STATIC_MAGNETIC_FIELD_MAP_HPP

// A static magnetic field on a 3-D Cartesian mesh, kept as potentials: one
// mesh of cells (PhiM, Ax, Ay, Az) in T mm, and the field
//   B = B_mean - grad PhiM + curl A
// from the derivatives of their tricubic B-spline interpolation, so the field
// is smooth between the nodes and its vector-potential part has no
// divergence.  Particles are integrated through it (GenericField).
//
// Potentials are given directly (the potential constructor, in T um: the
// values are divided by 1000), or computed from a sampled field by
// set_Bx_By_Bz:
//   cutoff > 0   spectral Helmholtz decomposition on the mirror-extended grid
//                (FFTW): A^ = i (k x B^)/k^2, PhiM^ = i (k . B^)/k^2, the mean
//                of the field in B_mean; modes with |k_d| > cutoff pi/h_d
//                are dropped (cutoff 1 keeps them all);
//   otherwise    the boundary integral over the six faces of the box: the
//                vector potential of the surface current -n x B and of the
//                point charges -(n . B) dS with Dirac strings along the
//                outward normal, which reproduces a source-free field inside
//                (PhiM = 0, B_mean = 0).
// Nodes where a given component is NaN are obstacles: their cells are NaN,
// the field near them is NaN in B and in all of E, and a particle that comes
// there is lost.
//
// Geometry (StaticMapGeometry): x0, y0, hx, hy, hz, z0, z1 given and returned
// in m, stored in mm; get_field and get_divB take mm.  Outside the window or
// the transverse node box the field is zero; inside the window beyond the
// last node along z it is B_mean alone.
//
// Failures: an empty axis, or meshes of one call whose shapes differ (the
// DefaultMesh3d of an omitted argument included), print one line naming the
// class, the argument and both shapes and throw ZLV::INPUT_ERROR; an FFTW plan
// that cannot be made prints "something when wrong while initializing
// fftw..." and throws ZLV::INPUT_ERROR.  Either way nothing is built or
// changed.  get_field and get_divB are const, allocate nothing and may be
// called from many threads.

#include <memory>

#include "elements/generic_field.hpp"
#include "fieldmaps/static_field_map_support.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

class Static_Magnetic_FieldMap : public GenericField {
 public:
  using Cell = StaticVector<4>;  // (PhiM, Ax, Ay, Az), T mm

  // Potentials in T um (stored / 1000); positions, spacings, length in m.
  Static_Magnetic_FieldMap(Mesh3d const& Ax = DefaultMesh3d, Mesh3d const& Ay = DefaultMesh3d,
                           Mesh3d const& Az = DefaultMesh3d, Mesh3d const& PhiM = DefaultMesh3d, double x0_m = 0,
                           double y0_m = 0, double hx_m = 1, double hy_m = 1, double hz_m = 1,
                           double length_m = -1);
  // The field in T, turned into potentials by set_Bx_By_Bz(Bx, By, Bz, cutoff).
  Static_Magnetic_FieldMap(Mesh3d const& Bx, Mesh3d const& By, Mesh3d const& Bz, double x0_m, double y0_m,
                           double hx_m, double hy_m, double hz_m, double length_m = -1, double cutoff = 1);

  ~Static_Magnetic_FieldMap() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Static_Magnetic_FieldMap>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Static_Magnetic_FieldMap); }

  // Replaces the cells and B_mean from a field in T (the meshes are copies);
  // the geometry and the step count stay.
  void set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff = 1);

  using GenericField::get_field;
  // E (V/m, zero or all NaN at obstacles) and B (T) at x, y, z mm; t unused.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // div B of the interpolated field (T/mm): -Laplacian of PhiM.
  double get_divB(double x_mm, double y_mm, double z_mm) const;

  // The potentials in T um (x 1000), nx x ny x nz.
  Mesh3d get_PhiM() const { return component(0); }
  Mesh3d get_Ax() const { return component(1); }
  Mesh3d get_Ay() const { return component(2); }
  Mesh3d get_Az() const { return component(3); }
  StaticVector<3> get_B_mean() const { return B_mean; }  // T

  // (z1 - z0)/1000 m; L < 0 puts z1 at the last node, else z1 = z0 + L.
  double get_length() const override { return g.length_m(); }
  void set_length(double L_m) override { g.set_length(L_m, mesh.size3()); }

  double get_hx() const { return g.hx / ZLV::mm_per_m; }
  double get_hy() const { return g.hy / ZLV::mm_per_m; }
  double get_hz() const { return g.hz / ZLV::mm_per_m; }
  double get_nx() const { return static_cast<double>(mesh.size1()); }
  double get_ny() const { return static_cast<double>(mesh.size2()); }
  double get_nz() const { return static_cast<double>(mesh.size3()); }
  double get_x0() const { return g.x0 / ZLV::mm_per_m; }
  double get_y0() const { return g.y0 / ZLV::mm_per_m; }
  double get_z0() const { return g.z0 / ZLV::mm_per_m; }
  double get_z1() const { return g.z1 / ZLV::mm_per_m; }
  double get_x1() const { return (static_cast<double>(mesh.size1() - 1) * g.hx + g.x0) / ZLV::mm_per_m; }
  double get_y1() const { return (static_cast<double>(mesh.size2() - 1) * g.hy + g.y0) / ZLV::mm_per_m; }
  // Spacings must be positive, finite and at most 1000 km (ZLV::require_spacing).
  void set_hx(double v_m) { g.hx = ZLV::checked_spacing_mm("Static_Magnetic_FieldMap", "hx", v_m); }
  void set_hy(double v_m) { g.hy = ZLV::checked_spacing_mm("Static_Magnetic_FieldMap", "hy", v_m); }
  void set_hz(double v_m) { g.hz = ZLV::checked_spacing_mm("Static_Magnetic_FieldMap", "hz", v_m); }
  void set_x0(double v_m) { g.x0 = v_m * ZLV::mm_per_m; }
  void set_y0(double v_m) { g.y0 = v_m * ZLV::mm_per_m; }
  void set_z0(double v_m) { g.z0 = v_m * ZLV::mm_per_m; }  // z1 stays
  void set_z1(double v_m) { g.z1 = v_m * ZLV::mm_per_m; }

 private:
  Mesh3d component(int c) const;

  TMesh3d_CINT<Cell> mesh;     // node (i, j, k) at element (i ny + j) nz + k
  StaticVector<3> B_mean;      // T, added inside the map
  ZLV::StaticMapGeometry g;    // mm
};

#endif
