#include "volume/volume_hard_edges.hpp"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_machine.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "elements/generic_field.hpp"
#include "magnets/solenoid.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"
#include "volume/volume_step_bound.hpp"

namespace {

// The search onto a plane stops once its last correction is below this
// fraction of the step, and aims this fraction of the step (in mm) past the
// plane, so that the record ends on the side it moves into: an integrator
// that reads the field at the start of its step ("analytic", the leapfrog)
// then starts in the field it enters.
constexpr double onto_face_resolution = 1e-10;
constexpr double onto_face_overshoot = 1e-8;
constexpr int onto_face_max_steps = 100;
// A record this fraction of the step (in mm) from an end plane lies on it
// (far above the resolution of the crossings, far below any element).
constexpr double on_plane_tolerance = 1e-7;
// The steps per shortest element of the second try onto a plane.
constexpr double fallback_steps_per_element = 100;

// +1 when the record moves towards +z of a frame in the run's direction of
// time (dt < 0: backward), -1 otherwise.
double direction_along(Frame const& frame, double const y[10], double dt) {
  const double Pz = frame.vector_to_local(StaticVector<3>(y[3], y[4], y[5]))[2];
  return (Pz > 0) == (dt > 0) ? 1.0 : -1.0;
}

// The driver over [t, t1], its steps bounded by the run's bound where it lends one.
int driver_apply(gsl_odeiv2_driver* d, double* t, double t1, double y[10], double mass, VolumeStepBound const* bound) {
  return bound != nullptr ? ZLV::volume::bounded_driver_apply(d, t, t1, y, mass, *bound)
                          : gsl_odeiv2_driver_apply(d, t, t1, y);
}

}  // namespace

HardEdgeFaces::HardEdgeFaces(Volume const& v) {
  for (Volume::Placement const& rec : v.get_element_placements()) {
    if (auto const* s = dynamic_cast<Solenoid const*>(rec.element.get())) {
      if (!s->is_hard_edge() || s->get_B0() == 0 || !(s->get_length() > 0)) continue;
      const double L_mm = s->get_length() * ZLV::mm_per_m;
      faces.push_back({rec.field_frame, 0.0, s->get_B0(), nullptr, 0.0, 1.0});
      faces.push_back({rec.field_frame, L_mm, -s->get_B0(), nullptr, 0.0, -1.0});
      continue;
    }
    auto const* g = dynamic_cast<GenericField const*>(rec.element.get());
    if (g == nullptr || !g->get_end_fields() || g->field_is_zero() || rec.boundless || !(rec.length > 0)) continue;
    // The field just inside each plane, where the lattice element reads it.
    faces.push_back({rec.field_frame, 0.0, 0.0, g, rec.length * 0x1p-52, 1.0});
    faces.push_back({rec.field_frame, rec.length, 0.0, g, rec.length * (1 - 0x1p-52), -1.0});
  }
}

void HardEdgeFaces::keep(BeamT const& beam) {
  kept.resize(beam.size());
  for (std::size_t b = 0; b < beam.size(); ++b) {
    Bunch6dT const& bunch = beam[b];
    kept[b].resize(bunch.size());
    ZLV::parallel_for(bunch.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) kept[b][i] = bunch.get_particle(i);
    });
  }
}

double HardEdgeFaces::from_face(std::size_t f, double const y[10]) const {
  Face const& F = faces[f];
  return F.frame.to_local(StaticVector<3>(y[0], y[1], y[2]))[2] - F.z_face;
}

bool HardEdgeFaces::beyond(std::size_t f, double const y[10], double dt) const {
  const double z = from_face(f, y);
  if (z != 0) return z > 0;
  return direction_along(faces[f].frame, y, dt) < 0;  // on the plane: on the side it comes from
}

void HardEdgeFaces::kick(std::size_t f, double y[10], double Q, double mass, double t, double dt) const {
  Face const& F = faces[f];
  const StaticVector<3> r = F.frame.to_local(StaticVector<3>(y[0], y[1], y[2]));
  StaticVector<3> P = F.frame.vector_to_local(StaticVector<3>(y[3], y[4], y[5]));
  // The jumps of Ez (V/m) and Bz (T) along +z local.
  double jump_E = 0, jump_B = F.B_in;
  if (F.field != nullptr) {
    const Element::Field inside = F.field->get_field(0.0, 0.0, F.z_inside, t);
    jump_E = std::isfinite(inside.first[2]) ? F.side * inside.first[2] : 0.0;
    jump_B = std::isfinite(inside.second[2]) ? F.side * inside.second[2] : 0.0;
  }
  if (jump_E == 0 && jump_B == 0) return;
  // The jump of Bz met in the run's direction of time; backward, the kick
  // of the forward crossing is undone.
  const double dB = jump_B * direction_along(F.frame, y, dt);
  const double k = Q * dB / 2 * ZLV::MeV_per_T_m / ZLV::mm_per_m;  // MeV/c per mm
  const double P2 = P[0] * P[0] + P[1] * P[1] + P[2] * P[2];
  P[0] += k * r[1];
  P[1] -= k * r[0];
  P[2] = std::copysign(std::sqrt(std::max(0.0, P2 - P[0] * P[0] - P[1] * P[1])), P[2]);
  if (jump_E != 0) {
    // The impulse of Er = -(r/2) jump_E delta(z) over the 1/|v_z| spent on
    // the plane (v in c, so per mm/c of time): MeV/c per mm of r.
    const double beta_z = std::fabs(P[2]) / ZLV::norm4(mass, P[0], P[1], P[2]);
    const double kE = (dt < 0 ? 1.0 : -1.0) * Q * jump_E / 2 * ZLV::MeV_per_eV / ZLV::mm_per_m / beta_z;
    P[0] += kE * r[0];
    P[1] += kE * r[1];
  }
  const StaticVector<3> out = F.frame.vector_to_parent(P);
  y[3] = out[0];
  y[4] = out[1];
  y[5] = out[2];
}

