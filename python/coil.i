// A single circular current loop of radius R in the middle of its element
// (z = L/2), with the field B0 at its centre, taken into account within the
// fringe extent F (about 21.5 R) of the loop's plane; uniform static fields
// add to it.  A field element: its length (m) through GenericField.  Units:
// B0 T, R m, a current A (B0 = mu0 I / (2 R)), static E V/m and B T.

%{
#include "magnets/coil.hpp"
%}

ZELVO_SHARED_CLASS(Coil)

class Coil : public GenericField {
 public:
  Coil();
  Coil(double L_m, double B0_T, double R_m);
  virtual ~Coil();

  StaticVector< 3 > const & get_static_Efield() const;
  StaticVector< 3 > const & get_static_Bfield() const;
  double get_R() const;
  double get_B0() const;
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  void set_R(double R_m);
  void set_B0(double B0_T);
  void set_R_and_current(double R_m, double I_A);
};
