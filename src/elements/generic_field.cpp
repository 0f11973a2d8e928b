#include "elements/generic_field.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <typeinfo>

#include <gsl/gsl_errno.h>

#include "beam/beam.hpp"
#include "beam/drift_map.hpp"
#include "beam/plain_norms.hpp"
#include "beam/record_columns.hpp"
#include "beam/for_each_alive.hpp"
#include "beam/safe_norms.hpp"
#include "beam/uniform_field.hpp"
#include "elements/constant_field.hpp"
#include "elements/drift.hpp"
#include "elements/step_fraction.hpp"
#include "elements/visitor.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

using V3 = StaticVector<3>;

constexpr int state_size = 10;
using State = double[state_size];

bool forward_momentum(double Pz) { return Pz > 0 && std::isfinite(Pz); }

// Where a particle turns back or stops, its longitudinal velocity goes to 0
// and dx/ds, dt/ds grow without bound: an adaptive driver gives up (step-size
// underflow) before Pz reaches 0.  A driver that stops where beta_z has
// fallen below this fraction of its value at the start of the stretch has met
// that point: the particle is lost there, which is no integration failure.
constexpr double turning_ratio = 1e-3;

double beta_z(State const Y, double mass) { return Y[5] / ZLV::norm4(mass, Y[3], Y[4], Y[5]); }

// Index 6 carries the change of the remaining lifetime over the stretch,
// starting at 0, so that a stable particle's infinite lifetime never enters a
// driver's error control.
void to_state(Particle const& p, State Y) {
  const double d = ZLV::hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  Y[0] = p.x;
  Y[1] = p.y;
  Y[2] = p.t;
  Y[3] = p.Pc * p.xp / d;
  Y[4] = p.Pc * p.yp / d;
  Y[5] = p.Pc * ZLV::mrad_per_rad / d;
  Y[6] = 0;
  Y[7] = p.Sx;
  Y[8] = p.Sy;
  Y[9] = p.Sz;
}

void from_state(State const Y, Particle& p, bool electric_field_met) {
  p.x = Y[0];
  p.y = Y[1];
  p.t = Y[2];
  p.xp = ZLV::mrad_per_rad * Y[3] / Y[5];
  p.yp = ZLV::mrad_per_rad * Y[4] / Y[5];
  if (electric_field_met) p.Pc = ZLV::hypot3(Y[3], Y[4], Y[5]);
  p.lifetime += Y[6];
  p.Sx = Y[7];
  p.Sy = Y[8];
  p.Sz = Y[9];
}

bool is_zero(V3 const& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }

// Pz = 1000 Pc / d (d = |(x', y', 1000)|) is a positive number; else the
// particle, which cannot follow the axis, is lost at s_m where it stands.
inline bool moves_forward(Particle& p, double d, double s_m) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (p.Pc > 0 && p.Pc < inf && d < inf) return true;
  p.lost_at(s_m);
  return false;
}

// The exact drift of entry i of the columns over ds (m) from s_from (m), no
// aperture, when it is alive: moves_forward's test and drift_particle's
// operations in their order (E, plain_hypot(mass, Pc), from its column).  Returns whether it
// was lost or decayed on the way (lifetime run out).
inline bool drift_entry(RecordColumns& c, std::size_t i, double ds, double s_from) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (!c.alive(i)) return false;
  const double d = ZLV::plain_hypot3(c.xp[i], c.yp[i], ZLV::mrad_per_rad);
  const double P = c.Pc[i];
  if (!(P > 0 && P < inf && d < inf)) {
    c.S_lost[i] = s_from;
    return true;
  }
  const double L_over_P = ds / std::fabs(P);
  c.x[i] += c.xp[i] * ds;
  c.y[i] += c.yp[i] * ds;
  c.t[i] += d * c.E[i] * L_over_P;
  c.lifetime[i] -= d * c.mass[i] * L_over_P;
  return !c.alive(i);
}

typedef double V4 __attribute__((vector_size(32)));