bool HardEdgeFaces::onto_face(std::size_t f, double& t, double y[10], double mass, double t_end, double dt,
                              gsl_odeiv2_driver* d, VolumeStepBound const* bound) const {
  // Steps of at most |dt|: a stepper without an error estimate ("yoshida4",
  // the crossing driver of a run that integrates with it) would take the way
  // onto the plane, through a field up to a chunk long, in one step.  Should
  // a trial step of that length put a stage of the driver where the field is
  // not defined (outside an aperture the particle never leaves), the way is
  // taken again in steps of a hundredth of the shortest element.
  const double t_in = t;
  double y_in[10];
  std::copy(y, y + 10, y_in);
  if (onto_face_in_steps(f, t, y, mass, t_end, dt, std::fabs(dt), d, bound)) return true;
  const double shorter = bound != nullptr ? bound->shortest_slab() / fallback_steps_per_element : std::fabs(dt);
  if (!(shorter < std::fabs(dt))) return false;
  t = t_in;
  std::copy(y_in, y_in + 10, y);
  return onto_face_in_steps(f, t, y, mass, t_end, dt, shorter, d, bound);
}

bool HardEdgeFaces::onto_face_in_steps(std::size_t f, double& t, double y[10], double mass, double t_end, double dt,
                                       double h_max, gsl_odeiv2_driver* d, VolumeStepBound const* bound) const {
  Face const& F = faces[f];
  const double lo = std::min(t, t_end), hi = std::max(t, t_end);
  const double past = direction_along(F.frame, y, dt) * onto_face_overshoot * std::fabs(dt);  // mm
  for (int n = 0; n < onto_face_max_steps; ++n) {
    const double W = ZLV::norm4(mass, y[3], y[4], y[5]);
    const double vz = F.frame.vector_to_local(StaticVector<3>(y[3] / W, y[4] / W, y[5] / W))[2];
    const double target = std::min(std::max(t + (past - from_face(f, y)) / vz, lo), hi);
    const double h = target - t;
    if (!std::isfinite(h) || h == 0) break;
    gsl_odeiv2_driver_reset_hstart(d, std::copysign(std::min(std::fabs(h), h_max), h));
    gsl_odeiv2_driver_set_hmax(d, h_max);
    const int status = driver_apply(d, &t, target, y, mass, bound);
    gsl_odeiv2_driver_set_hmax(d, GSL_DBL_MAX);
    if (status != GSL_SUCCESS) {
      gsl_odeiv2_driver_reset(d);
      return false;
    }
    if (!(std::fabs(h) > onto_face_resolution * std::fabs(dt))) break;
  }
  return true;
}

