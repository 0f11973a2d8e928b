#ifndef ZELVO_RF_BROADBAND_DIELECTRIC_STRUCTURE_HPP
#define ZELVO_RF_BROADBAND_DIELECTRIC_STRUCTURE_HPP

// A field element whose electromagnetic field is a movie: N time slices, each
// the six components Ex, Ey, Ez (V/m), Bx, By, Bz (T) on a regular 3-D mesh
// (the broadband drive or wake field of a dielectric structure from an
// external solver).  The field at a point is interpolated trilinearly inside
// the two slices that bracket the time and linearly in time between them:
//   F(x, t) = static + scale [a(x) + (b(x) - a(x)) (t - t_k)/dt],
//   scale = sqrt(P_actual / P_map),
// with a, b the slices k, k + 1 (t_k <= t, the last interval at t = t_(N-1)).
// The static fields are added but not scaled.
//
// Geometry: mesh node (i, j, k) lies at x = x0 + i hx, y = y0 + j hy and the
// longitudinal mesh position k hz; the element is the window [z0, z1] of
// that range (element position z is mesh position z0 + z), and its length is
// z1 - z0 (the stored GenericField length is not used).  Outside the window,
// and transversely outside slice 0's Ex mesh, the field is zero: the mesh
// extent is no aperture.  Each mesh reads zero outside its own extent.
//
// Time: slice i belongs to t_i = t0 + i (t1 - t0)/(N - 1), fixed at resize.
// Outside [t_0, t_(N-1)] every component is NaN, which loses the particle.
// One slice is a static map: its meshes are the field at every time.
// Without slices the field is the static field alone, everywhere.
//
// Units: x0, y0, hx, hy, hz, z0, z1 and the length are given and returned in
// m, stored in mm; t0, t1, dt in mm/c.  get_field allocates nothing and
// reads constant members only; resize and set_field_n must not run during
// tracking.

#include <cstddef>
#include <memory>
#include <vector>

#include "elements/generic_field.hpp"
#include "numerics/mesh_checks.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

class BroadbandDielectricStructure : public GenericField {
 public:
  // The six meshes of one time slice; a new slice holds 4 x 4 x 4 zeros.
  struct Field_slice {
    TMesh3d_LINT<double> Ex, Ey, Ez;  // V/m
    TMesh3d_LINT<double> Bx, By, Bz;  // T
  };

  // x0, y0, hx, hy, hz, length in m; t0, t1 in mm/c; N slices (resize);
  // the meshes hold the field at the power P_map, scaled to P_actual.
  BroadbandDielectricStructure(double x0_m, double y0_m, double hx_m, double hy_m, double hz_m, double length_m,
                               double t0_mm, double t1_mm, std::size_t N, double P_map = 1.0,
                               double P_actual = 1.0);

  using GenericField::get_field;

  ~BroadbandDielectricStructure() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<BroadbandDielectricStructure>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(BroadbandDielectricStructure); }
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  // N slices: the first min(N, old) keep their meshes, new ones are zero.
  // The slice times are recomputed from t0 and t1, dt = (t1 - t0)/(N - 1)
  // and nsteps = N - 1 (one step per slice interval).  Fewer than two
  // slices have no interval: dt = 0, nsteps = 1, a single slice at t0.
  // A count beyond the machine's memory prints the reason and throws
  // std::bad_alloc; allocation failures leave the element as it was.
  void resize(std::size_t N);
  // Copies the six meshes into slice n (sizes may differ).  n not below the
  // number of slices: the reason on ZLV::error(), ZLV::ValueError, nothing
  // changed.
  void set_field_n(std::size_t n, Mesh3d const& Ex, Mesh3d const& Ey, Mesh3d const& Ez, Mesh3d const& Bx,
                   Mesh3d const& By, Mesh3d const& Bz);

  // (z1 - z0) in m.  set_length: L < 0 sets z0 = 0 and z1 = the whole mesh
  // ((nz - 1) hz of slice 0's Ex, 0 without slices); otherwise
  // z1 = min(z0 + L, that extent).
  double get_length() const override { return (z1 - z0) / ZLV::mm_per_m; }
  void set_length(double L_m) override;

  // Geometry in m; each setter stores its own value only.
  double get_x0() const { return x0 / ZLV::mm_per_m; }
  double get_y0() const { return y0 / ZLV::mm_per_m; }
  double get_z0() const { return z0 / ZLV::mm_per_m; }
  double get_z1() const { return z1 / ZLV::mm_per_m; }
  double get_hx() const { return hx / ZLV::mm_per_m; }
  double get_hy() const { return hy / ZLV::mm_per_m; }
  double get_hz() const { return hz / ZLV::mm_per_m; }
  void set_x0(double v_m) { x0 = v_m * ZLV::mm_per_m; }
  void set_y0(double v_m) { y0 = v_m * ZLV::mm_per_m; }
  void set_z0(double v_m) { z0 = v_m * ZLV::mm_per_m; }
  void set_z1(double v_m) { z1 = v_m * ZLV::mm_per_m; }
  // Spacings must be positive, finite and at most 1000 km (ZLV::require_spacing).
  void set_hx(double v_m) { hx = ZLV::checked_spacing_mm("BroadbandDielectricStructure", "hx", v_m); }
  void set_hy(double v_m) { hy = ZLV::checked_spacing_mm("BroadbandDielectricStructure", "hy", v_m); }
  void set_hz(double v_m) { hz = ZLV::checked_spacing_mm("BroadbandDielectricStructure", "hz", v_m); }

  // Times in mm/c.  set_t0 moves the slice times at the next resize only;
  // set_dt changes the time-interpolation weight only.
  double get_t0() const { return t0; }
  double get_t1() const { return t1; }
  double get_dt() const { return dt; }
  void set_t0(double t0_mm) { t0 = t0_mm; }
  void set_dt(double dt_mm) { dt = dt_mm; }

  // Powers (any common unit); each setter recomputes the scale.
  double get_P_map() const { return P_map; }
  double get_P_actual() const { return P_actual; }
  void set_P_map(double P) { P_map = P; update_scale(); }
  void set_P_actual(double P) { P_actual = P; update_scale(); }

  // Uniform fields added inside the window and the time range, not scaled.
  StaticVector<3> get_static_Efield() const { return static_E; }  // V/m
  StaticVector<3> get_static_Bfield() const { return static_B; }  // T
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m) { static_E = {Ex_V_m, Ey_V_m, Ez_V_m}; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }

  std::size_t get_number_of_slices() const { return slices.size(); }
  std::vector<double> const& get_slice_times() const { return slice_times; }  // mm/c

 private:
  void update_scale();

  double x0, y0;      // mm, node (0, 0)
  double hx, hy, hz;  // mm
  double z0 = 0, z1;  // mm, window on the mesh
  double t0, t1;      // mm/c, first and last slice
  double dt = 0;      // mm/c, between two slices
  double P_map, P_actual;
  double field_scale = 1;  // sqrt(P_actual / P_map)
  std::vector<Field_slice> slices;
  std::vector<double> slice_times;  // mm/c
  StaticVector<3> static_E;         // V/m
  StaticVector<3> static_B;         // T
};

#endif