// Aperture::is_point_well_inside_aperture of four points (a NaN outside).
__attribute__((target("avx2"))) inline __m256d well_inside_avx2(Aperture const& a, V4 x, V4 y) {
  constexpr double keep = Aperture::well_inside_keep;
  const V4 sign = (V4)_mm256_set1_pd(-0.0);
  if (a.shape == Aperture::RECTANGULAR) {
    const V4 X = (V4)_mm256_andnot_pd((__m256d)sign, (__m256d)x), Y = (V4)_mm256_andnot_pd((__m256d)sign, (__m256d)y);
    const V4 hx = (V4)_mm256_set1_pd(keep * a.ax), hy = (V4)_mm256_set1_pd(keep * a.ay);
    return (__m256d)((hx > X) & (hy > Y));
  }
  const double ax2 = a.ax * a.ax, ay2 = a.ay * a.ay;
  const V4 A2 = (V4)_mm256_set1_pd(ax2), B2 = (V4)_mm256_set1_pd(ay2), lim = (V4)_mm256_set1_pd(keep * (ax2 * ay2));
  return (__m256d)(lim > B2 * x * x + A2 * y * y);
}

// The exact drift over ds (m) of the columns' entries, four at a time where
// each is either not alive or alive, moving forward and with slopes inside
// the range of the plain norms (else those four entry by entry, by
// one_by_one(i), which returns whether entry i was lost or decayed), the
// entries not alive left as they are (the padding of the last four among
// them): square roots, quotients, products and sums are correctly rounded in
// the vector unit as in the scalar one, and the build contracts no product
// into a fused multiply-add, so every entry gets the same bits.  With an
// aperture (not null) a vector drifts as one only where the line of each
// alive entry runs well inside it at both ends (see
// Aperture::is_point_well_inside_aperture): then no step's test and no exit
// test can lose it.  Returns whether an entry was lost or decayed.
template <class OneByOne>
__attribute__((target("avx2"))) bool drift_columns_avx2(RecordColumns& c, double ds, Aperture const* aperture,
                                                        OneByOne&& one_by_one) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const V4 lowest = {0x1p-1000, 0x1p-1000, 0x1p-1000, 0x1p-1000};
  const V4 highest = {0x1p1000, 0x1p1000, 0x1p1000, 0x1p1000};
  const V4 c2 = {ZLV::mrad_per_rad * ZLV::mrad_per_rad, ZLV::mrad_per_rad * ZLV::mrad_per_rad,
                 ZLV::mrad_per_rad * ZLV::mrad_per_rad, ZLV::mrad_per_rad * ZLV::mrad_per_rad};
  const V4 zero = {0, 0, 0, 0}, one = {1, 1, 1, 1}, infinite = {inf, inf, inf, inf}, L = {ds, ds, ds, ds};
  bool lost = false;
  const std::size_t n = c.size();
  for (std::size_t i = 0; i < n; i += 4) {
    const V4 xp = (V4)_mm256_load_pd(c.xp + i), yp = (V4)_mm256_load_pd(c.yp + i);
    const V4 S_lost = (V4)_mm256_load_pd(c.S_lost + i), life = (V4)_mm256_load_pd(c.lifetime + i);
    const auto alive = (S_lost != S_lost) & (life > zero);
    if (_mm256_movemask_pd((__m256d)alive) == 0) continue;
    // The entries not alive drift as one with P = 1 (their results dropped).
    const V4 P = (V4)_mm256_blendv_pd((__m256d)one, _mm256_load_pd(c.Pc + i), (__m256d)alive);
    const V4 s3 = xp * xp + yp * yp + c2;
    const V4 x = (V4)_mm256_load_pd(c.x + i), y = (V4)_mm256_load_pd(c.y + i);
    const V4 x_out = x + xp * L, y_out = y + yp * L;
    auto plain = (P > zero) & (P < infinite) & (s3 >= lowest) & (s3 <= highest);
    if (aperture != nullptr)
      plain = plain & (decltype(alive))well_inside_avx2(*aperture, x, y) &
              (decltype(alive))well_inside_avx2(*aperture, x_out, y_out);
    if (_mm256_movemask_pd((__m256d)(plain | ~alive)) != 0xf) {
      for (std::size_t l = i; l < std::min(n, i + 4); ++l)
        if (one_by_one(l)) lost = true;
      continue;
    }
    const __m256d moved = (__m256d)alive;
    const V4 d = __builtin_ia32_sqrtpd256(s3);
    const V4 L_over_P = L / P;  // P > 0: |P|
    const V4 dt = d * (V4)_mm256_load_pd(c.E + i) * L_over_P, dlife = d * (V4)_mm256_load_pd(c.mass + i) * L_over_P;
    const __m256d t = _mm256_load_pd(c.t + i);
    const V4 left = life - dlife;
    _mm256_store_pd(c.x + i, _mm256_blendv_pd((__m256d)x, (__m256d)x_out, moved));
    _mm256_store_pd(c.y + i, _mm256_blendv_pd((__m256d)y, (__m256d)y_out, moved));
    _mm256_store_pd(c.t + i, _mm256_blendv_pd(t, (__m256d)((V4)t + dt), moved));
    _mm256_store_pd(c.lifetime + i, _mm256_blendv_pd((__m256d)life, (__m256d)left, moved));
    if (_mm256_movemask_pd((__m256d)((left > zero) | ~alive)) != 0xf) lost = true;  // decayed on the way
  }
  return lost;
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// s_j = L j / N (m) with j / N reduced; the ends, where every call starts or
// ends, without the reduction (the same numbers: 0/1 and 1/1).
double step_position(double L_m, int j, int N) {
  if (j == 0) return L_m * 0.0;
  if (j == N) return L_m;
  return StepFraction(j, N).of(L_m);
}

}  // namespace

