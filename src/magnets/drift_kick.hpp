#ifndef ZELVO_MAGNETS_DRIFT_KICK_HPP
#define ZELVO_MAGNETS_DRIFT_KICK_HPP

// The symplectic map of a straight magnet whose field is transverse and does
// not change along its length (multipoles, sextupoles, correctors, uniform
// transverse fields): By + i Bx is an analytic function of x + i y, so the
// field is the curl of A = A_s(x, y) e_s and the Hamiltonian of a particle of
// charge Q, with s as the independent variable, is
//   H = -sqrt(P^2 - Px^2 - Py^2) - Q A_s(x, y),   dA_s/dx = -By,  dA_s/dy = Bx.
// It splits into the exact drift and the kick dPx = -Q By w, dPy = Q Bx w
// over a length w (299.792458 MeV/c per T m and unit charge), each the exact
// flow of its part.  Each step s = L/N is the fourth-order symmetric scheme
// of H. Yoshida (Phys. Lett. A 150 (1990) 262; E. Forest and R. D. Ruth,
// Physica D 43 (1990) 105)
//   drift c1 s, kick d1 s, drift c2 s, kick d0 s, drift c2 s, kick d1 s, drift c1 s,
//   d1 = 1/(2 - 2^(1/3)), d0 = 1 - 2 d1, c1 = d1/2, c2 = (d0 + d1)/2,
// symplectic in (x, Px, y, Py, t, -E), and its backward pass (s < 0) undoes
// a forward one.  The drifts advance time and lifetime by their path
// (beam/drift_map.hpp); the kicks recompose the momentum at constant |P|
// (thin_kick.hpp) and turn a spin whose anomalous magnetic moment is a number
// by the Thomas-BMT precession in the field at the kick over the kick's share
// w of the path (rotate_spin).  A particle outside the aperture at the start
// of a step is lost there, S_lost = j L/N (m); one that a kick would turn back
// is lost at the start of its step.

#include <cmath>

#include "beam/drift_map.hpp"
#include "beam/particle.hpp"
#include "elements/element.hpp"
#include "elements/step_fraction.hpp"
#include "magnets/quadrupole.hpp"  // rotate_spin
#include "magnets/thin_kick.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

namespace ZLV {

// True when the uniform fields E (V/m) and B (T) added to a magnet leave its
// field transverse (no E, no Bz): the drift-kick map then applies.
inline bool keeps_field_transverse(StaticVector<3> const& E, StaticVector<3> const& B) {
  return E[0] == 0 && E[1] == 0 && E[2] == 0 && B[2] == 0;
}

// Steps a to b of N over the length L_m (m) of element; field(x_mm, y_mm, Bx, By)
// sets the transverse field (T) at (x, y) (mm).
template <class TransverseField>
void drift_kick_steps(Element const& element, Particle& p, int a, int b, int N, double L_m,
                      TransverseField const& field) {
  if (a == b) return;
  constexpr double cbrt2 = 1.2599210498948732;
  constexpr double d1 = 1 / (2 - cbrt2), d0 = -cbrt2 / (2 - cbrt2);
  constexpr double c1 = d1 / 2, c2 = (d0 + d1) / 2;
  const double s = (b < a ? -L_m : L_m) / N;  // m
  const double k = p.Q * MeV_per_T_m;         // MeV/c per T m
  const double E = plain_hypot(p.mass, p.Pc);  // MeV
  const double E_over_P = E / std::fabs(p.Pc), m_over_P = p.mass / std::fabs(p.Pc);
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const double beta = spin ? std::fabs(p.Pc) / E : 0, gamma = spin ? E / p.mass : 0;
  auto drift = [&](double w) {  // the exact drift of w m
    const double d = plain_hypot3(p.xp, p.yp, mrad_per_rad);
    p.x += p.xp * w;
    p.y += p.yp * w;
    p.t += d * E_over_P * w;
    p.lifetime -= d * m_over_P * w;
  };
  auto kick = [&](double w) {  // the kick of w m
    double Bx, By;
    field(p.x, p.y, Bx, By);
    if (spin) {
      const double dt = w * plain_hypot3(p.xp, p.yp, mrad_per_rad) * E_over_P;  // mm/c
      rotate_spin(p, StaticVector<3>(Bx, By, 0.0), dt, beta, gamma);
    }
    apply_thin_kick(p, -k * w * By, k * w * Bx);
  };
  const int dj = b > a ? 1 : -1;
  for (int j = a; j != b; j += dj) {
    if (!element.is_particle_inside_aperture(p)) {
      p.lost_at(StepFraction(j, N).of(L_m));
      return;
    }
    drift(c1 * s);
    kick(d1 * s);
    drift(c2 * s);
    kick(d0 * s);
    drift(c2 * s);
    kick(d1 * s);
    drift(c1 * s);
    if (!std::isnan(p.S_lost)) {  // a kick turned it back
      p.lost_at(StepFraction(j, N).of(L_m));
      return;
    }
  }
}

// The same steps without field: exact drifts, with the aperture tested at
// the start of each step as there (one drift over the whole stretch where
// the element has no aperture).  What drift_kick_steps gives for a field
// that is zero everywhere, to rounding.
inline void drift_steps(Element const& element, Particle& p, int a, int b, int N, double L_m) {
  if (a == b) return;
  const double s = (b < a ? -L_m : L_m) / N;  // m
  if (!element.get_aperture().is_active()) {
    drift_particle(p, (b > a ? b - a : a - b) * s);
    return;
  }
  const int dj = b > a ? 1 : -1;
  for (int j = a; j != b; j += dj) {
    if (!element.is_particle_inside_aperture(p)) {
      p.lost_at(StepFraction(j, N).of(L_m));
      return;
    }
    drift_particle(p, s);
  }
}

}  // namespace ZLV

#endif
