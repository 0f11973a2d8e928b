// The finite solenoid: n coaxial current sheets between the radii R1 and R2
// over the length L, with the nominal field B0 of the infinitely long
// solenoid of the same current density.  s-based tracking uses the hard-edge
// map of B0; field queries the exact field of the sheets (tabulated inside
// twice the outer radius).  Every view of the strength is a view of B0:
//   KS = B0 / (P/q) 299.792458 (1/m, P/q in MeV/c), ampere-turns B0 L / mu0 (A),
//   current density B0 L / mu0 / ((R2 - R1) L) (A per m of length per mm of winding).
// Units at this interface: L m, B0 T, radii m.  Construction with arguments
// and set_R rebuild everything and make the aperture circular of radius R1;
// the strength and length setters rebuild the field and keep the aperture.

%{
#include "magnets/solenoid.hpp"
%}

ZELVO_SHARED_CLASS(Solenoid)

class Solenoid : public Element {
 public:
  Solenoid();
  Solenoid(double L_m, double B0_T = 0, double R_m = 0);
  // n sheets (n >= 1) between R1 and R2.
  Solenoid(double L_m, double B0_T, double R1_m, double R2_m, int n);
  virtual ~Solenoid();

  double get_KS(double P_over_q) const;
  double get_inner_R() const;
  double get_outer_R() const;
  double get_max_current() const;
  double get_current_density() const;
  %extend {
    // The strength KS (1/m) for P/q (MeV/c), in the order a script reads it.
    void set_KS(double KS, double P_over_q) { $self->set_KS(P_over_q, KS); }
  }
  void set_R(double R1_m, double R2_m);
  void set_R(double R_m);
  void set_length(double L_m);
  void set_max_current(double I_A);
  void set_current_density(double J);
};