GenericField::GenericField(GenericField const& o)
    : Element(o), Parallel_ODE_Solver(o), end_fields(o.end_fields), length(o.length) {}

GenericField::~GenericField() { release_integration_state(); }

void GenericField::accept_(Visitor& v) { v.visit(static_cast<Element*>(this)); }
void GenericField::accept_(ConstVisitor& v) const { v.visit(static_cast<Element const*>(this)); }

int GenericField::equations_of_motion(double s_m, const double Y[], double dYds[], void* params) {
  Parameters& P = *static_cast<Parameters*>(params);
  // Ctrl-C between the steps of an adaptive integration: the driver stops
  // here, and the interrupt is rethrown once GSL's code is off the stack.
  // Asked at every 16th evaluation of the part (a few microseconds apart).
  if ((++P.evaluations & 15u) == 0 && ZLV::interrupt_requested()) {
    if (!P.error) P.error = std::make_exception_ptr(ZLV::Interrupted{});
    return GSL_EBADFUNC;
  }
  GenericField const& element = *P.element;
  if (!element.is_point_inside_aperture(Y[0], Y[1])) return GSL_EBADFUNC;
  // A state without forward momentum: for a trial stage of a step that went
  // too far, any status but GSL_EBADFUNC makes GSL's evolution retry with half
  // the step; at a true turning point the retries end where the step can
  // shrink no more, with beta_z near 0 (integrate_with_driver loses the
  // particle there).
  if (!forward_momentum(Y[5])) return GSL_ERANGE;
  Field field;
  try {
    field = element.get_field(Y[0], Y[1], ZLV::mm_per_m * s_m, Y[2]);
  } catch (...) {
    P.error = std::current_exception();
    return GSL_EBADFUNC;
  }
  const V3& E = field.first;
  if (std::isnan(E[0])) return GSL_EBADFUNC;
  if (!is_zero(E)) P.no_electric_field = false;

  // Two divisions per evaluation: 1/Etot and 1/Pz (1/beta_z = Etot/Pz,
  // 1/(gamma beta_z) = m/Pz).
  const V3 cB = field.second * ZLV::clight;  // V/m
  const V3 Pv(Y[3], Y[4], Y[5]);
  const double Etot = ZLV::plain_norm4(P.mass, Y[3], Y[4], Y[5]);
  const double per_E = 1 / Etot, per_Pz = 1 / Y[5];
  const V3 beta = Pv * per_E;
  const double per_bz = Etot * per_Pz;

  dYds[0] = ZLV::mm_per_m * Y[3] * per_Pz;
  dYds[1] = ZLV::mm_per_m * Y[4] * per_Pz;
  dYds[2] = ZLV::mm_per_m * per_bz;
  const V3 dP = (E + cross(beta, cB)) * (P.Q * 1e-6 * per_bz);
  dYds[3] = dP[0];
  dYds[4] = dP[1];
  dYds[5] = dP[2];
  dYds[6] = -ZLV::mm_per_m * P.mass * per_Pz;
  if (std::isnan(P.G)) {
    dYds[7] = dYds[8] = dYds[9] = 0;
  } else {
    const double G = P.G, gamma = Etot / P.mass, bz = beta[2];
    const V3 Omega = (G + 1 / gamma) * cB - (G * gamma / (gamma + 1)) * dot(beta, cB) * beta -
                     (G + 1 / (gamma + 1)) * cross(beta, E);
    const V3 dS = cross(V3(Y[7], Y[8], Y[9]), Omega) * (P.Q / (1e6 * P.mass * bz));
    dYds[7] = dS[0];
    dYds[8] = dS[1];
    dYds[9] = dS[2];
  }
  return GSL_SUCCESS;
}

