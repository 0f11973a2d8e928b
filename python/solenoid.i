// The finite solenoid: n coaxial current sheets between the radii R1 and R2
// over the length L, with the nominal field B0 of the infinitely long
// solenoid of the same current density.  s-based tracking uses the hard-edge
// map of B0; field queries the field of the sheets, interpolated bilinearly
// from a 501 x 1001 table in (r, z) inside twice the outer radius and exact
// farther out.  Every view of the strength is a view of B0:
//   KS = B0 / (P/q) 299.792458 (1/m, P/q in MeV/c), ampere-turns B0 L / mu0 (A),
//   current density B0 L / mu0 / ((R2 - R1) L) (A per m of length per mm of winding).
// Units at this interface: L m, B0 T, radii m.  Construction with arguments
// and set_R rebuild everything and make the aperture circular of radius R1;
// the strength and length setters rebuild the field and keep the aperture.

%{
#include "magnets/solenoid.hpp"
%}

ZELVO_SHARED_CLASS(Solenoid)

%feature("docstring") Solenoid "
A finite solenoid of n coaxial current sheets between the radii R1 and R2
over its length, with the nominal field B0 [T] of the infinitely long
solenoid of the same current density.  Lattice tracking uses the hard-edge
map of B0 (rotation and focusing, fringe kicks); field queries (get_field,
and a Volume's tracking) give the field of the sheets, fringes included,
interpolated bilinearly from a table of 501 x 1001 nodes in (r, z) (r up to
twice the outer radius, z over the downstream half of the field, mirrored
upstream), computed once from the exact sheet field; points farther out
take the exact field.  The interpolation's error falls as the square of
the node spacings, R2/250 in r and (F + L/2)/1000 in z, F the fringe
extent (the field is zero farther than F from an end).  KS = B0
299.792458/(P/q) [1/m].

A solenoid of radius 0 (Solenoid(L_m, B0_T), R1 = R2 = 0) is that
hard-edge solenoid everywhere: its field is B0 along z between its end
planes at every radius (B0/2 on them, 0 outside), and a Volume gives the
kicks of its end fields, dP_perp = Q (dBz/2)(y, -x) with dBz = +-B0, where a
particle crosses an end plane, so that it tracks the map of a Lattice.";
class Solenoid : public Element {
 public:
  %feature("docstring") Solenoid "
Solenoid(): an empty solenoid.  Solenoid(L_m, B0_T=0, R_m=0):
length L_m [m], nominal field B0_T [T], one sheet of radius R_m [m].
Solenoid(L_m, B0_T, R1_m, R2_m, n): n sheets (n >= 1) between the radii
R1_m and R2_m [m].  The aperture becomes circular of radius R1.";
  Solenoid();
  Solenoid(double L_m, double B0_T = 0, double R_m = 0);
  // n sheets (n >= 1) between R1 and R2.
  Solenoid(double L_m, double B0_T, double R1_m, double R2_m, int n);
  virtual ~Solenoid();

  %feature("docstring") get_KS "Returns the solenoid strength KS = B0/(B rho) [1/m] for the momentum per charge P_over_q [MeV/c].";
  double get_KS(double P_over_q) const;
  %feature("docstring") get_inner_R "Returns the inner radius of the winding R1 [m].";
  double get_inner_R() const;
  %feature("docstring") get_outer_R "Returns the outer radius of the winding R2 [m].";
  double get_outer_R() const;
  %feature("docstring") get_max_current "Returns the ampere-turns B0 L/mu0 [A].";
  double get_max_current() const;
  %feature("docstring") get_current_density "Returns the current density B0 L/mu0/((R2 - R1) L) [A per m of length per mm of winding].";
  double get_current_density() const;
  %extend {
    // The strength KS (1/m) for P/q (MeV/c), in the order a script reads it.
    %feature("docstring") set_KS "Sets the nominal field from the strength KS [1/m] for the momentum per charge P_over_q [MeV/c].";
    void set_KS(double KS, double P_over_q) { $self->set_KS(P_over_q, KS); }
  }
  %feature("docstring") set_R "Sets the radii of the winding: one sheet of radius R_m [m], or sheets between R1_m and R2_m [m]; the aperture becomes circular of radius R1.";
  void set_R(double R1_m, double R2_m);
  void set_R(double R_m);
  %feature("docstring") set_length "Sets the length L_m [m], keeping B0.";
  void set_length(double L_m);
  %feature("docstring") set_max_current "Sets the nominal field from the ampere-turns I_A [A].";
  void set_max_current(double I_A);
  %feature("docstring") set_current_density "Sets the nominal field from the current density J [A per m of length per mm of winding].";
  void set_current_density(double J);
};
