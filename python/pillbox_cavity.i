// The pillbox cavity: a sum of cylindrical cavity modes given by a matrix of
// amplitudes (V/m; row m the azimuthal order, column j the longitudinal
// order with kz = j pi / cell length), one or more (or a fraction of a)
// cells long; a negative number of cells shifts the pattern by half a cell.
// The radius R = 2.40483 c/(2 pi f) is also the circular aperture.  The
// field is read from a grid shared by all cavities with equal amplitudes
// (shape included), frequency, number of cells and cell length.
//
// Units: frequency Hz; cell length, z0 and z1 in m; static magnetic field
// in T.  The active region [z0, z1] is the element: its length is z1 - z0.
// Amplitudes as a 2-D array (or a 1-D array: one row, or a number: 1 x 1).
// Input from which no grid can be built is refused with RuntimeError and
// the cavity unchanged.

%{
#include "rf/pillbox_cavity.hpp"
%}

ZELVO_SHARED_CLASS(Pillbox_Cavity)

%feature("docstring") Pillbox_Cavity "
A pillbox cavity: a sum of cylindrical TM modes of amplitudes [V/m] (row m
the azimuthal order, column j the longitudinal order kz = j pi/cell
length), one or more (or a fraction of a) cells long; a negative number of
cells shifts the pattern by half a cell.  The radius R = 2.40483 c/(2 pi f)
is also its circular aperture.  The element is the active region [z0, z1].

Conventions.  The field at the time t [mm/c] is the real part of the mode
sum times exp(i (omega (t - t0) + phi)): the modes' E is real and their B
imaginary, as Maxwell's equations give for that factor.  TM010 of
amplitude E0 ([[E0]]): Ez = E0 J0(k r) cos(psi), B_theta =
-(E0/c) J1(k r) sin(psi), psi = omega (t - t0) + phi, k = omega/c (the
complex B_theta is i (E0/c) J1(k r)).  Particles see the tricubic B-spline
of a grid of spacing R/101 across the cavity, without prefilter: it reads
such fields 0.99990552 of the mode sum (tm010_axis_factor).

End fields.  The cavity is built with end-field kicks on (enable_end_fields
of the field elements): at its entrance and its exit every particle gets
the thin transverse kick of an Ez that starts and stops at that plane,
dx' = -+ Q Ez x/(2 Pz beta_z) (Ez on the axis just inside, at the bunch's
mean time; the upper sign entering), the focusing of the Er =
-(r/2) dEz/dz of an open end.  A closed pillbox (conducting end walls,
Er = 0 at them) has no such kick: disable_end_fields() models one.  For
example a 1.3 GHz cell of lambda/2 and E0 = 20 MV/m sends a 10 MeV/c
electron entering 5 mm off the axis at t0 (it crosses the cell from psi = 0
to about pi, gaining almost nothing) out at x' = -0.253 mrad with the kicks
(+5.0 and +4.4 mrad at the two ends), -9.66 mrad without.";
class Pillbox_Cavity : public RF_Field {
 public:
  %feature("docstring") Pillbox_Cavity "
Pillbox_Cavity(coefficients, frequency_Hz, cell_length_m, number_of_cells):
coefficients [V/m] the mode amplitudes (a 2-D array, a 1-D array for one
row, or a number), frequency_Hz [Hz], cell_length_m [m],
number_of_cells [1].  Pillbox_Cavity(): no field.";
  Pillbox_Cavity(MatrixNd const & coefficients, double frequency_Hz, double cell_length_m, double number_of_cells);
  Pillbox_Cavity();
  virtual ~Pillbox_Cavity();

  %feature("docstring") get_cell_length "Returns the cell length [m].";
  double get_cell_length() const;
  %feature("docstring") get_z0 "Returns the start of the active region [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the end of the active region [m].";
  double get_z1() const;
  %feature("docstring") get_coefficients "Returns the mode amplitudes as a 2-D array [V/m].";
  MatrixNd const & get_coefficients() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field, a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") set_coefficients "Replaces the mode amplitudes coefficients [V/m] (as for the constructor).";
  void set_coefficients(MatrixNd const & coefficients);
  %feature("docstring") set_z0 "Sets the start of the active region z0_m [m].";
  void set_z0(double z0_m);
  %feature("docstring") set_z1 "Sets the end of the active region z1_m [m].";
  void set_z1(double z1_m);
  %feature("docstring") set_cell_length "Sets the cell length L_m [m].";
  void set_cell_length(double L_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T].";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  %feature("docstring") tm010_axis_factor "
The on-axis Ez that particles see per unit amplitude of a TM010 cavity (a
1 x 1 amplitude matrix [A]): the field grid's cubic B-spline at r = 0
averages J0(k r) over the axis node and its neighbours, R/101 apart, which
gives 0.99990552 for every frequency and length.  Pillbox_Cavity(E0 /
Pillbox_Cavity.tm010_axis_factor(), ...) has the peak field E0 [V/m] on
its axis.
Returns the factor [1].";
  static double tm010_axis_factor();
};