void GenericField::release_integration_state(bool keep_drivers) {
  if (!keep_drivers) free_gsl_drivers();  // before the systems they point to
  systems.clear();
  parameters.clear();
  integrator = nullptr;
  drifts = false;
  kicks_end_fields = false;
  map_kind = MapKind::general;
}

bool GenericField::field_is_zero() const { return typeid(*this) == typeid(GenericField); }

void GenericField::abandon_particle_map() {
  release_integration_state();
  Element::abandon_particle_map();
}

bool GenericField::tracks_alone_now() const {
  return schedule_has_no_events() && (!end_fields || field_is_zero());
}

TransportTable GenericField::track_beam(Beam& beam, bool backward) {
  if (field_is_zero() && schedule_has_no_events() && typeid(*this) == tracked_alone_class())
    return drift_beam(beam, backward);
  try {
    return Element::track_beam(beam, backward);
  } catch (...) {
    release_integration_state();
    throw;
  }
}

void GenericField::track0_initialize(Beam& beam, bool backward) {
  // Far beyond any magnet or cavity, an integration cannot keep the time and
  // the position of a particle to the drivers' tolerance (a double holds
  // ~16 digits), and the adaptive step would shrink without end.
  const double L = tracking_length();
  if (!(std::fabs(L) <= max_integration_length_m)) {
    std::ostringstream reason;
    if (get_name().empty())
      reason << "a field element";
    else
      reason << "the field element '" << get_name() << "'";
    reason << " would be integrated over " << L << " m; at most " << max_integration_length_m
           << " m are integrated";
    ZLV::fail(reason.str());
  }
  const std::size_t parts = std::max<std::size_t>(ZLV::number_of_threads, 1);
  release_integration_state(true);
  const bool field_free = field_is_zero();
  // A field-free element of one step needs no per-part state: its drift
  // runs from s = 0 to L, which track0 has without a table of positions.
  if (field_free && std::max({nsteps, sc_nsteps, tt_nsteps, cfx_nsteps}) < 2) {
    integration_length = tracking_length();
    integration_failed = false;
    drifts = true;
    settle_map_kind();
    return;
  }
  parameters.assign(parts, Parameters());
  systems.assign(parts, gsl_odeiv2_system{equations_of_motion, nullptr, state_size, nullptr});
  for (std::size_t k = 0; k < parts; ++k) {
    parameters[k].element = this;
    systems[k].params = &parameters[k];
  }
  if (!field_free) switch (algorithm) {
      case ANALYTIC: integrator = &GenericField::integrate_analytic; break;
      case LEAPFROG: integrator = &GenericField::integrate_leapfrog; break;
      default:
        // The drivers of the last call serve again when they were made for
        // these systems with these settings (each particle resets its
        // driver: the same numbers); a thin element derived from this class
        // would otherwise pay for one driver per part at every call.
        if (!drivers_fit()) {
          init_gsl_drivers(systems);
          drivers_algorithm = algorithm;
          drivers_epsabs = odeint_epsabs;
          drivers_epsrel = odeint_epsrel;
        }
        integrator = &GenericField::integrate_with_driver;
        break;
    }
  integration_length = tracking_length();
  integration_failed = false;
  drifts = field_free;
  settle_map_kind();
  kicks_end_fields = end_fields && !field_free;  // no field, no fringe kick
  if (kicks_end_fields)
    for (Bunch6d& bunch : beam) end_field_kick(bunch, true, backward);
}

