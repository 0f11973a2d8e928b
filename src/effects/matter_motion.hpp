#ifndef ZELVO_EFFECTS_MATTER_MOTION_HPP
#define ZELVO_EFFECTS_MATTER_MOTION_HPP

// The motion of a particle through matter over one step, as the matter
// effects (multiple scattering, energy straggling, stopping power) read it,
// and the turn of a force from the particle's frame of motion (third axis
// along the momentum) into the axes of the bunch.
//
// Over a step the particle travels the path
//   s-based   l = dS t / 10^6 (m),  t = |(x', y', 1000)|, dS in mm,
//   time-based l = |beta| dt / 1000 (m), dt in mm/c,
// signed like the step (negative when tracking backward), in the time
// tau = l / |beta| (m, c times the time): dS / (1000 beta_z) s-based and
// dt / 1000 time-based, the time over which the container applies the force.

#include <cmath>
#include <limits>

#include "beam/particle.hpp"
#include "beam/particle_t.hpp"
#include "beam/plain_norms.hpp"
#include "runtime/constants.hpp"

namespace ZLV {
namespace matter {

struct Motion {
  double P;           // |momentum|, MeV/c
  double E;           // total energy, MeV
  double K;           // kinetic energy, MeV
  double beta;        // |velocity|, c
  double ux, uy, uz;  // unit vector along the momentum (the z axis when P = 0)
  double one_plus_uz; // 1 + uz without its cancellation for backward motion
  double path_m;      // l, m
};

// The momentum of a Particle points along sign(Pc) (x', y', 1000).
inline Motion motion(Particle const& p, double dS_mm) {
  Motion k;
  const double t = plain_hypot3(p.xp, p.yp, mrad_per_rad);
  k.P = std::fabs(p.Pc);
  k.E = plain_hypot(p.mass, p.Pc);
  k.K = k.P * k.P / (k.E + p.mass);
  k.beta = k.P / k.E;
  const double s = p.Pc < 0 ? -1 / t : 1 / t;
  k.ux = p.xp * s;
  k.uy = p.yp * s;
  k.uz = mrad_per_rad * s;
  // 1 - 1000/t = (x'^2 + y'^2) / (t (t + 1000))
  k.one_plus_uz = p.Pc < 0 ? (p.xp * p.xp + p.yp * p.yp) / (t * (t + mrad_per_rad)) : 1 + k.uz;
  k.path_m = dS_mm * t * 1e-6;
  return k;
}

inline Motion motion(ParticleT const& p, double dt_mm) {
  Motion k;
  k.P = plain_hypot3(p.Px, p.Py, p.Pz);
  k.E = plain_hypot(p.mass, k.P);
  k.K = k.P * k.P / (k.E + p.mass);
  k.beta = k.P / k.E;
  if (k.P > 0) {
    k.ux = p.Px / k.P;
    k.uy = p.Py / k.P;
    k.uz = p.Pz / k.P;
    // (P + Pz)/P = (Px^2 + Py^2) / (P (P - Pz)) for Pz < 0
    k.one_plus_uz = p.Pz < 0 ? (p.Px * p.Px + p.Py * p.Py) / (k.P * (k.P - p.Pz)) : 1 + k.uz;
  } else {
    k.ux = k.uy = 0;
    k.uz = 1;
    k.one_plus_uz = 2;
  }
  k.path_m = k.beta * dt_mm / mm_per_m;
  return k;
}

// f = R (a, b, c): R the rotation that turns the z axis into u about the
// axis z x u (by the angle between them), so that c lies along the momentum
// and (a, b) across it; Rodrigues' formula with cos = uz and sin =
// |(ux, uy)|.  The same turn as the unit quaternion of
// rotation_between_directions((0, 0), (theta_u, phi_u)); for u = -z, as
// there, the half turn about -x.
inline void to_lab(Motion const& k, double a, double b, double c, double* f) {
  if (k.one_plus_uz == 0) {
    f[0] = a;
    f[1] = -b;
    f[2] = -c;
    return;
  }
  const double h = 1 / k.one_plus_uz;
  const double ax = a * k.ux + b * k.uy;  // (a, b) . (ux, uy)
  f[0] = a - k.ux * ax * h + c * k.ux;
  f[1] = b - k.uy * ax * h + c * k.uy;
  f[2] = c * k.uz - ax;
}

inline void set_nan(double* f) { f[0] = f[1] = f[2] = std::numeric_limits<double>::quiet_NaN(); }
inline void set_zero(double* f) { f[0] = f[1] = f[2] = 0.0; }

}  // namespace matter
}  // namespace ZLV

#endif
