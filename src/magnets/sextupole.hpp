#ifndef ZELVO_MAGNETS_SEXTUPOLE_HPP
#define ZELVO_MAGNETS_SEXTUPOLE_HPP

// A sextupole magnet.  Its strength is held integrated,
//   S = K2 L P/q = G2 L 299.792458      (MeV/c per m^2 per unit charge),
// with G2 = d^2By/dx^2 in T/m^2; inside the element, with G = G2 / 10^6 (T/mm^2),
//   Bx = G x y,  By = G (x^2 - y^2) / 2   (x, y in mm),
// plus uniform static fields E (V/m) and B (T); zero outside
// 0 <= z <= 1000 L mm and outside the half width and half height.
//
// With a length the element's field is tracked by the symplectic drift-kick
// scheme of its Hamiltonian (drift_kick.hpp: exact drifts and canonical
// kicks, fourth order per step); with a static E or a static Bz, which the
// scheme does not hold, it is integrated through its field (GenericField)
// with the integration settings.  With zero length it is a thin kick: over
// steps a to b of N a particle of charge Q receives
// dPx = -Q (b - a)/N S (x^2 - y^2)/2, dPy = +Q (b - a)/N S x y (x, y in m;
// MeV/c), that is dx' = -K2L (x^2 - y^2)/2, dy' = K2L x y for the reference
// P/q to first order, at constant |P| as for the thin multipole; a particle
// outside the aperture is lost at S = 0.  Its field query returns zero (a
// thin element acts through its kick alone).
//
// A NaN strength waits for autophase, which takes P/q from the beam and the
// kept K2.

#include <cmath>
#include <memory>

#include "elements/generic_field.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class Sextupole : public GenericField {
 public:
  // Length in m, integrated strength in MeV/c per m^2 (K2 = 0).
  explicit Sextupole(double length_m = 0, double strength = 0) : GenericField(length_m), S(strength) {}
  // Length in m, reference P/q (MeV/c per unit charge) and K2 (1/m^3), kept.
  Sextupole(double length_m, double P_over_q, double K2_per_m3)
      : GenericField(length_m), S(P_over_q * K2_per_m3 * length_m), K2(K2_per_m3) {}

  using GenericField::get_field;

  // Thin kick when the length is 0, else the drift-kick map (the field
  // integration with a static E or Bz).
  void track0(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  bool needs_autophase() const override { return std::isnan(S); }
  // K = K2 when S is NaN, else NaN; then K2 = K and S = (Pc/Q) K L.
  void autophase(Particle const& reference) override;
  ~Sextupole() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Sextupole>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Sextupole); }
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  // Normalised strengths for P/q (MeV/c per unit charge).
  void set_K2(double P_over_q, double K2_per_m3) {
    K2 = K2_per_m3;
    S = P_over_q * K2_per_m3 * length;
  }
  void set_K2L(double P_over_q, double K2L_per_m2) {
    K2 = K2L_per_m2 / length;
    S = P_over_q * K2L_per_m2;
  }
  double get_K2(double P_over_q) const { return std::isnan(S) ? K2 : S / P_over_q / length; }   // 1/m^3
  double get_K2L(double P_over_q) const { return std::isnan(S) ? K2 * length : S / P_over_q; }  // 1/m^2
  void set_strength(double strength) { S = strength; }  // MeV/c per m^2
  double get_strength() const { return S; }
  void set_gradient(double G2_T_m2) { S = G2_T_m2 * length * ZLV::MeV_per_T_m; }
  double get_gradient() const { return S / length / ZLV::MeV_per_T_m; }  // T/m^2

  // Uniform fields added inside the element, stored without conversion.
  void set_static_Efield(double Ex_V_m, double Ey_V_m, double Ez_V_m) { static_E = {Ex_V_m, Ey_V_m, Ez_V_m}; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_B = {Bx_T, By_T, Bz_T}; }

 private:
  double S = 0;               // MeV/c per m^2 per unit charge; NaN: set by autophase
  double K2 = 0;              // 1/m^3, read only while S is NaN
  StaticVector<3> static_E;   // V/m
  StaticVector<3> static_B;   // T
};

#endif
