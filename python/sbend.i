// Sector bends, and rectangular bends made as sector bends by RBend.  Units
// of the user interface: L m (arc length), angles rad (the *d forms degrees),
// h and K0 1/m, K1 1/m^2, K1L 1/m, K2 1/m^3, K2L 1/m^2, P_over_Q MeV/c per unit charge (NaN: the
// reference particle supplies it at autophase), Brho T m, Bfield T, gradient
// T/m, hgap m.  Each setter changes exactly its own members (see
// elements/sbend.hpp): set_length changes L alone, set_h leaves K0 and the
// angle, set_K0 leaves h.  The length is read through Element.get_length.

%{
#include "magnets/sbend.hpp"
%}

ZELVO_SHARED_CLASS(SBend)

%feature("docstring") SBend "
A sector bending magnet with an optional quadrupole component, pole-face
rotations E1, E2 at both ends and the fringe correction of the vertical
edge focusing (hgap, fint); tracked with the exact map of the dipole along
the reference arc, symplectic, its quadrupole and sextupole components
(K1, K2) as interleaved kicks of a sixth-order drift-kick scheme, the pole
faces exact (turned planes, hard-edge fringe whose correction psi follows
the particle's momentum).  The arc length is L [m], the curvature h of
the frame and the bending K0 of the particles [1/m] (equal for a matched
magnet), the reference momentum per charge P/Q [MeV/c].  Each setter
changes only the members it names.";
class SBend : public Element {
 public:
  %feature("docstring") SBend "
SBend(L_m=0): a magnet of arc length L_m [m] that bends nothing.
SBend(L_m, angle_rad, P_over_Q, E1_rad=0, E2_rad=0, K1_per_m2=0): arc
length L_m [m], bending angle angle_rad [rad] (h = K0 = angle/L), reference
momentum per charge P_over_Q [MeV/c] (NaN: the beam's at autophase),
pole-face angles E1_rad, E2_rad [rad] and normalised
gradient K1_per_m2 [1/m^2].";
  SBend(double L_m, double angle_rad, double P_over_Q, double E1_rad = 0, double E2_rad = 0, double K1_per_m2 = 0);
  SBend(double L_m = 0);
  virtual ~SBend();

  %feature("docstring") get_E1 "Returns the entrance pole-face angle E1 [rad].";
  double get_E1() const;
  %feature("docstring") get_E2 "Returns the exit pole-face angle E2 [rad].";
  double get_E2() const;
  %feature("docstring") get_E1d "Returns the entrance pole-face angle E1 [deg].";
  double get_E1d() const;
  %feature("docstring") get_E2d "Returns the exit pole-face angle E2 [deg].";
  double get_E2d() const;
  %feature("docstring") get_h "Returns the curvature h of the reference frame [1/m].";
  double get_h() const;
  %feature("docstring") get_K0 "Returns the normalised dipole strength K0 of the particles [1/m].";
  double get_K0() const;
  %feature("docstring") get_K1 "Returns the normalised gradient K1 [1/m^2].";
  double get_K1() const;
  %feature("docstring") get_K1L "Returns the integrated normalised gradient K1 L [1/m].";
  double get_K1L() const;
  %feature("docstring") get_K2 "Returns the normalised sextupole strength K2 of the body [1/m^3].";
  double get_K2() const;
  %feature("docstring") get_K2L "Returns the integrated normalised sextupole strength K2 L [1/m^2].";
  double get_K2L() const;
  %feature("docstring") get_gradient "Returns the field gradient [T/m] (K1 B rho).";
  double get_gradient() const;
  %feature("docstring") get_angle "Returns the bending angle [rad].";
  double get_angle() const;
  %feature("docstring") get_angled "Returns the bending angle [deg].";
  double get_angled() const;
  %feature("docstring") get_Brho "Returns the magnetic rigidity B rho of the reference momentum [T m].";
  double get_Brho() const;
  %feature("docstring") get_Bfield "Returns the dipole field [T] (K0 B rho).";
  double get_Bfield() const;
  %feature("docstring") get_P_over_Q "Returns the reference momentum per charge P/Q [MeV/c] (NaN: taken from the beam at autophase).";
  double get_P_over_Q() const;

  %feature("docstring") set_E1 "Sets the entrance pole-face angle E1_rad [rad].";
  void set_E1(double E1_rad);
  %feature("docstring") set_E2 "Sets the exit pole-face angle E2_rad [rad].";
  void set_E2(double E2_rad);
  %feature("docstring") set_E1d "Sets the entrance pole-face angle E1_deg [deg].";
  void set_E1d(double E1_deg);
  %feature("docstring") set_E2d "Sets the exit pole-face angle E2_deg [deg].";
  void set_E2d(double E2_deg);
  %feature("docstring") set_h "Sets the curvature of the reference frame h_per_m [1/m]; the angle and K0 stay.";
  void set_h(double h_per_m);
  %feature("docstring") set_hgap "Sets the half gap of the magnet hgap_m [m] for the fringe correction of the edge focusing.";
  void set_hgap(double hgap_m);
  %feature("docstring") set_fint "Sets the fringe-field integral fint [1] of the edge focusing correction.";
  void set_fint(double fint);
  %feature("docstring") set_K0 "Sets the normalised dipole strength K0_per_m [1/m] and the angle K0 L; h stays.";
  void set_K0(double K0_per_m);
  %feature("docstring") set_K1 "Sets the normalised gradient K1_per_m2 [1/m^2].";
  void set_K1(double K1_per_m2);
  %feature("docstring") set_K1L "Sets the integrated normalised gradient K1L_per_m [1/m].";
  void set_K1L(double K1L_per_m);
  %feature("docstring") set_K2 "Sets the normalised sextupole strength K2_per_m3 [1/m^3] of the body (K2 L follows).";
  void set_K2(double K2_per_m3);
  %feature("docstring") set_K2L "Sets the integrated normalised sextupole strength K2L_per_m2 [1/m^2] of the body (K2 follows).";
  void set_K2L(double K2L_per_m2);
  %feature("docstring") set_gradient "Sets the field gradient G_T_m [T/m] (K1 = G/(B rho)).";
  void set_gradient(double G_T_m);
  %feature("docstring") set_angle "Sets the bending angle angle_rad [rad]; h = K0 = angle/L.";
  void set_angle(double angle_rad);
  %feature("docstring") set_angled "Sets the bending angle angle_deg [deg]; h = K0 = angle/L.";
  void set_angled(double angle_deg);
  %feature("docstring") set_length "Sets the arc length L_m [m] alone.";
  void set_length(double L_m);
  %feature("docstring") set_Brho "Sets the reference rigidity Brho_T_m [T m] (the reference P/Q).";
  void set_Brho(double Brho_T_m);
  %feature("docstring") set_Bfield "Sets the dipole field B_T [T]: h = K0 = B/(B rho), angle = h L.";
  void set_Bfield(double B_T);
  %feature("docstring") set_P_over_Q "Sets the reference momentum per charge P_over_Q [MeV/c] (NaN: taken from the beam at autophase).";
  void set_P_over_Q(double P_over_Q);
};

// A rectangular bend of straight length L (m): the sector bend of the same
// angle with arc length L (angle/2) / sin(angle/2) and pole faces E + angle/2.
%feature("docstring") RBend "
A rectangular bend as the equivalent sector bend: straight length L_m [m],
angle angle_rad [rad], reference momentum per charge P_over_Q [MeV/c],
pole-face angles E1_rad, E2_rad [rad] (measured from the rectangular faces).
Returns an SBend of arc length L (angle/2)/sin(angle/2) and pole faces
E + angle/2.";
SBend RBend(double L_m, double angle_rad, double P_over_Q, double E1_rad = 0, double E2_rad = 0);