void GenericField::track0_finalize(Beam& beam, bool backward) {
  if (kicks_end_fields)
    for (Bunch6d& bunch : beam) end_field_kick(bunch, false, backward);
  release_integration_state(!integration_failed);
  if (integration_failed)
    ZLV::fail(ZLV::INTEGRATION_ERROR,
              "an error occurred integrating the equations of motion, consider increasing 'nsteps'");
}

GenericField::Stretch::Stretch(int start_step, int end_step, int nsteps, double length_m, double const* table)
    : start(start_step),
      end(end_step),
      N(nsteps),
      dir(end_step > start_step ? 1 : -1),
      L_m(length_m),
      h_m(dir * length_m / nsteps),
      positions(table) {}

double GenericField::Stretch::s(int j) const { return positions ? positions[j] : step_position(L_m, j, N); }

// The step positions of N steps over L_m, kept by the part for the particles
// that follow (the reduction of j/N costs as much as a field evaluation).
double const* GenericField::step_positions(Parameters& P, int N, double L_m) {
  if (N > max_tabulated_steps) return nullptr;
  if (P.positions_N != N || !(P.positions_L == L_m)) {
    P.positions.resize(static_cast<std::size_t>(N) + 1);
    for (int j = 0; j <= N; ++j) P.positions[static_cast<std::size_t>(j)] = step_position(L_m, j, N);
    P.positions_N = N;
    P.positions_L = L_m;
  }
  return P.positions.data();
}

void GenericField::track0(Particle& p, int start_step, int end_step, int N, unsigned long part) const {
  if (drifts && part < parameters.size()) {
    // The drift's cost alone, with the step positions of the part's table.
    double const* s = step_positions(parameters[part], N, integration_length);
    if (s != nullptr) return drift_between(p, start_step, end_step, N, s[start_step], s[end_step]);
  }
  if (drifts) return drift(p, start_step, end_step, N);
  if (integrator == nullptr || part >= parameters.size())
    ZLV::fail("GenericField::track0() can be called only between track0_initialize() and track0_finalize()");
  Parameters& P = parameters[part];
  P.mass = p.mass;
  P.Q = p.Q;
  P.G = p.anomalous_magnetic_moment;
  P.no_electric_field = true;
  P.error = nullptr;
  (this->*integrator)(p, Stretch(start_step, end_step, N, integration_length, step_positions(P, N, integration_length)),
                      P, part);
}

// Each step from s_j is an exact push through the field found at its start,
// taken as uniform over the step.
void GenericField::integrate_analytic(Particle& p, Stretch const& w, Parameters&, unsigned long) const {
  const double h_mm = ZLV::mm_per_m * w.h_m;
  for (int j = w.start; j != w.end; j += w.dir) {
    ZLV::check_interrupt_in_part();
    const double s = w.s(j);
    if (!is_particle_inside_aperture(p)) return p.lost_at(s);
    const Field field = get_field(p.x, p.y, ZLV::mm_per_m * s, p.t);
    if (std::isnan(field.first[0])) return p.lost_at(s);
    const bool moved = is_zero(field.first) ? track_in_uniform_B(p, field.second, h_mm)
                                            : track_in_uniform_EB(p, field.first, field.second, h_mm);
    if (!moved) return p.lost_at(s);
  }
}

// Kick h/2, then drift and kick h for every step, and a last kick h/2 at the
// end: n steps evaluate the equations of motion n + 1 times.
void GenericField::integrate_leapfrog(Particle& p, Stretch const& w, Parameters& P, unsigned long) const {
  const double h = w.h_m;
  State Y, dY;
  to_state(p, Y);
  double s_lost = std::nan("");
  for (int j = w.start; j != w.end; j += w.dir) {
    const double s = w.s(j);
    if (equations_of_motion(s, Y, dY, &P) != GSL_SUCCESS) {
      s_lost = s;
      break;
    }
    const double k = j == w.start ? h / 2 : h;
    for (int i = 3; i < 6; ++i) Y[i] += k * dY[i];
    if (!forward_momentum(Y[5])) {
      s_lost = s;
      break;
    }
    const double Etot = ZLV::norm4(P.mass, Y[3], Y[4], Y[5]);
    const double dt = ZLV::mm_per_m * h * Etot / Y[5];  // mm/c
    Y[0] += dt * Y[3] / Etot;
    Y[1] += dt * Y[4] / Etot;
    Y[2] += dt;
    for (int i = 6; i < 10; ++i) Y[i] += h * dY[i];
  }
  if (std::isnan(s_lost)) {
    const double s_end = w.s(w.end);
    if (equations_of_motion(s_end, Y, dY, &P) != GSL_SUCCESS)
      s_lost = s_end;
    else
      for (int i = 3; i < 6; ++i) Y[i] += h / 2 * dY[i];
  }
  if (P.error) std::rethrow_exception(P.error);
  from_state(Y, p, !P.no_electric_field);
  if (!std::isnan(s_lost)) p.lost_at(s_lost);
}

