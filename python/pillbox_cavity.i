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

class Pillbox_Cavity : public RF_Field {
 public:
  Pillbox_Cavity(MatrixNd const & coefficients, double frequency_Hz, double cell_length_m, double number_of_cells);
  Pillbox_Cavity();
  virtual ~Pillbox_Cavity();

  double get_cell_length() const;
  double get_z0() const;
  double get_z1() const;
  MatrixNd const & get_coefficients() const;
  StaticVector< 3 > get_static_Bfield() const;
  void set_coefficients(MatrixNd const & coefficients);
  void set_z0(double z0_m);
  void set_z1(double z1_m);
  void set_cell_length(double L_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
