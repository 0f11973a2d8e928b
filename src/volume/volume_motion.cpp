#include "volume/volume_motion.hpp"

#include <cmath>

#include <gsl/gsl_errno.h>

#include "beam/safe_norms.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"

namespace ZLV {
namespace volume {

namespace {
constexpr double eV_per_MeV_per_mm = 1e9;  // (V/m) x e  ->  MeV per mm
}

int equations_of_motion(double t_mm, double const y[], double f[], void* params) {
  OdeParams const& P = *static_cast<OdeParams const*>(params);
  // Ctrl-C between the steps of an adaptive integration: the driver stops
  // here and its caller, out of GSL's code, throws the interrupt.
  if (ZLV::interrupt_requested()) return GSL_EBADFUNC;
  const StaticVector<3> r(y[0], y[1], y[2]);
  if (inside_volume(P.s0, P.s1, r) && !P.volume->is_point_inside_aperture(y[0], y[1])) return GSL_EBADFUNC;
  const double W = ZLV::norm4(P.mass, y[3], y[4], y[5]);
  const StaticVector<3> beta(y[3] / W, y[4] / W, y[5] / W);
  f[0] = beta[0];
  f[1] = beta[1];
  f[2] = beta[2];
  const Element::Field EB = P.volume->get_field(y[0], y[1], y[2], t_mm);
  StaticVector<3> const& E = EB.first;
  if (std::isnan(E[0])) return GSL_EBADFUNC;
  const StaticVector<3> cB = EB.second * ZLV::clight;  // V/m
  const StaticVector<3> F = E + cross(beta, cB);
  const double k = P.Q / eV_per_MeV_per_mm;
  f[3] = k * F[0];
  f[4] = k * F[1];
  f[5] = k * F[2];
  f[6] = -P.mass / W;
  if (std::isnan(P.a)) {
    f[7] = f[8] = f[9] = 0;
  } else {
    const double gamma = W / P.mass, a = P.a;
    const StaticVector<3> Omega = (a + 1 / gamma) * cB - (a * gamma / (gamma + 1)) * dot(beta, cB) * beta -
                                  (a + 1 / (gamma + 1)) * cross(beta, E);
    const StaticVector<3> dS = cross(StaticVector<3>(y[7], y[8], y[9]), Omega) * (P.Q / P.mass / eV_per_MeV_per_mm);
    f[7] = dS[0];
    f[8] = dS[1];
    f[9] = dS[2];
  }
  return GSL_SUCCESS;
}

void load_state(ParticleT const& p, double y[10]) {
  y[0] = p.X;
  y[1] = p.Y;
  y[2] = p.Z;
  y[3] = p.Px;
  y[4] = p.Py;
  y[5] = p.Pz;
  y[6] = 0;  // proper time elapsed (negative): an infinite lifetime stays out of the error control
  y[7] = p.Sx;
  y[8] = p.Sy;
  y[9] = p.Sz;
}

void store_state(double const y[10], ParticleT& p) {
  p.X = y[0];
  p.Y = y[1];
  p.Z = y[2];
  p.Px = y[3];
  p.Py = y[4];
  p.Pz = y[5];
  p.lifetime += y[6];
  p.Sx = y[7];
  p.Sy = y[8];
  p.Sz = y[9];
}

}  // namespace volume
}  // namespace ZLV