// The GSL driver of this part, reset for the particle, from step to step.
void GenericField::integrate_with_driver(Particle& p, Stretch const& w, Parameters& P, unsigned long part) const {
  State Y;
  to_state(p, Y);
  const double beta_z_start = beta_z(Y, P.mass);
  gsl_odeiv2_driver* driver = gsl_drivers[part];
  gsl_odeiv2_driver_reset_hstart(driver, w.h_m);
  double s = w.s(w.start);
  int status = GSL_SUCCESS;
  for (int j = w.start; j != w.end; j += w.dir) {
    status = gsl_odeiv2_driver_apply(driver, &s, w.s(j + w.dir), Y);
    if (status != GSL_SUCCESS) break;
    if (!forward_momentum(Y[5])) {
      status = GSL_EBADFUNC;
      break;
    }
  }
  if (P.error) std::rethrow_exception(P.error);
  if (status != GSL_SUCCESS && status != GSL_EBADFUNC && !(beta_z(Y, P.mass) > turning_ratio * beta_z_start))
    status = GSL_EBADFUNC;
  from_state(Y, p, !P.no_electric_field);
  if (status == GSL_EBADFUNC)
    p.lost_at(s);
  else if (status != GSL_SUCCESS)
    integration_failed = true;
}

// The straight line from s_start to s_end in one exact drift, so that the
// result does not depend on the step count.  With an aperture the losses
// are those of the integration: a particle outside at the start is lost
// there, and one that is outside at the end of a step is lost at the start
// of that step, with the coordinates it had there (a straight line inside a
// convex aperture at both ends of a step stays inside in between).  A
// particle without forward momentum cannot follow the axis and is lost where
// it stands.  Called for every particle directly by track0, without the
// parameters of the integration.
inline void GenericField::drift_between(Particle& p, int start, int end, int N, double s0, double s_end) const {
  const double d = ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);  // mrad
  if (!moves_forward(p, d, s0)) return;
  if (aperture.is_active() && !inside_on_the_way(p, start, end, N, s0, d)) return;
  ZLV::drift_particle(p, s_end - s0, d);
}

// The aperture at the ends of the steps; false, with the particle lost, when
// it leaves.
bool GenericField::inside_on_the_way(Particle& p, int start, int end, int N, double s0, double d) const {
  const double L = integration_length;
  auto s = [L, N](int j) { return step_position(L, j, N); };
  if (!is_particle_inside_aperture(p)) {
    p.lost_at(s0);
    return false;
  }
  // Both ends well inside: so is every step's end (the steps' lengths are
  // those of the loop below, ds from 0 to that of the last), and the loop's
  // tests would all pass.  A line that leaves, or comes near the edge, is
  // followed step by step.
  const double ds_end = s(end) - s0;  // m
  if (start != end && aperture.is_point_well_inside_aperture(p.x, p.y) &&
      aperture.is_point_well_inside_aperture(p.x + p.xp * ds_end, p.y + p.yp * ds_end))
    return true;
  const int dir = end > start ? 1 : -1;
  for (int j = start; j != end; j += dir) {
    const double ds = s(j + dir) - s0;  // m
    if (!is_point_inside_aperture(p.x + p.xp * ds, p.y + p.yp * ds)) {
      if (j != start) ZLV::drift_particle(p, s(j) - s0, d);
      p.lost_at(s(j));
      return false;
    }
  }
  return true;
}

void GenericField::drift(Particle& p, int start, int end, int N) const {
  const double L = integration_length;
  drift_between(p, start, end, N, step_position(L, start, N), step_position(L, end, N));
}

