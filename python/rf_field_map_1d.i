// One-dimensional RF field maps: the complex on-axis field Ez (V/m) on
// equidistant nodes, with the paraxial field of a cylindrically symmetric TM
// field around the axis.  Two classes, one per interpolation between nodes:
// RF_FieldMap_1d_CINT (cubic B-spline, with the second and third derivatives
// of the expansion) and RF_FieldMap_1d (linear).  Node k lies at map
// position k hz; the element is the window [z0, z1] of the map (z0 = 0 at
// construction, a negative length puts z1 at the last node).  The field is
// scaled by sqrt(P_actual / P_map) and turned by the RF phase; direction
// (+1, -1, or 0 for a static map) multiplies omega in the time factor.
// Units at this interface: hz, length, z0, z1 in m; frequency in Hz; the
// static magnetic field in T.  Phase, powers, frequency and the field
// queries are the functions of the RF base; the length those of the element.

%{
#include "fieldmaps/rf_field_map_1d.hpp"
%}

// The interpolating meshes are names only at this interface, so that the
// classes read as RF_FieldMap_1d< ComplexMesh1d_CINT > in argument errors.
class ComplexMesh1d_CINT;
class ComplexMesh1d_LINT;

ZELVO_SHARED_CLASS(RF_FieldMap_1d< ComplexMesh1d_CINT >)
ZELVO_SHARED_CLASS(RF_FieldMap_1d< ComplexMesh1d_LINT >)

%feature("docstring") RF_FieldMap_1d "
A one-dimensional RF field map: the complex on-axis field Ez [V/m] on
equidistant nodes, with the paraxial field of a cylindrically symmetric TM
mode around the axis, scaled by sqrt(P_actual/P_map) and turned by the RF
phase.  RF_FieldMap_1d_CINT interpolates with cubic B-splines (and the
derivatives of the expansion), RF_FieldMap_1d linearly.  Node k lies at
k hz; the element is the window [z0, z1] of the map.

The cubic B-spline of RF_FieldMap_1d_CINT is evaluated on the node values
themselves (no interpolating prefilter), so it smooths: it passes through
the nodes only at the two end nodes and where Ez is linear; at an interior
node it gives (Ez[k-1] + 4 Ez[k] + Ez[k+1])/6.  A field varying as cos(k z)
is read low by about (k hz)^2/6: 2.6 % at 16 nodes per wavelength, 0.26 %
at 50.  Sample the map finely (or take RF_FieldMap_1d) where the node
values must be reproduced.

Off the axis the field is the paraxial expansion of Ez and its first three
z-derivatives, which both classes take consistent in every node interval,
the first and last included (a cathode on the first node): the cubic map
uses one twice-differentiable spline whose first and last intervals
continue the cubic of their neighbour (so its end nodes are smoothed like
the others), the linear map takes Ez'' from the second differences of its
nodes.  div E = 0 and Ampere's law hold exactly in the expansion inside
every node interval, and the off-axis field converges with the node
spacing.  The linear map's slope Ez' (so Er) jumps at the inner nodes; on a
node it is the mean of its two sides.

Conventions.  The field at the time t [mm/c] is the real part of the
complex field times scale exp(i d omega (t - t0)), d = direction, scale =
sqrt(P_actual/P_map) exp(i phi).  Ez is the complex amplitude for that
factor; Er and B_theta (along e_theta, Bx = -B_theta y/r, By = B_theta x/r)
follow from Maxwell's equations for the same factor, so any d gives a
consistent field.  Worked example, the TM010 pillbox of Pillbox_Cavity([[E0]],
f, L, 1) (Ez = E0 J0(k r), B_theta = i (E0/c) J1(k r), k = omega/c):
RF_FieldMap_1d_CINT(np.full(n, E0), L/(n-1), L, f, 1) gives Ez =
E0 (1 - (k r)^2/4), B_theta = i (E0/c) (k r/2) (1 - (k r)^2/8), the same
to order (k r)^4.

