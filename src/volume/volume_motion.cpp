#include "volume/volume_motion.hpp"

#include <cmath>

#include <gsl/gsl_errno.h>

#include "beam/safe_norms.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"
#include "volume/volume_field_sum.hpp"

namespace ZLV {
namespace volume {

int equations_of_motion(double t_mm, double const y[], double f[], void* params) {
  OdeParams const& P = *static_cast<OdeParams const*>(params);
  // Ctrl-C between the steps of an adaptive integration: the driver stops
  // here and its caller, out of GSL's code, throws the interrupt.
  if (ZLV::interrupt_requested()) return GSL_EBADFUNC;
  const double W = ZLV::norm4(P.mass, y[3], y[4], y[5]);
  const StaticVector<3> beta(y[3] / W, y[4] / W, y[5] / W);
  const int status = motion(t_mm, y, W, beta, f, P);
  if (status == GSL_SUCCESS) f[6] = -P.mass / W;
  return status;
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
