// The quadrupole, tracked with the analytic thick-lens map.  Its integrated
// strength S = K1 L P/q (MeV/m, 299.792458 times the integrated gradient) is
// held without a reference momentum: the K1 views take P/q (MeV/c per unit
// charge).  A NaN strength waits for autophase with the kept K1.  Length in
// m; set_length keeps the strength (so K1L for a given P/q stays).

%{
#include "magnets/quadrupole.hpp"
%}

ZELVO_SHARED_CLASS(Quadrupole)

class Quadrupole : public Element {
 public:
  Quadrupole(double L_m = 0, double strength = 0);
  Quadrupole(double L_m, double P_over_q, double K1_per_m2);
  virtual ~Quadrupole();

  double get_K1(double P_over_q) const;   // 1/m^2
  double get_K1L(double P_over_q) const;  // 1/m
  double get_strength() const;            // MeV/m
  double get_gradient() const;            // T/m
  void set_K1(double P_over_q, double K1_per_m2);
  void set_K1L(double P_over_q, double K1L_per_m);
  void set_length(double L_m);
  void set_strength(double strength);
  void set_gradient(double G_T_m);
};