// The generic schedule of a field-free element without events inside, in
// one pass per bunch: its one stretch and the exit aperture, particle by
// particle (the same numbers as the schedule's separate passes), at the cost
// of a bunch drift.
TransportTable GenericField::drift_beam(Beam& beam, bool backward) {
  const int N = schedule_steps();
  const double L = get_length();  // m, the one read of this call
  integration_length = L;
  const int from = backward ? N : 0, to = backward ? 0 : N;
  const double s_from = step_position(L, from, N), s_to = step_position(L, to, N);
  const bool exit_aperture = aperture.is_active();
  const double S_exit = backward ? 0.0 : L;
  const double ds = s_to - s_from;  // m
  for (Bunch6d& bunch : beam) {
    if (exit_aperture) {
      ZLV::for_each_alive(ZLV::any_partition, bunch, [&](Particle& p, std::size_t) {
        drift_between(p, from, to, N, s_from, s_to);
        if (p.is_valid() && !is_particle_inside_aperture(p)) p.lost_at(S_exit);
      });
    } else {  // drift_between without an aperture
      ZLV::for_each_alive(ZLV::any_partition, bunch, [ds, s_from](Particle& p, std::size_t) {
        const double d = ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
        if (moves_forward(p, d, s_from)) ZLV::drift_particle(p, ds, d);
      });
    }
    bunch.S = backward ? bunch.S - L : bunch.S + L;
  }
  integration_length = 0;
  return TransportTable();
}

bool GenericField::drivers_fit() const {
  if (gsl_drivers.size() != systems.size() || algorithm != drivers_algorithm ||
      std::memcmp(&odeint_epsabs, &drivers_epsabs, sizeof(double)) != 0 ||
      std::memcmp(&odeint_epsrel, &drivers_epsrel, sizeof(double)) != 0)
    return false;
  for (std::size_t k = 0; k < systems.size(); ++k)
    if (gsl_drivers[k] == nullptr || gsl_drivers[k]->sys != &systems[k]) return false;
  return true;
}

Element::MapKind GenericField::particle_map_kind() const { return map_kind; }

// The kind of the call, once at its set-up.  The plain classes are told by
// their type_info objects themselves (one per class in this library; a
// class told otherwise is tracked by the base, with the same numbers).
void GenericField::settle_map_kind() {
  const std::type_info& type = typeid(*this);
  const bool plain = &type == &typeid(Drift) || &type == &typeid(GenericField) || &type == &typeid(ConstantField);
  if (!plain || !drifts || aperture.is_active())
    map_kind = MapKind::general;
  else
    map_kind = integration_length == 0 ? MapKind::marker : MapKind::drift;
}

// drift_between from s_from to s_to without an aperture, and map_particle's
// exit test, which an element without an aperture skips: the same numbers.
bool GenericField::map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  if (map_kind == MapKind::general) return Element::map_chunk(records, n, backward, part);
  return drift_chunk(records, n, integration_length, backward);
}

bool GenericField::map_columns(RecordColumns& columns, bool backward, unsigned long part) const {
  if (field_free_steps_in_columns()) return aperture_steps_columns(columns, backward, part);
  if (map_kind == MapKind::general) return Element::map_columns(columns, backward, part);
  return drift_columns(columns, integration_length, backward);
}

bool GenericField::track0_is_generic() const {
  const std::type_info& type = typeid(*this);
  return &type == &typeid(Drift) || &type == &typeid(GenericField) || &type == &typeid(ConstantField);
}

// map_particle of the field-free steps through the aperture over the
// columns.  An entry whose line from the entrance to the exit runs well
// inside the aperture (Aperture::is_point_well_inside_aperture at both
// ends) passes every test of the steps and of the exit, so it takes the
// exact drift alone (drift_columns' operations); any other entry alive
// (near or beyond the edge, without forward momentum, or with slopes outside
// the range of the plain norms) is mapped as a whole particle, as the base
// maps it.
bool GenericField::aperture_steps_columns(RecordColumns& c, bool backward, unsigned long part) const {
  const double L = integration_length;
  const double s_from = backward ? L : L * 0.0, s_to = backward ? L * 0.0 : L;
  const double ds = s_to - s_from;  // m: drift_between's, from the step positions of the ends
  // Entry i alone, as a whole particle: whether it was lost or decayed.
  auto as_a_particle = [&](std::size_t i) {
    if (!c.alive(i)) return false;
    Particle p = c.particle(i);
    map_particle(p, backward, part);
    c.put(i, p);
    return !p.is_valid();
  };
  if (has_avx2()) return drift_columns_avx2(c, ds, &aperture, as_a_particle);
  bool lost = false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    const double x = c.x[i], y = c.y[i];
    const bool plain = c.Pc[i] > 0 && aperture.is_point_well_inside_aperture(x, y) &&
                       aperture.is_point_well_inside_aperture(x + c.xp[i] * ds, y + c.yp[i] * ds);
    if (plain ? drift_entry(c, i, ds, s_from) : as_a_particle(i)) lost = true;
  }
  return lost;
}

