#ifndef ZELVO_EFFECTS_MULTIPOLE_KICK_HPP
#define ZELVO_EFFECTS_MULTIPOLE_KICK_HPP

// The Lorentz force of a static transverse multipole field, applied as a
// collective effect at the steps of the element, lattice or volume that
// holds it (a thin-lens slicing of a multipole over any element).
//
//   By + i Bx = sum_n Bn_n (x + i y)^n / n!     (T; x, y in mm),
//   F = Q c (beta x B) / 10^6                   (MeV/m; Q in e, c in m/s),
// that is Fx = -Q c beta_z By, Fy = Q c beta_z Bx, Fz = Q c (beta_x By -
// beta_y Bx), all over 10^6.  The field is analytic in x + i y, so it is
// curl- and divergence-free; the real part of a coefficient is its normal
// and the imaginary part its skew component.  The force is a field force:
// the container scales it by its step, and the step arguments are not read.
// beta: s-based |Pc|/hypot(m, Pc) along (x', y', 1000) (mrad); time-based
// (Px, Py, Pz)/hypot(P, m).  A neutral particle gets a zero row.
//
// Coefficient n is given and read back in T/m^n (n = 0 in T) and kept per
// mm^n, divided by 1000^n, so that positions in mm enter directly.

#include <complex>
#include <vector>

#include "effects/effect_frame.hpp"

class MultipoleKick : public CollectiveEffectOf<MultipoleKick> {
 public:
  MultipoleKick() = default;  // no coefficients: every force is zero
  explicit MultipoleKick(std::vector<std::complex<double>> const& Bn_T_per_m_n) { set_Bn(Bn_T_per_m_n); }
  ~MultipoleKick() override;

  using CollectiveEffect::compute_force;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& selector) override;

  // Coefficient n in T/m^n, stored divided by 1000^n (the factor built by
  // repeated multiplication by 1000 from 1); get_Bn multiplies it back.
  void set_Bn(std::vector<std::complex<double>> const& Bn_T_per_m_n);
  std::vector<std::complex<double>> get_Bn() const;

 private:
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, ParticleSelector const& selector) const;

  std::vector<std::complex<double>> Bn;  // T/mm^n
};

#endif