Steps: RF_FieldMap_1d integrates one step per node interval (steps that
end on the nodes, where the mean slope keeps the transverse RF focusing of
order hz^2; steps crossing nodes elsewhere, as a Volume's adaptive ones at
the default tolerance, meet the jumps: the focusing then needs a tight
odeint_epsabs, or RF_FieldMap_1d_CINT); RF_FieldMap_1d_CINT at most ceil(L k/0.2), k [1/mm] the larger of omega and
the field's own max|dEz/dz|/max|Ez| (five steps per radian of phase,
31 per period: a 5-cell cavity of 251 nodes takes 79 steps and keeps its energy
gain to 1e-9 with the adaptive rk2); set_nsteps overrides it.";
template <class MESH>
class RF_FieldMap_1d : public RF_Field {
 public:
  // Ez: a one-dimensional complex array (nodes); hz and length in m,
  // frequency in Hz, direction reduced to its sign.  An array without
  // elements is refused.
  %feature("docstring") RF_FieldMap_1d "
RF_FieldMap_1d(Ez, hz_m, length_m, frequency_Hz, direction, P_map=1.0,
P_actual=1.0), and the same forms of RF_FieldMap_1d_CINT: Ez [V/m] a 1-D
complex array of the on-axis field at the nodes, hz_m [m] the node spacing,
length_m [m] the element length (negative: up to the last node),
frequency_Hz [Hz], direction [1] +1 or -1 the sign of omega t (0: a static
map), P_map, P_actual [W] the powers (only their ratio counts).  The step
count: see the class.  RF_FieldMap_1d(): four zero nodes and no field.";
  RF_FieldMap_1d(ComplexMesh1d const & Ez, double hz_m, double length_m, double frequency_Hz, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  // Four zero nodes; hz, z0, z1, direction, P_map, P_actual 0: no field.
  RF_FieldMap_1d();
  virtual ~RF_FieldMap_1d();

  %feature("docstring") get_hz "Returns the node spacing [m].";
  double get_hz() const;
  %feature("docstring") get_nz "Returns the number of nodes of the field in use [1] (as a float).";
  double get_nz() const;  // node count of the field in use, as a float
  %feature("docstring") get_z0 "Returns the start of the element's window in the map [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the end of the element's window in the map [m].";
  double get_z1() const;
  %feature("docstring") get_P_map "Returns the power the field was given for [W].";
  double get_P_map() const;
  %feature("docstring") get_P_actual "Returns the power wanted [W].";
  double get_P_actual() const;
  %feature("docstring") get_direction "Returns the direction [1]: +1 or -1 the sign of omega t, 0 for a static map.";
  double get_direction() const;
  // The field in use (after smoothing): a complex (nodes, 1) column.
  %feature("docstring") get_Ez "Returns the on-axis field in use (after smoothing), a complex (nodes, 1) array [V/m].";
  ComplexMesh1d const & get_Ez() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field added to the map, a (3, 1) array [T].";
  StaticVector< 3 > const & get_static_Bfield() const;
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added to the map.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  // n passes of neighbour averaging, each call starting again from the
  // field as constructed (n = 0 restores it).
  %feature("docstring") set_smooth "Smooths the field by n passes of neighbour averaging, starting from the field as constructed (n = 0 restores it).";
  void set_smooth(size_t n);
  %feature("docstring") set_hz "Sets the node spacing hz_m [m].";
  void set_hz(double hz_m);
  %feature("docstring") set_z0 "Sets the start of the window z0_m [m].";
  void set_z0(double z0_m);
  %feature("docstring") set_z1 "Sets the end of the window z1_m [m].";
  void set_z1(double z1_m);
  %feature("docstring") set_direction "Sets the direction [1], reduced to its sign: +1 or -1 the sign of omega t, 0 a static map.";
  void set_direction(double direction);
};

%template(RF_FieldMap_1d_CINT) RF_FieldMap_1d< ComplexMesh1d_CINT >;
%template(RF_FieldMap_1d) RF_FieldMap_1d< ComplexMesh1d_LINT >;
