// The sextupole: integrated strength S = K2 L P/q (MeV/c per m^2 per unit
// charge) held without a reference momentum; the K2 views take P/q (MeV/c).
// A NaN strength waits for autophase with the kept K2.  Length in m through
// GenericField; static fields can be set (E V/m, B T) but not read.

%{
#include "magnets/sextupole.hpp"
%}

ZELVO_SHARED_CLASS(Sextupole)

class Sextupole : public GenericField {
 public:
  Sextupole(double length_m = 0, double strength = 0);
  Sextupole(double length_m, double P_over_q, double K2_per_m3);
  virtual ~Sextupole();

  double get_K2(double P_over_q) const;     // 1/m^3
  double get_K2L(double P_over_q) const;    // 1/m^2
  double get_strength() const;              // MeV/m^2
  double get_gradient() const;              // T/m^2
  void set_K2(double P_over_q, double K2_per_m3);
  void set_K2L(double P_over_q, double K2L_per_m2);
  void set_strength(double strength);
  void set_gradient(double G2_T_m2);
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
