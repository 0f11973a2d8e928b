// The standing- and travelling-wave accelerating structures: fields from a
// list of coefficients (V/m), continued off the axis with Bessel functions,
// read from (r, z) grids shared by equal structures.
//   SW_Structure: on-axis Ez = sum c_n sin(n pi z / cell length), n = 1, 2, ...
//   TW_Structure: space harmonics n = p, p + 1, ... of wave numbers
//                 (2 pi n + phase advance)/cell length, cell length = phase
//                 advance / omega.
// Units: frequency Hz, cell length, z0 and z1 in m, phase advance in rad,
// static magnetic field in T.  Coefficients as an array (every value, row
// by row) or one number; get_coefficients returns an (N, 1) column.  The
// active region [z0, z1] is the element; a negative number of cells shifts
// the pattern by half a cell.  Input from which no grid can be built is
// refused with RuntimeError and the structure unchanged.

%{
#include "rf/sw_structure.hpp"
#include "rf/tw_structure.hpp"
%}

ZELVO_SHARED_CLASS(SW_Structure)
ZELVO_SHARED_CLASS(TW_Structure)

%feature("docstring") SW_Structure "
A standing-wave structure: on-axis Ez = sum c_n sin(n pi z/cell length),
n = 1, 2, ..., continued off the axis with Bessel functions.  The element is
the active region [z0, z1]; a negative number of cells shifts the pattern
by half a cell.  The field at the time t [mm/c] is the real part of the
field times exp(i (omega (t - t0) + phi)) (E real, B_theta imaginary along
e_theta: Ez = c_1 sin(pi z/L) cos(psi), B_theta ~ -sin(psi)).  Particles
see the bicubic B-spline of an (r, z) grid of about 101 nodes per cell
along z, without prefilter: harmonic n is read low by (n pi/101)^2/6,
1.6e-4 for n = 1.";
class SW_Structure : public RF_Field {
 public:
  %feature("docstring") SW_Structure "
SW_Structure(coefficients, frequency_Hz, cell_length_m, number_of_cells):
coefficients [V/m] c_1, c_2, ... (an array, or one number for c_1 alone
as coefficient [V/m]), frequency_Hz [Hz], cell_length_m [m],
number_of_cells [1].  SW_Structure(): no field.";
  SW_Structure(std::vector< double > const & coefficients, double frequency_Hz, double cell_length_m,
               double number_of_cells);
  SW_Structure(double coefficient, double frequency_Hz, double cell_length_m, double number_of_cells);
  SW_Structure();
  virtual ~SW_Structure();

  %feature("docstring") get_cell_length "Returns the cell length [m].";
  double get_cell_length() const;
  %feature("docstring") get_z0 "Returns the start of the active region [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the end of the active region [m].";
  double get_z1() const;
  %feature("docstring") get_coefficients "Returns the field coefficients as an (N, 1) array [V/m].";
  std::vector< double > const & get_coefficients() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field, a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") set_coefficients "Replaces the field coefficients coefficients [V/m].";
  void set_coefficients(std::vector< double > const & coefficients);
  %feature("docstring") set_z0 "Sets the start of the active region z0_m [m].";
  void set_z0(double z0_m);
  %feature("docstring") set_z1 "Sets the end of the active region z1_m [m].";
  void set_z1(double z1_m);
  %feature("docstring") set_cell_length "Sets the cell length L_m [m].";
  void set_cell_length(double L_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T].";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};

%feature("docstring") TW_Structure "
A travelling-wave structure: space harmonics n = p, p + 1, ... of wave
numbers (2 pi n + phase advance)/cell length (cell length = phase
advance/omega, times c), continued off the axis with Bessel functions.  The
element is the active region [z0, z1].  The field at the time t [mm/c] is
the real part of the field times exp(i (omega (t - t0) + phi)): harmonic
coefficient a gives the on-axis Ez = a sin(psi - kz z), psi = omega (t - t0)
+ phi.  Particles see the bicubic B-spline of an (r, z) grid of about 101
nodes per cell along z, without prefilter: a harmonic of wave number kz is
read low by (kz hz)^2/6, hz = cell length/101, that is (phase
advance/101)^2/6 for the first: 7.2e-5 at 2 pi/3.";
class TW_Structure : public RF_Field {
 public:
  %feature("docstring") TW_Structure "
TW_Structure(coefficients, first_harmonic, frequency_Hz, phase_advance_rad,
number_of_cells): coefficients [V/m] of the harmonics from first_harmonic
p on (an array, or one number as coefficient [V/m]), frequency_Hz [Hz],
phase_advance_rad [rad] per cell, number_of_cells [1].  TW_Structure(): no
field.";
  TW_Structure(std::vector< double > const & coefficients, int first_harmonic, double frequency_Hz,
               double phase_advance_rad, double number_of_cells);
  TW_Structure(double coefficient, int first_harmonic, double frequency_Hz, double phase_advance_rad,
               double number_of_cells);
  TW_Structure();
  virtual ~TW_Structure();

  %feature("docstring") get_cell_length "Returns the cell length [m].";
  double get_cell_length() const;
  %feature("docstring") get_z0 "Returns the start of the active region [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the end of the active region [m].";
  double get_z1() const;
  %feature("docstring") get_coefficients "Returns the field coefficients as an (N, 1) array [V/m].";
  std::vector< double > const & get_coefficients() const;
  %feature("docstring") get_static_Bfield "Returns the uniform static magnetic field, a (3, 1) array [T].";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") set_coefficients "Replaces the coefficients [V/m] of the harmonics from first_harmonic on.";
  void set_coefficients(std::vector< double > const & coefficients, int first_harmonic);
  %feature("docstring") set_z0 "Sets the start of the active region z0_m [m].";
  void set_z0(double z0_m);
  %feature("docstring") set_z1 "Sets the end of the active region z1_m [m].";
  void set_z1(double z1_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T].";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
