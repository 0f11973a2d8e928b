// The sextupole: integrated strength S = K2 L P/q (MeV/c per m^2 per unit
// charge) held without a reference momentum; the K2 views take P/q (MeV/c).
// A NaN strength waits for autophase with the kept K2.  Length in m through
// GenericField; static fields can be set (E V/m, B T) but not read.

%{
#include "magnets/sextupole.hpp"
%}

ZELVO_SHARED_CLASS(Sextupole)

%feature("docstring") Sextupole "
A sextupole, tracked by a symplectic fourth-order drift-kick scheme of its
field (exact drifts, canonical kicks; integrated through its field with the
integration settings when a static E or Bz is set; a thin kick at constant
|P| at length 0), held by its integrated strength
S = K2 L P/q [MeV/m^2] without a reference momentum; the K2 views take the
momentum per charge P/q [MeV/c].  A NaN strength waits for autophase with
the kept K2.";
class Sextupole : public GenericField {
 public:
  %feature("docstring") Sextupole "
Sextupole(length_m=0, strength=0): length length_m [m], integrated
strength strength [MeV/m^2].
Sextupole(length_m, P_over_q, K2_per_m3): the normalised
strength K2_per_m3 [1/m^3] for the momentum per charge P_over_q [MeV/c].";
  Sextupole(double length_m = 0, double strength = 0);
  Sextupole(double length_m, double P_over_q, double K2_per_m3);
  virtual ~Sextupole();

  %feature("docstring") get_K2 "Returns the normalised strength K2 [1/m^3] for the momentum per charge P_over_q [MeV/c].";
  double get_K2(double P_over_q) const;     // 1/m^3
  %feature("docstring") get_K2L "Returns the integrated normalised strength K2 L [1/m^2] for the momentum per charge P_over_q [MeV/c].";
  double get_K2L(double P_over_q) const;    // 1/m^2
  %feature("docstring") get_strength "Returns the integrated strength S = K2 L P/q [MeV/m^2].";
  double get_strength() const;              // MeV/m^2
  %feature("docstring") get_gradient "Returns the field's second derivative d2By/dx2 [T/m^2].";
  double get_gradient() const;              // T/m^2
  %feature("docstring") set_K2 "Sets the normalised strength K2_per_m3 [1/m^3] for the momentum per charge P_over_q [MeV/c].";
  void set_K2(double P_over_q, double K2_per_m3);
  %feature("docstring") set_K2L "Sets the integrated normalised strength K2L_per_m2 [1/m^2] for the momentum per charge P_over_q [MeV/c].";
  void set_K2L(double P_over_q, double K2L_per_m2);
  %feature("docstring") set_strength "Sets the integrated strength strength [MeV/m^2] (S = K2 L P/q).";
  void set_strength(double strength);
  %feature("docstring") set_gradient "Sets the field's second derivative G2_T_m2 [T/m^2].";
  void set_gradient(double G2_T_m2);
  %feature("docstring") set_static_Efield "Sets the uniform static electric field Ex_V_m, Ey_V_m, Ez_V_m [V/m] added over the length.";
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T] added over the length.";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
};
