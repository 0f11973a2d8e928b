#ifndef ZELVO_FIELDMAPS_RF_FIELD_MAP_HPP
#define ZELVO_FIELDMAPS_RF_FIELD_MAP_HPP

// An RF element given by the complex amplitudes of E (V/m) and B (T) on a
// regular three-dimensional grid, oscillating at one frequency:
//   F(x, t) = Re{ scale * M(x) * exp(i d omega (t - t0)) } + static B,
// with M the interpolated map, scale = sqrt(P_actual/P_map) exp(i phi), d the
// direction (+1, -1, or 0 for a field without time dependence) and omega in
// 1/mm (rad per mm/c).
//
// Grid: node (i, j, k) is (xa + i hx, ya + j hy, k hz) mm on a Cartesian map,
// or (r, theta, z) = (xa + i hx, (ya + j hy)/1000 rad, k hz) on a cylindrical
// one (xa, hx in mm; ya, hy in mrad), whose cells hold (Cr, Ctheta, Cz) and
// are turned back to Cartesian components at the particle's angle.  The
// element is the window [z0, z1] of the map's own z (node k at k hz); outside
// it the field is zero (the static field too).
//
// Transversally the map is continued by mirror images with period 2 width
// (reflections at x0 and x0 + width, likewise in y): a quadrant or half map
// stands for a symmetric structure.  A reflection in x flips Ex, By, Bz, one
// in y flips Ey, Bx, Bz (both: Bz unchanged); Ez never changes sign.  This is
// the symmetry of a TM mode with E even about the planes: the magnetic field,
// a pseudo-vector, takes the opposite parity.
//
// A cylindrical map gives NaN (real parts) at points of its bounding box
// beyond the largest radius of its nodes, which loses a tracked particle.  A
// coordinate that is not a finite number gives a zero field.
//
// Two instances: trilinear (RF_FieldMap_LINT, "RF_FieldMap" in scripts) and
// tricubic B-spline (RF_FieldMap_CINT).  get_field_complex reads constant
// members only, allocates nothing and takes no lock; every setter runs
// between tracking calls.  Every constructor refuses meshes of unequal
// shapes, empty axes and a single node along x or y (no mirror period) with
// one message and ZLV::INPUT_ERROR, before anything is built.

#include <memory>

#include "rf/rf_field.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

class Beam;

template <class MESH>
class RF_FieldMap : public RF_Field {
 public:
  using Complex = fftwComplex<double>;
  using Cell = StaticVector<3, Complex>;

  // Six component meshes of equal shape (nx, ny, nz), then the geometry:
  // xa, ya first node (m; ya in rad on a cylindrical map), hx, hy, hz node
  // spacings (m; hy in rad), length (m; < 0: up to the last node), frequency
  // (Hz), direction (its sign), and the powers the map is given for and
  // scaled to.  nsteps = nz - 1.
  RF_FieldMap(ComplexMesh3d const& Ex, ComplexMesh3d const& Ey, ComplexMesh3d const& Ez, ComplexMesh3d const& Bx,
              ComplexMesh3d const& By, ComplexMesh3d const& Bz, double xa_m, double ya_m, double hx_m, double hy_m,
              double hz_m, double length_m, double frequency_Hz, double direction, double P_map = 1,
              double P_actual = 1);
  // Magnetic map only: the three leading numbers stand for the absent
  // electric field and are not read.
  RF_FieldMap(double, double, double, ComplexMesh3d const& Bx, ComplexMesh3d const& By, ComplexMesh3d const& Bz,
              double xa_m, double ya_m, double hx_m, double hy_m, double hz_m, double length_m, double frequency_Hz,
              double direction, double P_map = 1, double P_actual = 1);
  // Electric map only: the three numbers after the meshes stand for the
  // absent magnetic field and are not read.
  RF_FieldMap(ComplexMesh3d const& Ex, ComplexMesh3d const& Ey, ComplexMesh3d const& Ez, double, double, double,
              double xa_m, double ya_m, double hx_m, double hy_m, double hz_m, double length_m, double frequency_Hz,
              double direction, double P_map = 1, double P_actual = 1);
  // One node, both fields absent, spacings 1 m, frequency and direction 0,
  // window of zero length: only the static field at z = 0.
  RF_FieldMap();

  using RF_Field::get_field;
  using RF_Field::track0_initialize;

