// The quadrupole, tracked with the analytic thick-lens map.  Its integrated
// strength S = K1 L P/q (MeV/m, 299.792458 times the integrated gradient) is
// held without a reference momentum: the K1 views take P/q (MeV/c per unit
// charge).  A NaN strength waits for autophase with the kept K1.  Length in
// m; set_length keeps the strength (so K1L for a given P/q stays).

%{
#include "magnets/quadrupole.hpp"
%}

ZELVO_SHARED_CLASS(Quadrupole)

%feature("docstring") Quadrupole "
A quadrupole, tracked with the analytic thick-lens map, held by its
integrated strength S = K1 L P/q [MeV/m] (299.792458 times the integrated
gradient in T) without a reference momentum; the K1 views take the momentum
per charge P/q [MeV/c].  K1 > 0 focuses horizontally a particle of positive
charge.  A NaN strength waits for autophase with the kept K1.";
class Quadrupole : public Element {
 public:
  %feature("docstring") Quadrupole "
Quadrupole(L_m=0, strength=0): length L_m [m], integrated
strength strength [MeV/m].
Quadrupole(L_m, P_over_q, K1_per_m2): the normalised
gradient K1_per_m2 [1/m^2] for the momentum per charge P_over_q [MeV/c].";
  Quadrupole(double L_m = 0, double strength = 0);
  Quadrupole(double L_m, double P_over_q, double K1_per_m2);
  virtual ~Quadrupole();

  %feature("docstring") get_K1 "Returns the normalised gradient K1 [1/m^2] for the momentum per charge P_over_q [MeV/c].";
  double get_K1(double P_over_q) const;   // 1/m^2
  %feature("docstring") get_K1L "Returns the integrated normalised gradient K1 L [1/m] for the momentum per charge P_over_q [MeV/c].";
  double get_K1L(double P_over_q) const;  // 1/m
  %feature("docstring") get_strength "Returns the integrated strength S = K1 L P/q [MeV/m].";
  double get_strength() const;            // MeV/m
  %feature("docstring") get_gradient "Returns the field gradient dBy/dx [T/m].";
  double get_gradient() const;            // T/m
  %feature("docstring") set_K1 "Sets the normalised gradient K1_per_m2 [1/m^2] for the momentum per charge P_over_q [MeV/c].";
  void set_K1(double P_over_q, double K1_per_m2);
  %feature("docstring") set_K1L "Sets the integrated normalised gradient K1L_per_m [1/m] for the momentum per charge P_over_q [MeV/c].";
  void set_K1L(double P_over_q, double K1L_per_m);
  %feature("docstring") set_length "Sets the length L_m [m], keeping the integrated strength.";
  void set_length(double L_m);
  %feature("docstring") set_strength "Sets the integrated strength strength [MeV/m] (S = K1 L P/q).";
  void set_strength(double strength);
  %feature("docstring") set_gradient "Sets the field gradient G_T_m [T/m].";
  void set_gradient(double G_T_m);
};