void HardEdgeFaces::redo(ParticleT& p, ParticleT const& start, std::size_t b, std::size_t i, std::size_t part,
                         double t_start, double t_end, double dt, Hooks const& hooks) const {
  if (!start.is_valid()) return;
  const bool backward = dt < 0;
  double t = !backward ? std::max(t_start, start.t0) : std::min(t_start, start.t1);
  const double t_last = !backward ? std::min(t_end, start.t1) : std::max(t_end, start.t0);
  if (!backward ? !(t < t_last) : !(t > t_last)) return;
  double ys[10], ye[10];
  ZLV::volume::load_state(start, ys);
  ZLV::volume::load_state(p, ye);
  ParticleT q = start;
  ParticleT result = p;
  const std::size_t none = faces.size();
  std::size_t just = none;  // the face q lies on, kicked
  for (std::size_t round = 0; round <= faces.size(); ++round) {
    // The crossed face met first, by the straight-line time to its plane.
    std::size_t first = none;
    double soonest = std::numeric_limits<double>::infinity();
    for (std::size_t f = 0; f < faces.size(); ++f) {
      if (f == just || beyond(f, ys, dt) == beyond(f, ye, dt)) continue;
      const double W = ZLV::norm4(q.mass, ys[3], ys[4], ys[5]);
      const double vz = faces[f].frame.vector_to_local(StaticVector<3>(ys[3] / W, ys[4] / W, ys[5] / W))[2];
      const double T = std::fabs(from_face(f, ys) / vz);
      if (first == none || T < soonest) {
        first = f;
        soonest = T;
      }
    }
    if (first == none) break;
    ZLV::volume::OdeParams& P = hooks.params(part);
    P.mass = q.mass;
    P.Q = q.Q;
    P.a = q.anomalous_magnetic_moment;
    if (!onto_face(first, t, ys, q.mass, t_last, dt, hooks.driver(part), hooks.bound)) {
      ZLV::volume::store_state(ys, q);
      q.lost_at(t);
      result = q;
      break;
    }
    kick(first, ys, q.Q, q.mass, t, dt);
    ZLV::volume::store_state(ys, q);
    ZLV::volume::load_state(q, ys);
    just = first;
    // The rest of the chunk, from the crossing, with the run's integrator,
    // or with the crossing driver in steps of at most |dt|.
    ParticleT r = q;
    if (hooks.integrate) {
      (!backward ? r.t0 : r.t1) = t;
      hooks.integrate(r, b, i, part);
      (!backward ? r.t0 : r.t1) = !backward ? q.t0 : q.t1;
    } else {
      gsl_odeiv2_driver* d = hooks.driver(part);
      double tr = t, y[10];
      ZLV::volume::load_state(r, y);
      gsl_odeiv2_driver_reset_hstart(d, dt);
      gsl_odeiv2_driver_set_hmax(d, std::fabs(dt));
      const int status = driver_apply(d, &tr, t_last, y, r.mass, hooks.bound);
      gsl_odeiv2_driver_set_hmax(d, GSL_DBL_MAX);
      if (status != GSL_SUCCESS) gsl_odeiv2_driver_reset(d);
      ZLV::volume::store_state(y, r);
      if (status != GSL_SUCCESS || r.lifetime <= 0) r.lost_at(tr);
    }
    result = r;
    if (!r.is_valid()) break;
    ZLV::volume::load_state(r, ye);
  }
  p = result;
}

bool HardEdgeFaces::back_over_face(double ys[10], double& ts, double const yp[10], double tp, double Q, double mass,
                                   double dt, gsl_odeiv2_driver* d, VolumeStepBound const* bound) const {
  const std::size_t none = faces.size();
  std::size_t nearest = none;
  double soonest = std::numeric_limits<double>::infinity();
  for (std::size_t f = 0; f < faces.size(); ++f) {
    // A record on an end plane itself is taken on the element's outer side:
    // before the entrance kick, after the exit kick (as a screen just before
    // or just after the element in a lattice).
    const bool on_plane = std::fabs(from_face(f, yp)) <= on_plane_tolerance * std::fabs(dt);
    const bool yp_beyond = on_plane ? faces[f].side < 0 : beyond(f, yp, dt);
    if (beyond(f, ys, dt) == yp_beyond) continue;
    const double W = ZLV::norm4(mass, ys[3], ys[4], ys[5]);
    const double vz = faces[f].frame.vector_to_local(StaticVector<3>(ys[3] / W, ys[4] / W, ys[5] / W))[2];
    const double T = std::fabs(from_face(f, ys) / vz);
    if (nearest == none || T < soonest) {
      nearest = f;
      soonest = T;
    }
  }
  if (nearest == none) return false;
  // Back in time towards the plane's crossing, and a step beyond it.
  const double back = -dt;
  if (!onto_face(nearest, ts, ys, mass, tp + back, back, d, bound)) return false;
  kick(nearest, ys, Q, mass, ts, back);
  return true;
}

void HardEdgeFaces::apply(BeamT& beam, double t_start, double t_end, double dt, std::size_t threads,
                          Hooks const& hooks) {
  for (std::size_t b = 0; b < beam.size() && b < kept.size(); ++b) {
    Bunch6dT& bunch = beam[b];
    std::vector<ParticleT> const& before = kept[b];
    ZLV::parallel_for(std::min(bunch.size(), before.size()), threads,
                      [&](std::size_t part, std::size_t begin, std::size_t end) {
                        double ys[10], ye[10];
                        for (std::size_t i = begin; i < end; ++i) {
                          ParticleT const& s = before[i];
                          ParticleT& p = bunch.get_particle(i);
                          if (!s.is_valid()) continue;
                          ZLV::volume::load_state(s, ys);
                          ZLV::volume::load_state(p, ye);
                          bool crossed = false;
                          for (std::size_t f = 0; f < faces.size() && !crossed; ++f)
                            crossed = beyond(f, ys, dt) != beyond(f, ye, dt);
                          if (crossed) redo(p, s, b, i, part, t_start, t_end, dt, hooks);
                        }
                      });
  }
}