  // An unset t0 becomes the earliest time of the alive particles of the
  // first bunch (a beam without bunches leaves it unset); then the
  // integration set-up.
  void track0_initialize(Beam& beam, bool backward) override;
  ~RF_FieldMap() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<RF_FieldMap>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(RF_FieldMap); }
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }  // m
  // The real parts of get_field_complex.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  // L < 0: z1 at the last node; otherwise z1 = z0 + L (m).
  void set_length(double L_m) override;
  // Each recomputes the complex scale.
  void set_P_map(double P) override;
  void set_P_actual(double P) override;
  void set_phi(double phi_rad) override;
  void set_phid(double phi_deg) override;
  // (Ex, Ey, Ez) V/m and (Bx, By, Bz) T at x, y, z mm (z from the entrance),
  // t mm/c.  Warns while t0 is unset and the frequency is not 0.
  ComplexField get_field_complex(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  // ------------------------------------------------------------ geometry (m; rad on the angle axis)
  double get_hx() const { return hx / ZLV::mm_per_m; }
  double get_hy() const { return hy / ZLV::mm_per_m; }
  double get_hz() const { return hz / ZLV::mm_per_m; }
  double get_nx() const { return static_cast<double>(nx); }
  double get_ny() const { return static_cast<double>(ny); }
  double get_nz() const { return static_cast<double>(nz); }
  double get_xa() const { return xa / ZLV::mm_per_m; }
  double get_ya() const { return ya / ZLV::mm_per_m; }
  double get_x0() const { return x0 / ZLV::mm_per_m; }
  double get_y0() const { return y0 / ZLV::mm_per_m; }
  double get_x1() const { return (x0 + bbox_width) / ZLV::mm_per_m; }
  double get_y1() const { return (y0 + bbox_height) / ZLV::mm_per_m; }
  double get_z0() const { return z0 / ZLV::mm_per_m; }
  double get_z1() const { return z1 / ZLV::mm_per_m; }
  // Store the value, then init_bounding_box; field values, window and nsteps
  // are unchanged.
  void set_hx(double hx_m);
  void set_hy(double hy_m);
  void set_hz(double hz_m);
  void set_xa(double xa_m);
  void set_ya(double ya_m);
  // The window only.
  void set_z0(double z0_m) { z0 = z0_m * ZLV::mm_per_m; }
  void set_z1(double z1_m) { z1 = z1_m * ZLV::mm_per_m; }

  // Switching the grid kind turns the transverse components of every node by
  // its angle, (Cx, Cy) -> (Cr, Ctheta) on, back off; the same value does
  // nothing.  Switching on refuses an angular step with fewer than one step
  // per turn, or not finite (nothing changed).
  bool is_cylindrical() const { return cylindrical; }
  void set_cylindrical(bool c);

  double get_P_map() const { return P_map; }
  double get_P_actual() const { return P_actual; }
  Complex get_scale() const { return scale; }
  // +1 for d > 0, 0 for d = 0, -1 otherwise (NaN included).
  void set_direction(double d) { direction = d > 0 ? 1.0 : (d == 0 ? 0.0 : -1.0); }
  double get_direction() const { return direction; }

  // Uniform magnetic field added inside the window, in the unit of the map's
  // B (T); not scaled.
  StaticVector<3> const& get_static_Bfield() const { return static_Bfield; }
  void set_static_Bfield(double Bx, double By, double Bz) { static_Bfield = {Bx, By, Bz}; }

  // Gaussian smoothing of every present component in place, width sigma in
  // node spacings (exp(-d^2/sigma^2) over index distances d, the borders
  // acting as mirror planes half a spacing beyond the last node); NaN nodes
  // stay NaN and count as zeros.  Cartesian maps only; 0 or a cylindrical map
  // only store the width.  A width that is not finite, or an FFT plan FFTW
  // cannot make, is refused (message, ZLV::INPUT_ERROR, map unchanged).
  void set_smooth(double sigma);

  // Recomputes x0, y0, the extents and, on a cylindrical map, r2_max.
  void init_bounding_box();

  // The stored meshes (components as the grid kind says).
  MESH const& get_Efield() const { return Efield; }
  MESH const& get_Bfield() const { return Bfield; }
  bool has_Efield() const { return !Efield_absent; }
  bool has_Bfield() const { return !Bfield_absent; }

 private:
  struct Geometry {
    double xa_m, ya_m, hx_m, hy_m, hz_m, length_m, frequency_Hz, direction, P_map, P_actual;
  };
  RF_FieldMap(ComplexMesh3d const* E[3], ComplexMesh3d const* B[3], Geometry const& g);
  void update_scale();
  void update_turn_steps();
  void warn_unset_t0() const;
  static char const* class_name();

  MESH Efield, Bfield;  // V/m and T; (x, y, z) or (r, theta, z) components
  std::size_t nx = 1, ny = 1, nz = 1;
  bool Efield_absent = true, Bfield_absent = true;
  double xa = 0, ya = 0;                    // mm (ya mrad when cylindrical)
  double hx = 1000, hy = 1000, hz = 1000;   // mm (hy mrad when cylindrical)
  bool cylindrical = false;
  double x0 = 0, y0 = 0;                    // mm, bounding box corner
  double z0 = 0, z1 = 0;                    // mm, window on the map
  double bbox_width = 0, bbox_height = 0;   // mm
  double r2_max = 0;                        // mm^2
  double turn_steps = 0;                    // angular steps per turn, 0 when there is no sound one
  double direction = 0;
  double P_map = 1, P_actual = 1;
  Complex scale{1, 0};
  StaticVector<3> static_Bfield;
  double smooth = 0;
};

using RF_FieldMap_LINT = RF_FieldMap<TMesh3d_LINT<StaticVector<3, fftwComplex<double>>>>;
using RF_FieldMap_CINT = RF_FieldMap<TMesh3d_CINT<StaticVector<3, fftwComplex<double>>>>;

extern template class RF_FieldMap<TMesh3d_LINT<StaticVector<3, fftwComplex<double>>>>;
extern template class RF_FieldMap<TMesh3d_CINT<StaticVector<3, fftwComplex<double>>>>;

#endif
