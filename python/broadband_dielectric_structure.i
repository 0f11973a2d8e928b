// A field movie: N time slices of the six field components Ex, Ey, Ez (V/m),
// Bx, By, Bz (T) on a regular mesh, interpolated trilinearly in space and
// linearly in time, scaled by sqrt(P_actual / P_map), with uniform static
// fields on top (not scaled).  Node (i, j, k) lies at x = x0 + i hx,
// y = y0 + j hy and the mesh position k hz; the element is the window
// [z0, z1] of the mesh (its length, m, is z1 - z0; GenericField_set_length
// bounds z1 by the mesh).  The field is NaN outside [t0, t1] (the particle is
// lost), except for a single slice, which is a static map; without slices it
// is the static field alone.  Units: x0, y0, hx, hy, hz, z0, z1 and the
// length in m at this interface (mm inside); t0, t1, dt in mm/c.

%{
#include "rf/broadband_dielectric_structure.hpp"
%}

ZELVO_SHARED_CLASS(BroadbandDielectricStructure)

class BroadbandDielectricStructure : public GenericField {
 public:
  BroadbandDielectricStructure(double x0_m, double y0_m, double hx_m, double hy_m, double hz_m, double length_m,
                               double t0_mm, double t1_mm, size_t N, double P_map = 1.0, double P_actual = 1.0);
  virtual ~BroadbandDielectricStructure();

  // N slices: the filled ones below N are kept, new ones are zero; the slice
  // times t0 + i (t1 - t0)/(N - 1), dt and nsteps = N - 1 are recomputed.
  void resize(size_t N);
  // Six 3-D arrays (x, y, z axes) into slice n; an n beyond the slices is
  // reported on the error stream and changes nothing.
  void set_field_n(size_t n, Mesh3d const & Ex, Mesh3d const & Ey, Mesh3d const & Ez, Mesh3d const & Bx,
                   Mesh3d const & By, Mesh3d const & Bz);

  double get_x0() const;
  double get_y0() const;
  double get_z0() const;
  double get_z1() const;
  double get_hx() const;
  double get_hy() const;
  double get_hz() const;
  double get_t0() const;
  double get_t1() const;
  double get_dt() const;
  double get_P_map() const;
  double get_P_actual() const;
  void set_x0(double x0_m);
  void set_y0(double y0_m);
  void set_z0(double z0_m);
  void set_z1(double z1_m);
  void set_hx(double hx_m);
  void set_hy(double hy_m);
  void set_hz(double hz_m);
  // The slice times move at the next resize only; dt sets the weight only.
  void set_t0(double t0_mm);
  void set_dt(double dt_mm);
  void set_P_map(double P_map);
  void set_P_actual(double P_actual);

  StaticVector< 3 > get_static_Efield() const;
  StaticVector< 3 > get_static_Bfield() const;
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
