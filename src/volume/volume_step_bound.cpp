#include "volume/volume_step_bound.hpp"

#include <cmath>

#include <gsl/gsl_errno.h>

#include "beam/safe_norms.hpp"
#include "elements/generic_field.hpp"
#include "volume/volume.hpp"

namespace {

// The margin (a fraction of the slab's length, and beyond the rounding of
// the position) by which a step stops short of a plane, and the step that
// then takes the particle that far past it.
constexpr double margin_per_length = 1e-9;
constexpr double position_rounding = 1e-13;  // of |X| + |Y| + |Z|

}  // namespace

void VolumeStepBound::read(Volume const& v) {
  slabs.clear();
  shortest = std::numeric_limits<double>::infinity();
  for (Volume::Placement const& p : v.get_element_placements()) {
    if (!(p.length > 0)) continue;
    Element const& e = *p.element;
    auto const* field = dynamic_cast<GenericField const*>(&e);
    if (field != nullptr && field->field_is_zero() && !e.get_aperture().is_active()) continue;
    const StaticVector<3> axis = p.field_frame.vector_to_parent(StaticVector<3>(0.0, 0.0, 1.0));
    slabs.push_back(Slab{StaticVector<3>(p.field_frame.get_origin()), axis, p.length});
    shortest = std::fmin(shortest, p.length);
  }
}

double VolumeStepBound::bound(double h, double const y[], double mass) const {
  double longest = std::fabs(h);
  if (slabs.empty()) return h;
  const double direction = h > 0 ? 1.0 : -1.0;
  const double rounding = position_rounding * (std::fabs(y[0]) + std::fabs(y[1]) + std::fabs(y[2]));
  double W = 0;  // MeV, once a plane is within reach
  for (Slab const& s : slabs) {
    StaticVector<3> const& n = s.axis;
    const double z = n[0] * (y[0] - s.origin[0]) + n[1] * (y[1] - s.origin[1]) + n[2] * (y[2] - s.origin[2]);
    const double L = s.length, margin = margin_per_length * L + rounding;
    // The plane the particle would meet first either way, d (mm) from it:
    // no step shorter than d - margin reaches it (|v| <= c), and the
    // common step, well inside a slab or far from one, is passed at once.
    // (Comparisons with a NaN are false: a state that is not finite gets
    // no bound; the field sum answers for it.)
    double d_in, d_out;  // to the planes ahead along +z' and along -z'
    if (z < 0) {
      longest = std::fmin(longest, L / 2 - z);
      d_in = -z;
      d_out = -1;  // no plane that way
    } else if (z >= L) {
      longest = std::fmin(longest, L / 2 + (z - L));
      d_in = -1;
      d_out = z - L;
    } else {
      d_in = L - z;
      d_out = z;
    }
    if (!(longest > std::fmin(d_in < 0 ? d_out : d_in, d_out < 0 ? d_in : d_out) - margin)) continue;
    if (W == 0) W = ZLV::norm4(mass, y[3], y[4], y[5]);
    // The speed along the slab's axis in the direction of travel.
    const double u = direction * (n[0] * y[3] + n[1] * y[4] + n[2] * y[5]) / W;
    const double d = u > 0 ? d_in : u < 0 ? d_out : -1;
    if (!(d >= 0)) continue;
    // The time to the margin before the plane, or, from within two
    // margins, across it to the margin beyond.
    longest = std::fmin(longest, (d > 2 * margin ? d - margin : d + margin) / std::fabs(u));
  }
  return direction * longest;
}

int ZLV::volume::bounded_driver_apply(gsl_odeiv2_driver* d, double* t, double t1, double y[], double mass,
                                      VolumeStepBound const& bound) {
  // The loop of gsl_odeiv2_driver_apply (GSL 2), the bound put on each step.
  const double sign = d->h > 0 ? 1.0 : -1.0;
  d->n = 0;
  if (sign * (t1 - *t) < 0) {
    GSL_ERROR("integration limits and/or step direction not consistent", GSL_EINVAL);
  }
  while (sign * (t1 - *t) > 0) {
    const double free = d->h;
    d->h = bound.bound(free, y, mass);
    const bool bounded = d->h != free;
    const unsigned long failed = d->e->failed_steps;
    const int s = gsl_odeiv2_evolve_apply(d->e, d->c, d->s, d->sys, t, t1, &d->h, y);
    if (s != GSL_SUCCESS) return s;
    // Taken at once, the bounded step says nothing against the longer one
    // the driver had chosen.
    if (bounded && d->e->failed_steps == failed && std::fabs(d->h) < std::fabs(free)) d->h = free;
    if (d->nmax > 0 && d->n > d->nmax) return GSL_EMAXITER;
    if (std::fabs(d->h) > d->hmax) d->h = sign * d->hmax;
    if (std::fabs(d->h) < d->hmin) return GSL_ENOPROG;
    d->n++;
  }
  return GSL_SUCCESS;
}
