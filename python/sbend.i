// Sector bends, and rectangular bends made as sector bends by RBend.  Units
// of the user interface: L m (arc length), angles rad (the *d forms degrees),
// h and K0 1/m, K1 1/m^2, K1L 1/m, P_over_Q MeV/c per unit charge (NaN: the
// reference particle supplies it at autophase), Brho T m, Bfield T, gradient
// T/m, hgap m.  Each setter changes exactly its own members (see
// elements/sbend.hpp): set_length changes L alone, set_h leaves K0 and the
// angle, set_K0 leaves h.  The length is read through Element.get_length.

%{
#include "magnets/sbend.hpp"
%}

ZELVO_SHARED_CLASS(SBend)

class SBend : public Element {
 public:
  SBend(double L_m, double angle_rad, double P_over_Q, double E1_rad = 0, double E2_rad = 0, double K1_per_m2 = 0);
  SBend(double L_m = 0);
  virtual ~SBend();

  double get_E1() const;
  double get_E2() const;
  double get_E1d() const;
  double get_E2d() const;
  double get_h() const;
  double get_K0() const;
  double get_K1() const;
  double get_K1L() const;
  double get_gradient() const;
  double get_angle() const;
  double get_angled() const;
  double get_Brho() const;
  double get_Bfield() const;
  double get_P_over_Q() const;

  void set_E1(double E1_rad);
  void set_E2(double E2_rad);
  void set_E1d(double E1_deg);
  void set_E2d(double E2_deg);
  void set_h(double h_per_m);
  void set_hgap(double hgap_m);
  void set_fint(double fint);
  void set_K0(double K0_per_m);
  void set_K1(double K1_per_m2);
  void set_K1L(double K1L_per_m);
  void set_gradient(double G_T_m);
  void set_angle(double angle_rad);
  void set_angled(double angle_deg);
  void set_length(double L_m);
  void set_Brho(double Brho_T_m);
  void set_Bfield(double B_T);
  void set_P_over_Q(double P_over_Q);
};

// A rectangular bend of straight length L (m): the sector bend of the same
// angle with arc length L (angle/2) / sin(angle/2) and pole faces E + angle/2.
SBend RBend(double L_m, double angle_rad, double P_over_Q, double E1_rad = 0, double E2_rad = 0);
