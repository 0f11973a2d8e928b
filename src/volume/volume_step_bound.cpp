#include "volume/volume_step_bound.hpp"

#include <algorithm>
#include <cmath>

#include <gsl/gsl_errno.h>

#include "beam/safe_norms.hpp"
#include "elements/generic_field.hpp"
#include "numerics/odeiv2_steps.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"

namespace {

// The margin (a fraction of the slab's length, and beyond the rounding of
// the position) by which a step stops short of a plane, and the step that
// then takes the particle that far past it.
constexpr double margin_per_length = 1e-9;
constexpr double position_rounding = 1e-13;  // of |X| + |Y| + |Z|

// A point's side of a slab along its axis: -1 before it, 0 inside, +1 past.
int side(double z, double L) { return z < 0 ? -1 : (z < L ? 0 : 1); }

// The system of a "yoshida4" step, which notes whether a stage samples a
// point outside the region (VolumeStepBound::same_region) of the step's
// start.
struct RegionWatch {
  gsl_odeiv2_system const* sys;
  VolumeStepBound const* bound;
  double start[3];
  bool left;
};

int watched_function(double t, double const y[], double f[], void* params) {
  RegionWatch& w = *static_cast<RegionWatch*>(params);
  if (!w.left && !w.bound->same_region(w.start, y)) w.left = true;
  return w.sys->function(t, y, f, w.sys->params);
}

// The classic fourth-order Runge-Kutta step over h from (t, y) for the
// system's first n <= 16 components; on a failed evaluation y is left as
// it was and the status comes back.
int classic_rk4(gsl_odeiv2_system const* sys, double t, double h, double y[]) {
  constexpr std::size_t capacity = 16;
  const std::size_t n = sys->dimension;
  if (n > capacity) return GSL_EBADLEN;
  double k1[capacity], k2[capacity], k3[capacity], k4[capacity], z[capacity];
  int s = sys->function(t, y, k1, sys->params);
  if (s != GSL_SUCCESS) return s;
  for (std::size_t i = 0; i < n; ++i) z[i] = y[i] + 0.5 * h * k1[i];
  if ((s = sys->function(t + 0.5 * h, z, k2, sys->params)) != GSL_SUCCESS) return s;
  for (std::size_t i = 0; i < n; ++i) z[i] = y[i] + 0.5 * h * k2[i];
  if ((s = sys->function(t + 0.5 * h, z, k3, sys->params)) != GSL_SUCCESS) return s;
  for (std::size_t i = 0; i < n; ++i) z[i] = y[i] + h * k3[i];
  if ((s = sys->function(t + h, z, k4, sys->params)) != GSL_SUCCESS) return s;
  for (std::size_t i = 0; i < n; ++i) y[i] += h / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
  return GSL_SUCCESS;
}

}  // namespace

bool VolumeStepBound::same_region(double const a[3], double const b[3]) const {
  for (Slab const& s : slabs) {
    StaticVector<3> const& n = s.axis;
    const double za = n[0] * (a[0] - s.origin[0]) + n[1] * (a[1] - s.origin[1]) + n[2] * (a[2] - s.origin[2]);
    const double zb = n[0] * (b[0] - s.origin[0]) + n[1] * (b[1] - s.origin[1]) + n[2] * (b[2] - s.origin[2]);
    if (side(za, s.length) != side(zb, s.length)) return false;
  }
  return true;
}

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
                                      VolumeStepBound const& bound, double retry_floor) {
  // The loop of gsl_odeiv2_driver_apply (GSL 2), the bound put on each step.
  const double sign = d->h > 0 ? 1.0 : -1.0;
  d->n = 0;
  if (sign * (t1 - *t) < 0) {
    GSL_ERROR("integration limits and/or step direction not consistent", GSL_EINVAL);
  }
  // yoshida4's stages watched where planes of slabs lie (above).
  const bool watch = d->s->type == gsl_odeiv2_step_yoshida4 && !bound.empty();
  constexpr std::size_t watched_dimension = 16;
  RegionWatch region{d->sys, &bound, {0, 0, 0}, false};
  gsl_odeiv2_system watched{&watched_function, nullptr, d->sys->dimension, &region};
  double y_start[watched_dimension];
  while (sign * (t1 - *t) > 0) {
    const double free = d->h;
    d->h = bound.bound(free, y, mass);
    const bool bounded = d->h != free;
    const unsigned long failed = d->e->failed_steps;
    int s;
    if (watch && d->sys->dimension <= watched_dimension) {
      const double t_start = *t;
      std::copy(y, y + d->sys->dimension, y_start);
      std::copy(y, y + 3, region.start);
      region.left = false;
      s = gsl_odeiv2_evolve_apply(d->e, d->c, d->s, &watched, t, t1, &d->h, y);
      if (s == GSL_SUCCESS && region.left) {
        // Again from the start, as a plain step of the length taken.
        const double t_end = *t;
        std::copy(y_start, y_start + d->sys->dimension, y);
        *t = t_start;
        s = classic_rk4(d->sys, t_start, t_end - t_start, y);
        if (s != GSL_SUCCESS) return s;
        *t = t_end;
      }
    } else {
      s = gsl_odeiv2_evolve_apply(d->e, d->c, d->s, d->sys, t, t1, &d->h, y);
    }
    // GSL left t, y at the start and d->h at the step that failed.
    if (s == GSL_EBADFUNC && retry_floor > 0 && std::fabs(d->h) > retry_floor && !ZLV::interrupt_requested()) {
      d->h *= 0.5;
      continue;
    }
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
