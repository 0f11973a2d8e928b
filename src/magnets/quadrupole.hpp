#ifndef ZELVO_MAGNETS_QUADRUPOLE_HPP
#define ZELVO_MAGNETS_QUADRUPOLE_HPP

// A magnetic quadrupole with the analytic thick-lens map.
//
// The strength is held integrated and times the reference momentum over
// charge, S = K1 L P/q = 299.792458 G L (MeV/c per unit charge; G the gradient
// in T/m), so it stays fixed when particles of another momentum pass: each
// particle is focused with K = S / (L P/q) of its own P/q = Pc/Q, which makes
// the chromatic focusing exact for the linear field.  The map acts on the
// canonical momenta u = 1000 Px/|P| (mrad; canonical_slopes.hpp), the slopes
// given back at the end: per step h = L/N
//   x  <- c x + s u,       u <- -ks x + c u        (K for x, -K for y)
// with (c, ks, s) = focusing_terms(K, h) (x mm, u mrad, s m, ks 1/m), the
// flow of the paraxial Hamiltonian -P + (Px^2 + Py^2)/(2P) + Q G (x^2 - y^2)/2.
// The arrival time advances by the path length h + 1/2 int (u^2 + v^2) ds of
// the same Hamiltonian over beta c (so the map is symplectic in all six
// coordinates), the remaining lifetime by that time over gamma, and a spin
// (particles whose anomalous magnetic moment is a number) precesses in the
// field at the start of each step (rotate_spin).  A zero-length quadrupole is
// a thin lens: the kick dPx = -S Q x, dPy = S Q y (x, y in m; MeV/c) times
// the fraction asked for, recomposed at constant |P| (thin_kick.hpp), and
// nothing else changes.
//
// A NaN strength defers the strength to autophase: the reference particle's
// P/q times the kept K1 (times L; a zero-length quadrupole takes K1 as its
// integrated strength).  Until then tracking gives NaN coordinates.
//
// Units: L in m; positions mm, slopes mrad, time mm/c; fields T.

#include <cmath>
#include <memory>

#include "elements/element.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

// The transfer terms of one plane with focusing strength K (1/m^2, positive
// focuses) over a signed step h (m): c = cos(k h), ks = k sin(k h),
// s = sin(k h)/k with k the principal square root of K, so that
//   K > 0:  c = cos(sqrt(K) h),  ks = sqrt(K) sin(sqrt(K) h),  s = sin(sqrt(K) h)/sqrt(K),
//   K < 0:  c = cosh(q h),       ks = -q sinh(q h),            s = sinh(q h)/q,  q = sqrt(-K),
//   K = 0:  c = 1, ks = 0, s = h.
// The step matrix is x_new = c x + s x', x'_new = -ks x + c x'; a negative h
// gives the inverse step.  A NaN K gives NaN terms.
struct FocusingTerms {
  double c;   // cos
  double ks;  // k sin, 1/m
  double s;   // sin/k, m
};
FocusingTerms focusing_terms(double K_per_m2, double h_m);

// Turns the spin (Sx, Sy, Sz) of p by the Thomas-BMT precession in the
// magnetic field B_T (T) over dt_mm (mm/c), the velocity beta along the
// particle's current slopes (x', y', 1000):
//   theta = -(Q/m) 0.299792458 (dt/2) [(1/gamma + a) B - a gamma/(1 + gamma) (beta.B) beta],
// a right-handed rotation of S by the angle 2|theta| about theta/|theta|
// (a the anomalous magnetic moment, Q in e, m in MeV).  No change when
// theta = 0.
void rotate_spin(Particle& p, StaticVector<3> const& B_T, double dt_mm, double beta, double gamma);

class Quadrupole : public Element {
 public:
  Quadrupole() = default;                                              // L = 0, S = 0, K1 = 0
  explicit Quadrupole(double L_m) : L(L_m) {}                          // S = 0, K1 = 0
  Quadrupole(double L_m, double strength_MeV_m) : L(L_m), strength(strength_MeV_m) {}  // K1 = 0
  // K1 (1/m^2) kept; S = P/q K1 L.  A NaN P/q leaves the strength to autophase.
  Quadrupole(double L_m, double P_over_q, double K1_per_m2)
      : L(L_m), strength(P_over_q * K1_per_m2 * L_m), K1(K1_per_m2) {}

  // ------------------------------------------------------------- strengths
  // P/q in MeV/c per unit charge; a NaN P/q gives a NaN strength (autophase).
  void set_K1(double P_over_q, double K1_per_m2) {
    K1 = K1_per_m2;
    strength = P_over_q * K1_per_m2 * L;
  }
  void set_K1L(double P_over_q, double K1L_per_m) {
    K1 = K1L_per_m / L;
    strength = P_over_q * K1L_per_m;
  }
  // 1/m^2 and 1/m: the kept K1 while the strength is NaN.
  double get_K1(double P_over_q) const { return std::isnan(strength) ? K1 : strength / P_over_q / L; }
  double get_K1L(double P_over_q) const { return std::isnan(strength) ? K1 * L : strength / P_over_q; }
  void set_strength(double strength_MeV_m) { strength = strength_MeV_m; }
  double get_strength() const { return strength; }  // MeV/c per unit charge
  void set_gradient(double G_T_m) { strength = G_T_m * L * ZLV::MeV_per_T_m; }
  double get_gradient() const { return strength / L / ZLV::MeV_per_T_m; }  // T/m
  // The length only: the integrated strength (and so K1L) stays.
  void set_length(double L_m) { L = L_m; }

  // ------------------------------------------------------ element interface
  using Element::get_field;
  using Element::track0_finalize;
  using Element::track0_initialize;

  // Moves p from step start_step to end_step of nsteps (backward when
  // end_step < start_step).  A particle outside the aperture at the start of
  // a step is marked lost there, S_lost = j L/N (m), and left as it was.
  void track0(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const override;
  std::type_info const& tracked_alone_class() const override { return typeid(Quadrupole); }
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  bool needs_autophase() const override { return std::isnan(strength); }
  // P/q of the reference particle times K1 (times L when L is not 0); no
  // change unless the strength is NaN.
  void autophase(Particle const& reference) override;
  // An infinite or NaN strength (left NaN by autophase, or made so by an
  // infinite K1 or P/q), else the length's.
  std::string setting_not_finite() const override;
  ~Quadrupole() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Quadrupole>(*this); }
  double get_length() const override { return L; }  // m
  // Bx = G y, By = G x (G = S/L/299.792458 T/m) inside the box
  // 0 <= z <= 1000 L, |x| <= half_width, |y| <= half_height, zero outside
  // it; E = 0.  A zero-length quadrupole acts by its kick and has no field.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

 protected:
  double L = 0;         // m
  double strength = 0;  // S = K1 L P/q, MeV/c per unit charge; NaN: set by autophase
  double K1 = 0;        // 1/m^2, read only while the strength is NaN
};

#endif