bool GenericField::drift_columns(RecordColumns& columns, double L, bool backward) {
  const double s_from = backward ? L : L * 0.0, s_to = backward ? L * 0.0 : L;
  const double ds = s_to - s_from;  // m
  if (has_avx2())
    return drift_columns_avx2(columns, ds, nullptr, [&](std::size_t i) { return drift_entry(columns, i, ds, s_from); });
  bool lost = false;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (drift_entry(columns, i, ds, s_from)) lost = true;
  return lost;
}

bool GenericField::drift_chunk(Particle* records, std::size_t n, double L, bool backward) {
  // In columns, a chunk at a time (the records of a chunk kernel's call
  // are few, the columns on the stack of the part that runs it).
  RecordColumns columns;
  bool lost = false;
  for (std::size_t i = 0; i < n; i += RecordColumns::capacity) {
    columns.load(records + i, std::min(RecordColumns::capacity, n - i));
    if (drift_columns(columns, L, backward)) lost = true;
    columns.store();
  }
  return lost;
}

// The plain classes and their settings as track0_initialize and
// settle_map_kind read them at a call's set-up, in one visit.
Element::WalkFacts GenericField::walk_facts() const {
  const std::type_info& type = typeid(*this);
  const bool plain = &type == &typeid(Drift) || &type == &typeid(GenericField) || &type == &typeid(ConstantField);
  if (!plain) return Element::walk_facts();
  WalkFacts facts;
  facts.length_m = length;
  const bool field_free = field_is_zero();
  facts.alone = schedule_has_no_events() && (!end_fields || field_free);
  if (facts.alone && field_free && schedule_is_plain() && std::fabs(length) <= max_integration_length_m)
    facts.plain = length == 0 ? MapKind::marker : MapKind::drift;
  return facts;
}

// track0_initialize's branch of a field-free element of one step, between
// the base's set-up and its exit-aperture test (none); the integration
// state is empty outside a call (released by every call's end).
void GenericField::begin_plain_map(double L, MapKind kind) {
  begin_plain_schedule(L);
  integration_length = L;
  integration_failed.store(false, std::memory_order_relaxed);
  drifts = true;
  map_kind = kind;
}

void GenericField::end_plain_map() {
  integrator = nullptr;
  drifts = false;
  kicks_end_fields = false;
  map_kind = MapKind::general;
  end_plain_schedule();
}

void GenericField::end_field_kick(Bunch6d& bunch, bool entrance, bool backward) const {
  const double t_mean = bunch.get_average_particle().t;
  const double z_mm = ZLV::mm_per_m * integration_length * (entrance ? 0x1p-52 : 1 - 0x1p-52);
  const Field field = get_field(0, 0, z_mm, t_mean);
  const double Ez = field.first[2], cBz = ZLV::clight * field.second[2];  // V/m
  if (Ez == 0 && cBz == 0) return;
  // Entering the field forward takes the kick away, leaving it gives it.
  const double sign = entrance != backward ? -1 : 1;
  ZLV::for_each_alive(ZLV::any_partition, bunch, [&](Particle& p, std::size_t) {
    const double Pz = ZLV::mrad_per_rad * p.Pc / ZLV::hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
    const double bz = Pz / std::hypot(p.mass, p.Pc);
    const double k = p.Q * 0.5 / (Pz * 1e6);  // mrad per (V/m mm)
    p.xp += sign * k * (Ez * p.x / bz - cBz * p.y);
    p.yp += sign * k * (Ez * p.y / bz + cBz * p.x);
  });
}
