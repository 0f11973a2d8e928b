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

class SW_Structure : public RF_Field {
 public:
  SW_Structure(std::vector< double > const & coefficients, double frequency_Hz, double cell_length_m,
               double number_of_cells);
  SW_Structure(double coefficient, double frequency_Hz, double cell_length_m, double number_of_cells);
  SW_Structure();
  virtual ~SW_Structure();

  double get_cell_length() const;
  double get_z0() const;
  double get_z1() const;
  std::vector< double > const & get_coefficients() const;
  StaticVector< 3 > get_static_Bfield() const;
  void set_coefficients(std::vector< double > const & coefficients);
  void set_z0(double z0_m);
  void set_z1(double z1_m);
  void set_cell_length(double L_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};

class TW_Structure : public RF_Field {
 public:
  TW_Structure(std::vector< double > const & coefficients, int first_harmonic, double frequency_Hz,
               double phase_advance_rad, double number_of_cells);
  TW_Structure(double coefficient, int first_harmonic, double frequency_Hz, double phase_advance_rad,
               double number_of_cells);
  TW_Structure();
  virtual ~TW_Structure();

  double get_cell_length() const;
  double get_z0() const;
  double get_z1() const;
  std::vector< double > const & get_coefficients() const;
  StaticVector< 3 > get_static_Bfield() const;
  void set_coefficients(std::vector< double > const & coefficients, int first_harmonic);
  void set_z0(double z0_m);
  void set_z1(double z1_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
