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

%feature("docstring") BroadbandDielectricStructure "
A field movie: N time slices of Ex, Ey, Ez [V/m] and Bx, By, Bz [T] on a
regular mesh, interpolated trilinearly in space and linearly in time,
scaled by sqrt(P_actual/P_map), with uniform static fields on top.  Node
(i, j, k) lies at x = x0 + i hx, y = y0 + j hy and k hz along the mesh; the
element is the window [z0, z1] of the mesh.  Outside [t0, t1] the field is
NaN (the particle is lost), except for a single slice, which is static.";
class BroadbandDielectricStructure : public GenericField {
 public:
  %feature("docstring") BroadbandDielectricStructure "
BroadbandDielectricStructure(x0_m, y0_m, hx_m, hy_m, hz_m, length_m, t0_mm,
t1_mm, N, P_map=1.0, P_actual=1.0): mesh corner x0_m, y0_m [m],
spacings hx_m, hy_m, hz_m [m], length length_m [m], first and last slice
times t0_mm, t1_mm [mm/c], N slices (set with set_field_n),
powers P_map, P_actual [W] (only their ratio counts).";
  BroadbandDielectricStructure(double x0_m, double y0_m, double hx_m, double hy_m, double hz_m, double length_m,
                               double t0_mm, double t1_mm, size_t N, double P_map = 1.0, double P_actual = 1.0);
  virtual ~BroadbandDielectricStructure();

  // N slices: the filled ones below N are kept, new ones are zero; the slice
  // times t0 + i (t1 - t0)/(N - 1), dt and nsteps = N - 1 are recomputed.
  %feature("docstring") resize "Sets the number of slices N (filled ones below N kept, new ones zero); the slice times t0 + i (t1 - t0)/(N - 1) are recomputed.";
  void resize(size_t N);
  // Six 3-D arrays (x, y, z axes) into slice n; an n beyond the slices
  // raises ValueError and changes nothing.
  %feature("docstring") set_field_n "
Fills slice n (0 to N - 1) with six 3-D arrays on the (x, y, z) axes:
Ex, Ey, Ez [V/m] and Bx, By, Bz [T]; an n beyond the slices raises
ValueError and changes nothing.";
  void set_field_n(size_t n, Mesh3d const & Ex, Mesh3d const & Ey, Mesh3d const & Ez, Mesh3d const & Bx,
                   Mesh3d const & By, Mesh3d const & Bz);

  %feature("docstring") get_x0 "Returns the x of the first mesh node [m].";
  double get_x0() const;
  %feature("docstring") get_y0 "Returns the y of the first mesh node [m].";
  double get_y0() const;
  %feature("docstring") get_z0 "Returns the start of the element's window in the mesh [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the end of the element's window in the mesh [m].";
  double get_z1() const;
  %feature("docstring") get_hx "Returns the mesh spacing in x [m].";
  double get_hx() const;
  %feature("docstring") get_hy "Returns the mesh spacing in y [m].";
  double get_hy() const;
  %feature("docstring") get_hz "Returns the mesh spacing in z [m].";
  double get_hz() const;
  %feature("docstring") get_t0 "Returns the time of the first slice [mm/c].";
  double get_t0() const;
  %feature("docstring") get_t1 "Returns the time of the last slice [mm/c].";
  double get_t1() const;
  %feature("docstring") get_dt "Returns the time between slices [mm/c].";
  double get_dt() const;
  %feature("docstring") get_P_map "Returns the power the field was given for [W].";
  double get_P_map() const;
  %feature("docstring") get_P_actual "Returns the power wanted [W]; the field scales by sqrt(P_actual/P_map).";
  double get_P_actual() const;
  %feature("docstring") set_x0 "Sets the x of the first mesh node x0_m [m].";
  void set_x0(double x0_m);
  %feature("docstring") set_y0 "Sets the y of the first mesh node y0_m [m].";
  void set_y0(double y0_m);
  %feature("docstring") set_z0 "Sets the start of the window z0_m [m].";
  void set_z0(double z0_m);
  %feature("docstring") set_z1 "Sets the end of the window z1_m [m].";
  void set_z1(double z1_m);
  %feature("docstring") set_hx "Sets the mesh spacing in x hx_m [m].";
  void set_hx(double hx_m);
  %feature("docstring") set_hy "Sets the mesh spacing in y hy_m [m].";
  void set_hy(double hy_m);
  %feature("docstring") set_hz "Sets the mesh spacing in z hz_m [m].";
  void set_hz(double hz_m);
  // The slice times move at the next resize only; dt sets the weight only.
  %feature("docstring") set_t0 "Sets the time of the first slice t0_mm [mm/c] (the slice times move at the next resize).";
  void set_t0(double t0_mm);
  %feature("docstring") set_dt "Sets the time between slices dt_mm [mm/c] used in the interpolation weights.";
  void set_dt(double dt_mm);
  %feature("docstring") set_P_map "Sets the power the field was given for P_map [W].";
  void set_P_map(double P_map);
  %feature("docstring") set_P_actual "Sets the power wanted P_actual [W]; the field scales by sqrt(P_actual/P_map).";
  void set_P_actual(double P_actual);

  %feature("docstring") get_static_Efield "Returns the uniform static electric field (Ex, Ey, Ez) added over the length, a (3, 1) array [V/m].";
  StaticVector< 3 > get_static_Efield() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field (Bx, By, Bz) added over the length, a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") set_static_Efield "Sets the uniform static electric field Ex_V_m, Ey_V_m, Ez_V_m [V/m] added over the length.";
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added over the length.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
