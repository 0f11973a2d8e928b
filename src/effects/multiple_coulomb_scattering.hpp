#ifndef ZELVO_EFFECTS_MULTIPLE_COULOMB_SCATTERING_HPP
#define ZELVO_EFFECTS_MULTIPLE_COULOMB_SCATTERING_HPP

// Multiple Coulomb scattering in matter: at each step every selected
// particle of positive id and non-zero mass gets a random transverse kick
// whose size follows the path l it travels in the material, returned as a
// force row whose longitudinal part keeps |P|.
//
// Width a (MeV, beta c p times the rms projected angle), one of
//   Highland: a = 13.6 Q sqrt(x/X0) (1 + c ln(x_L Q^2 / (X0 beta^2))), x = l,
//             c the log-term coefficient (0, or 0.038 with the log term),
//             x_L the whole layer crossed: the thickness of the element
//             holding the effect along the particle's direction (L/|u_z|),
//             or the step's own path without an element of positive
//             length; the steps' variances then add up to Highland's width
//             of the layer for any number of steps;
//   Wentzel:  screened Rutherford scattering on the nuclei and the atomic
//             electrons (Z' = Z; for the mixtures air and water the
//             effective Z of their composition, 7.36 and 6.60; 1 for a
//             material of numbers with Z = 0; A' = Z' / (Z/A); m_e the
//             electron mass):
//             a^2 = (Ne/Z' + Nn) (m_e Z')^2 (4 pi r_e^2 N_A density / A') l/2,
//             N(y) = 1/(1 + y^2) + ln(1 + y^2) - 1/2 - ln 2 with the nuclear
//             screening y = d = 1/(1.9e-5 (Z' A')^(1/3)) for Nn and the
//             electron screening y = m_e / (m theta_e) for Ne, theta_e the
//             angle by which the particle turns when it hands the mean
//             excitation energy per electron Ie = 16 Z'^0.9 eV to an electron
//             at rest;
// and shape, one of
//   Gaussian:   (F'x, F'y) = (G gx, G gy), G = a / l (MeV/m), gx, gy normal;
//   Fruehwirth: Fruehwirth's mixture of a Gaussian core (variance m) and a
//               single-scattering tail (width f, cut off at dd), the tail
//               weight eps keeping the variance of each projection near
//               G^2; m, f, dd and eps follow from the number of scatterings
//               over the path (Lynch and Dahl), with the same Z' and A',
//               Omega = 6703 (Z' + 1) Z'^(1/3) density l[cm] / (A' beta^2
//               (1 + 3.34 (Z' alpha/beta)^2)).
// Over the flight time tau = l / |beta| of the step the kick is F' tau; the
// longitudinal part F'z = (sqrt(P^2 - tau^2 F'perp^2) - P) / tau makes
// |P + F' tau| = P, and a kick larger than the momentum (the root of a
// negative number) gives a NaN row, which loses the particle.  The row is
// F' turned from the frame of motion into the bunch's axes.
//
// A material without radiation length (X0 = 0) scatters nothing.  Particles
// of id 0 or below (the reference particle) are never scattered.  Random
// numbers: one MT19937 per part, seeded from ZLV::rng (effects/part_engines.hpp).

#include "effects/matter_effect.hpp"

class MultipleCoulombScattering : public MatterEffectOf<MultipleCoulombScattering> {
 public:
  // The material from numbers (X0 cm, Z, A g/mol, density g/cm^3, I eV), a
  // name or a Material (effects/matter_effect.hpp); both models on, no log term.
  using MatterEffectOf::MatterEffectOf;
  ~MultipleCoulombScattering() override;

  // The coefficient c of the Highland width's logarithm: 0.038 or 0.
  void enable_log_term() { log_term_coefficient = 0.038; }
  void disable_log_term() { log_term_coefficient = 0; }
  void enable_fruehwirth_model() { fruehwirth_model = true; }
  void disable_fruehwirth_model() { fruehwirth_model = false; }
  void enable_wentzel_model() { wentzel_model = true; }
  void disable_wentzel_model() { wentzel_model = false; }

  double get_log_term_coefficient() const { return log_term_coefficient; }
  bool get_fruehwirth_model() const { return fruehwirth_model; }
  bool get_wentzel_model() const { return wentzel_model; }

 private:
  friend class MatterEffectOf<MultipleCoulombScattering>;
  // step: dS (mm) or dt (mm/c).
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double step, ParticleSelector const& selector) const;
  // The thickness (m) of the element holding the effect, 0 without one of
  // positive length.
  double layer_thickness_m() const;

  double log_term_coefficient = 0;
  bool fruehwirth_model = true;
  bool wentzel_model = true;
};

#endif
