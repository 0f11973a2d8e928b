// The time-stepping integrator of a volume (Volume::track_beamt) and the
// frame of a reference particle after tracking.
//
// One run: the beam clock is the time of the first bunch; every chunk of k
// steps integrates every alive particle of every bunch over [clock, clock +
// k dt] (each inside its own emission/absorption window) in parallel, then,
// on the calling thread, the particles outside [s0, s1] are brought exactly
// onto the plane they left through and recorded there, the lost particles are
// taken out, and the events due in the chunk are given (space-charge and
// collective-effect kicks, table rows).  Each kick stands for half the time
// back to the kick before and half the time on to the next
// (volume_kick_schedule.hpp): the kicks at both ends of a regular phase are
// half kicks, and a phase ending inside an interval shares the rest equally
// between its last two; a particle entering or leaving an element with
// effects inside a kick's span takes its share of it
// (volume_effect_residence.hpp).  A forward run whose particles are emitted
// over a spread of times, with kicks, first runs an emission phase with
// finer intervals; a backward run ends with the matching absorption phase.

#include <gsl/gsl_errno.h>
#include <gsl/gsl_machine.h>
#include <gsl/gsl_odeiv2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "beam/for_each_alive.hpp"
#include "beam/uniform_field.hpp"
#include "elements/collective_effect.hpp"
#include "elements/element_claims.hpp"
#include "elements/space_charge.hpp"
#include "numerics/parallel_ode_solver.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"
#include "volume/particle_snapshot.hpp"
#include "volume/volume.hpp"
#include "volume/volume_field_sum.hpp"
#include "volume/volume_effect_residence.hpp"
#include "volume/volume_hard_edges.hpp"
#include "volume/volume_kick_schedule.hpp"
#include "volume/volume_leapfrog.hpp"
#include "volume/volume_motion.hpp"
#include "volume/volume_notices.hpp"
#include "volume/volume_reach.hpp"
#include "volume/volume_screens.hpp"
#include "volume/volume_step_bound.hpp"

using ZLV::volume::local_z;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double no_step = std::numeric_limits<double>::quiet_NaN();  // of carried_steps: none yet
// The exact crossing stops refining once its last step is below dt/10000.
// Its steps of at most |dt| may go back over the whole chunk just
// integrated (the particle left the volume somewhere in it), forward over
// the straight-line time to the plane (a particle that started outside it),
// and this many steps more.
constexpr double crossing_resolution = 1e4;
constexpr int crossing_max_repetitions = 100;
// Event and step counts above this are treated as "never" (no event, or an
// infinite end time): they cannot be reached and do not fit a count.
constexpr double count_limit = 9.007199254740992e15;  // 2^53
// What a run may plan, checked before it starts: 10^12 steps take days for a
// single particle, and a million snapshot files fill a folder beyond any
// animation (11 hours of frames at 25 per second).  The span of a run is its
// end time minus its start, or, without an end time, the time light takes
// to cross the volume (a lower bound of any passage).
constexpr double max_run_steps = 1e12;
constexpr double max_snapshot_files = 1e6;
// The fixed-step integrators ask for an interrupt at the start of every
// particle's chunk and after every so many steps of it.
constexpr std::uint64_t interrupt_poll_steps = 256;
// Particles the leapfrog advances together (integrate_chunk).
constexpr std::size_t one_particle_block = 8;
// With dt_mm infinite the fixed-step integrators ("analytic", "leapfrog",
// "yoshida4") take at most this many steps per passage of the shortest acting
// placement (VolumeStepBound) at the speed of light: a step the volume's
// length would jump over every element, and a hard field edge met inside
// a step errs by up to the step's share of the element.
constexpr double fixed_steps_per_placement = 100;
// The shortest trial step of an adaptive driver, as a fraction of its retry
// step after a loss (integrate_gsl), before a particle whose trial steps
// all leave the aperture is taken as lost.
constexpr double trial_step_floor = 1e-6;

// ceil(|x / dt|) as a count; 0 for x = 0 and for a count that is not finite
// or does not fit.
std::uint64_t event_count(double x, double dt) {
  if (x == 0) return 0;
  const double n = std::ceil(std::fabs(x / dt));
  if (!(n < count_limit)) return 0;
  return static_cast<std::uint64_t>(n);
}

// The recorded s-based particle of a time-based state on a plane.
Particle record_on_plane(ParticleT const& p, double const y[10], double t_mm, Frame const& plane) {
  const StaticVector<3> r = plane.to_local(StaticVector<3>(y[0], y[1], y[2]));
  const StaticVector<3> P = plane.vector_to_local(StaticVector<3>(y[3], y[4], y[5]));
  Particle q;
  q.mass = p.mass;
  q.Q = p.Q;
  q.N = p.N;
  q.x = r[0];
  q.y = r[1];
  q.xp = ZLV::mrad_per_rad * P[0] / P[2];
  q.yp = ZLV::mrad_per_rad * P[1] / P[2];
  q.t = t_mm;
  q.Pc = ZLV::hypot3(P[0], P[1], P[2]);
  q.lifetime = p.lifetime + y[6];
  q.set_id(p.get_id());
  q.set_pdg_id(p.get_pdg_id());
  q.anomalous_magnetic_moment = p.anomalous_magnetic_moment;
  if (!std::isnan(p.anomalous_magnetic_moment)) {
    const StaticVector<3> S = plane.vector_to_local(StaticVector<3>(y[7], y[8], y[9]));
    q.Sx = S[0];
    q.Sy = S[1];
    q.Sz = S[2];
  }
  return q;
}

// A record on a plane takes the impulse dP (MeV/c, the plane's axes) of a
// kick that followed its crossing; sign_pz is the sign of its momentum
// along the plane's normal, which the record's slopes do not keep.
void kick_record(Particle& q, StaticVector<3> const& dP, double sign_pz) {
  const double Pz = std::copysign(q.Pc / std::sqrt(1 + (q.xp * q.xp + q.yp * q.yp) / 1e6), sign_pz);
  const double Px = Pz * q.xp / ZLV::mrad_per_rad + dP[0], Py = Pz * q.yp / ZLV::mrad_per_rad + dP[1];
  const double Pz_after = Pz + dP[2];
  q.xp = ZLV::mrad_per_rad * Px / Pz_after;
  q.yp = ZLV::mrad_per_rad * Py / Pz_after;
  q.Pc = ZLV::hypot3(Px, Py, Pz_after);
}

// Restores the clock-independent state of a volume on every way out of a run.
class RunGuard {
 public:
  explicit RunGuard(std::atomic<bool>& flag) : tracking(flag) {
    bool expected = false;
    if (!tracking.compare_exchange_strong(expected, true))
      ZLV::fail("Volume::track(): this volume is being tracked already; a volume runs one tracking at a time");
  }
  RunGuard(RunGuard const&) = delete;
  RunGuard& operator=(RunGuard const&) = delete;
  ~RunGuard() { tracking.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& tracking;
};

}  // namespace

// ------------------------------------------------------------------ the run

class VolumeRun {
 public:
  VolumeRun(Volume& v, BeamT& b, bool set_screen_t0_)
      : V(v), beam(b), set_screen_t0(set_screen_t0_), backward(v.dt_mm < 0),
        exists(0), inside(v.s0, v.s1), exists_in(0, v.s0, v.s1) {}

  void run();

 private:
  enum Kind { EMISSION, MAIN, ABSORPTION };
  struct Phase {
    Kind kind;
    double t_max, t_min;                    // mm/c
    double tt_dt, sc_dt, cfx_dt, wp_dt;    // mm/c
  };
  enum Outcome { PHASE_DONE, RUN_ENDS_EARLY };

  void set_up_integrators();
  void set_driver_steps(double dt);
  void check_end_times() const;
  double time_step(Phase const& ph) const;
  void check_plan(Phase const& ph, double start) const;
  void backtrack_at_entrance();
  std::vector<Phase> plan_phases(bool emission, double dt_e, double t_e) const;
  Outcome run_phase(Phase const& ph);
  double clamp(Phase const& ph, double t) const { return std::max(std::min(t, ph.t_max), ph.t_min); }
  void integrate_chunk(Phase const& ph, double dt, std::uint64_t k);
  void kick_at_hard_edges(Phase const& ph, double dt, std::uint64_t k);
  void integrate_gsl(ParticleT& p, std::size_t b_index, std::size_t index, std::size_t part, Phase const& ph,
                     double dt, std::uint64_t k);
  void integrate_analytic(ParticleT& p, Phase const& ph, double dt, std::uint64_t k) const;
  void integrate_leapfrog(ParticleT* const* particles, std::size_t count, std::size_t part, Phase const& ph, double dt,
                          std::uint64_t k);
  void set_clock(double t);
  bool anything_left(double t, double chunk_start) const;
  void cross_s0_s1(double dt);
  void cross_screens(double dt);
  double cross_exactly(ParticleT const& p, Frame const& plane, std::size_t part, double dt, double y[10]);
  // Integrates y (a particle of mass MeV/c^2) from t onto the plane with
  // driver d; the time reached (mm/c).
  double onto_plane(double y[10], double t, double mass, Frame const& plane, gsl_odeiv2_driver* d, double dt);
  void remove_lost_particles();
  void space_charge_kick(double dt, ZLV::volume::KickWindow const& window);
  void count_space_charge_losses(MatrixNd const& F, Bunch6dT const& bunch);
  void say_space_charge_losses() const;
  void collective_kick(double dt, ZLV::volume::KickWindow const& window);
  void table_row();
  void snapshot() { write_particle_snapshot(V, snapshot_counter, beam, exists, beam.size()); }
  void progress_line(Phase const& ph) const;
  void store_plane_results();

  Volume& V;
  BeamT& beam;
  const bool set_screen_t0;
  const bool backward;
  double clock = 0;
  double chunk_span = 0;  // mm/c: |k dt| of the chunk last integrated
  std::uint64_t total_steps = 0;
  std::size_t snapshot_counter = 0;  // number of the next snapshot file of this run

  std::size_t threads = 1;
  Parallel_ODE_Solver solver;
  Parallel_ODE_Solver crossing_solver;  // a GSL algorithm always ("rk2" for "analytic" and "leapfrog")
  std::vector<ZLV::volume::OdeParams> params;
  std::vector<gsl_odeiv2_system> systems;
  std::atomic<bool> integration_error{false};

  ParticleSelector_exists exists;
  ParticleSelector_is_inside_volume inside;
  ParticleSelector_exists_in_volume exists_in;

  // Per bunch, per record: 0 not yet recorded at a plane, -1 at s0, +1 at s1.
  std::vector<std::vector<signed char>> plane_flags;
  // Per bunch, per record: the driver's next step at the end of the
  // particle's last chunk (mm/c), NaN before its first; kept only when the
  // step is left to the driver (dt_mm infinite, carry_steps).
  std::vector<std::vector<double>> carried_steps;
  bool carry_steps = false;
  // Per bunch: the particles recorded on a plane in the order of their
  // recording, each with its record index at that time; the stored bunch
  // lists them by that index (equal indices in recording order).
  struct PlaneRecords {
    std::vector<std::size_t> index;
    std::vector<Particle> records;
  };
  std::vector<PlaneRecords> at_s0, at_s1;
  // Per bunch: the records put on a plane since the last collective kick,
  // which the next kick gives its share up to their crossing: the plane
  // (+1 s1, -1 s0), the place in its records and the record index now.
  struct Pending {
    signed char plane;
    std::size_t at, index;
  };
  std::vector<std::vector<Pending>> pending;
  // Per part: what a part found in the crossing check of one bunch.
  std::vector<std::vector<std::pair<std::size_t, Particle>>> part_s0, part_s1;

  // The screens of the run (screen frames, Screen elements, monitors).
  std::unique_ptr<VolumeScreens> screens;
  // The summed field of the placements of the run (Screen elements taken out).
  std::unique_ptr<VolumeFieldSum> field_sum;
  std::vector<VolumeFieldSum::Slab> slabs;  // its placements as slabs, for the vector leapfrog
  // Who can still reach s0, s1 or a screen, for a run without end time.
  std::unique_ptr<VolumeReach> reach;
  // The end planes of hard-edge solenoids; null when there are none.
  std::unique_ptr<HardEdgeFaces> hard_edges;
  // The longest steps that cannot pass a placement unsampled (the drivers'
  // steps, and the fixed step with dt_mm infinite).
  VolumeStepBound step_bound;
  double driver_hmax = GSL_DBL_MAX;  // mm/c: the drivers' longest step (set_driver_steps)

  // Who of the particles spent which share of a collective kick inside the
  // elements carrying effects, from one kick to the next.
  ZLV::volume::EffectResidence residence;
  std::valarray<MatrixNd> sc_force_scratch;
  std::size_t space_charge_losses = 0;  // particles the kicks lost to a NaN force
  std::vector<std::size_t> kept;
};

void VolumeRun::set_up_integrators() {
  threads = ZLV::threads_for_call();
  params.assign(threads, ZLV::volume::OdeParams());
  for (ZLV::volume::OdeParams& p : params) {
    p.s0 = V.s0;
    p.s1 = V.s1;
    p.volume = &V;
  }
  systems.assign(threads, gsl_odeiv2_system{ZLV::volume::equations_of_motion, nullptr, 10, nullptr});
  for (std::size_t i = 0; i < threads; ++i) systems[i].params = &params[i];
  solver.set_odeint_algorithm("rk2");
  solver.set_odeint_algorithm(V.odeint_algorithm.c_str());
  solver.init_gsl_drivers(systems, V.odeint_epsabs, V.odeint_epsrel);
  crossing_solver.algorithm = solver.algorithm > Parallel_ODE_Solver::LEAPFROG ? solver.algorithm
                                                                               : std::int32_t(Parallel_ODE_Solver::RK2);
  crossing_solver.init_gsl_drivers(systems, V.odeint_epsabs, V.odeint_epsrel);
  part_s0.assign(threads, {});
  part_s1.assign(threads, {});
}

// A stepper without an error estimate ("yoshida4", whose error is always
// reported 0) would have its step grown fivefold after every step by GSL's
// control over a particle's chunk: its drivers take the phase's step as
// their longest, so that it steps as the run schedules, as in an element.
// The step bound still ends its steps on the planes where fields start and
// stop.
void VolumeRun::set_driver_steps(double dt) {
  if (solver.algorithm != Parallel_ODE_Solver::YOSHIDA4) return;
  driver_hmax = std::fabs(dt);
  for (gsl_odeiv2_driver* d : solver.gsl_drivers) {
    gsl_odeiv2_driver_set_hmax(d, GSL_DBL_MAX);  // first: the limit may not lie below the current step
    gsl_odeiv2_driver_reset_hstart(d, dt);
    gsl_odeiv2_driver_set_hmax(d, driver_hmax);
  }
}

// Every particle active at its bunch's time drifts back in a straight line
// by the largest time T_i = z_i / beta_z,i past s0 (local to s0): the farthest
// particle then lies on s0.  Particles at rest or moving parallel to s0 have
// no finite T_i and take no part in the choice.
void VolumeRun::backtrack_at_entrance() {
  Frame const& s0 = V.s0;
  double T = -inf;
  for (Bunch6dT const& bunch : beam)
    for (std::size_t i = 0; i < bunch.size(); ++i) {
      ParticleT const& p = bunch.get_particle(i);
      if (!ZLV::volume::is_active(p, bunch.t)) continue;
      const double W = p.get_total_energy();
      const StaticVector<3> beta(p.Px / W, p.Py / W, p.Pz / W);
      const double Ti = local_z(s0, StaticVector<3>(p.X, p.Y, p.Z)) / s0.vector_to_local(beta)[2];
      if (std::isfinite(Ti)) T = std::max(T, Ti);
    }
  if (T == -inf) return;
  for (Bunch6dT& bunch : beam) {
    const double t_b = bunch.t;
    ZLV::for_each_alive(bunch, [&](ParticleT& p, std::size_t) {
      if (!ZLV::volume::is_active(p, t_b)) return;
      const double W = p.get_total_energy();
      p.X -= p.Px / W * T;
      p.Y -= p.Py / W * T;
      p.Z -= p.Pz / W * T;
      p.lifetime += T * p.mass / W;
    });
    bunch.t -= T;
  }
}

void VolumeRun::set_clock(double t) {
  clock = t;
  for (Bunch6dT& bunch : beam) bunch.t = t;
  exists.t = t;
  exists_in.t = t;
}

// End times that no run can reach or that contradict each other are
// refused before anything is done: the clock would jump to an infinite time,
// or a run would be told to end before it starts in both directions.  (NaN
// settings are refused before the run.)
void VolumeRun::check_end_times() const {
  const double lo = V.t_min_mm, hi = V.t_max_mm;
  if (lo == inf || hi == -inf || lo > hi) {
    std::ostringstream reason;
    reason << "Volume::track(): the end times t_min_mm = " << lo << " and t_max_mm = " << hi
           << " mm/c cannot end a run: t_min_mm must be below +inf, t_max_mm above -inf, and t_min_mm <= t_max_mm";
    ZLV::fail(reason.str());
  }
}

// The step: the smallest of |dt_mm|, the volume length and the intervals
// set (a length of 0 or NaN takes no part); 0 or infinite gives 1 mm/c.
// With dt_mm infinite, the fixed-step integrators resolve the shortest
// acting placement too (fixed_steps_per_placement); the adaptive GSL
// drivers choose their own steps, bounded by the placements
// (bounded_driver_apply), and take this one as their first.
double VolumeRun::time_step(Phase const& ph) const {
  double step = std::fabs(V.dt_mm);
  const double L_mm = V.get_length() * ZLV::mm_per_m;
  if (L_mm > 0) step = std::min(step, L_mm);
  if (std::isinf(V.dt_mm) && (solver.algorithm <= Parallel_ODE_Solver::LEAPFROG ||
                              solver.algorithm == Parallel_ODE_Solver::YOSHIDA4))
    step = std::min(step, step_bound.shortest_slab() / fixed_steps_per_placement);
  for (double x : {ph.cfx_dt, ph.sc_dt, ph.wp_dt, ph.tt_dt})
    if (x != 0 && !std::isnan(x)) step = std::min(step, std::fabs(x));
  if (step == 0 || !std::isfinite(step)) step = 1;
  return backward ? -step : step;
}

// A step or snapshot interval so small against the span of the phase that
// the run would never end (or write files without end) is refused before
// the phase does anything.
void VolumeRun::check_plan(Phase const& ph, double start) const {
  const double end = backward ? ph.t_min : ph.t_max;
  const double L_mm = V.get_length() * ZLV::mm_per_m;
  const double span = std::isfinite(end) ? std::fabs(end - start) : (L_mm > 0 ? L_mm : 0.0);
  if (!(span > 0)) return;
  const double dt = std::fabs(time_step(ph));
  if (span / dt > max_run_steps) {
    std::ostringstream reason;
    reason << "Volume::track(): a time step of " << dt << " mm/c over " << span << " mm/c plans " << span / dt
           << " steps, more than " << max_run_steps << "; set dt_mm and the event intervals to a sensible size";
    ZLV::fail(reason.str());
  }
  if (ph.wp_dt != 0 && span / std::fabs(ph.wp_dt) > max_snapshot_files) {
    std::ostringstream reason;
    reason << "Volume::track(): a snapshot every " << std::fabs(ph.wp_dt) << " mm/c over " << span
           << " mm/c writes " << span / std::fabs(ph.wp_dt) << " files, more than " << max_snapshot_files
           << "; raise wp_dt_mm";
    ZLV::fail(reason.str());
  }
}

// The phases of the run.  The emission (backward: absorption) phase takes
// the finer of each interval set and the emission step dt_e; its window
// [t0min, t_e] is cut at the run's end time, which every phase honours (a
// phase that would begin at or beyond it has nothing left to do), and a
// window already behind the clock leaves only the main phase.
std::vector<VolumeRun::Phase> VolumeRun::plan_phases(bool emission, double dt_e, double t_e) const {
  auto finer = [&](double x) { return x != 0 ? std::min(std::fabs(x), dt_e) : 0.0; };
  const Phase as_set{MAIN, V.t_max_mm, V.t_min_mm, V.tt_dt_mm, V.sc_dt_mm, V.cfx_dt_mm, V.wp_dt_mm};
  const Phase emitting{backward ? ABSORPTION : EMISSION, V.t_max_mm, V.t_min_mm, finer(V.tt_dt_mm),
                       finer(V.sc_dt_mm), finer(V.cfx_dt_mm), V.wp_dt_mm};
  std::vector<Phase> phases;
  if (!backward) {
    if (emission && t_e > clock) {
      phases.push_back(emitting);
      phases.back().t_max = std::min(t_e, V.t_max_mm);
    }
    phases.push_back(as_set);
  } else {
    if (!emission || t_e < clock) {
      phases.push_back(as_set);
      if (emission) phases.back().t_min = std::max(t_e, V.t_min_mm);
    }
    if (emission) phases.push_back(emitting);
  }
  return phases;
}

void VolumeRun::run() {
  check_end_times();
  // The algorithm and the placements first: the plan's step depends on them.
  set_up_integrators();
  step_bound.read(V);
  const Phase planned{MAIN, V.t_max_mm, V.t_min_mm, V.tt_dt_mm, V.sc_dt_mm, V.cfx_dt_mm, V.wp_dt_mm};
  check_plan(planned, beam.front().t);
  if (V.backtrack_at_entrance) backtrack_at_entrance();
  clock = beam.front().t;
  set_clock(clock);

  plane_flags.resize(beam.size());
  for (std::size_t b = 0; b < beam.size(); ++b) plane_flags[b].assign(beam[b].size(), 0);
  carry_steps = std::isinf(V.dt_mm);
  carried_steps.assign(beam.size(), {});  // held only when the driver chooses the steps
  if (carry_steps)
    for (std::size_t b = 0; b < beam.size(); ++b) carried_steps[b].assign(beam[b].size(), no_step);
  // Each record is taken at most once per plane: room for all (only the
  // pages written are held).
  at_s0.assign(beam.size(), {});
  at_s1.assign(beam.size(), {});
  pending.assign(beam.size(), {});
  for (std::size_t b = 0; b < beam.size(); ++b)
    for (PlaneRecords* at : {&at_s0[b], &at_s1[b]}) {
      at->index.reserve(beam[b].size());
      at->records.reserve(beam[b].size());
    }
  screens.reset(new VolumeScreens(V, beam, set_screen_t0, backward, threads));
  std::vector<Frame> planes = screens->planes();
  planes.push_back(V.s0);
  planes.push_back(V.s1);
  reach.reset(new VolumeReach(V, planes));
  field_sum.reset(new VolumeFieldSum(V));
  for (ZLV::volume::OdeParams& p : params) p.field = field_sum.get();
  hard_edges.reset(new HardEdgeFaces(V));
  if (hard_edges->empty()) hard_edges.reset();

  if (V.tt_nsteps != 0) table_row();
  if (V.wp_dt_mm != 0) snapshot();

  // Emission: the spread of the emission times of the alive particles.
  // (Minimum and maximum do not depend on the order: the parts' are merged.)
  double t0min = inf, t0max = -inf;
  std::vector<double> part_min(threads, inf), part_max(threads, -inf);
  for (Bunch6dT const& bunch : beam)
    ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      double lo = part_min[part], hi = part_max[part];
      for (std::size_t i = begin; i < end; ++i) {
        ParticleT const& p = bunch.get_particle(i);
        if (!p.is_valid()) continue;
        lo = std::min(lo, p.t0);
        hi = std::max(hi, p.t0);
      }
      part_min[part] = lo;
      part_max[part] = hi;
    });
  for (std::size_t part = 0; part < threads; ++part) {
    t0min = std::min(t0min, part_min[part]);
    t0max = std::max(t0max, part_max[part]);
  }
  double spread = t0max - t0min;
  if (!std::isfinite(spread)) spread = 0;
  const bool emission = spread != 0 && (V.sc_dt_mm != 0 || V.cfx_dt_mm != 0);
  const double dt_e = spread / double(V.emission_nsteps);  // +inf for 0 steps
  const double t_e = t0min + V.emission_range * spread;
  const std::vector<Phase> phases = plan_phases(emission, dt_e, t_e);

  for (Phase const& ph : phases) {
    if (V.verbosity > 0) {
      if (ph.kind == EMISSION || (backward && ph.kind == MAIN && emission))
        ZLV::info() << "emission time = " << spread << " mm/c (" << spread / ZLV::ps << " ps)\n";
      else if (!backward && emission)
        ZLV::info() << "emission tracking completed at t = " << clock << " mm/c\n";
      else if (ph.kind == ABSORPTION)
        ZLV::info() << "absorption starts at t = " << clock << " mm/c\n";
    }
    if (run_phase(ph) == RUN_ENDS_EARLY) {
      say_space_charge_losses();
      return;
    }
  }

  store_plane_results();
  say_space_charge_losses();
  if (V.verbosity > 0) ZLV::info() << "total number of integration steps = " << total_steps << '\n';
}

VolumeRun::Outcome VolumeRun::run_phase(Phase const& ph) {
  // Remaining time; a phase whose end already lies behind the clock ends the run.
  const double end = backward ? ph.t_min : ph.t_max;
  const double r = std::isinf(end) ? 0.0 : end - clock;
  if ((!backward && r < 0) || (backward && r > 0)) {
    if (V.verbosity > 0) {
      std::cout << '\n';
      ZLV::info() << "total number of integration steps = 0\n";
    }
    return RUN_ENDS_EARLY;
  }
  // A phase that ends at the clock (the run's end time reached by the phase
  // before, or set at the beam's time) has nothing to integrate; without
  // this its remaining time of 0 would read as "no end time".
  if (!std::isinf(end) && r == 0) return PHASE_DONE;

  check_plan(ph, clock);
  const double dt = time_step(ph);
  set_driver_steps(dt);
  const double L_mm = V.get_length() * ZLV::mm_per_m;

  const std::uint64_t n_cfx = event_count(ph.cfx_dt, dt), n_sc = event_count(ph.sc_dt, dt),
                      n_tt = event_count(ph.tt_dt, dt), n_wp = event_count(ph.wp_dt, dt);
  const std::uint64_t n_total = event_count(r, dt);
  std::uint64_t k = 0;
  for (std::uint64_t n : {n_cfx, n_sc, n_wp, n_tt})
    if (n != 0 && (k == 0 || n < k)) k = n;
  if (k == 0) k = n_total;
  if (k == 0) {
    const double c = std::ceil(std::fabs(L_mm / dt / 10));
    k = c >= 1 ? std::uint64_t(std::min(100.0, c)) : 1;
  }

  ZLV::volume::KickSchedule sc(n_sc, k, n_total, dt, clock, end), cfx(n_cfx, k, n_total, dt, clock, end);
  if (sc.active()) space_charge_kick(sc.opening(), sc.window());
  if (cfx.active()) collective_kick(cfx.opening(), cfx.window());

  std::uint64_t s = 0;
  for (;;) {
    if (V.verbosity > 0) progress_line(ph);
    if (hard_edges) hard_edges->keep(beam);
    integrate_chunk(ph, dt, k);
    if (hard_edges) kick_at_hard_edges(ph, dt, k);
    if (integration_error.load()) {
      ZLV::error() << "an error occurred integrating the equations of motion, consider reducing the integration step\n";
      integration_error.store(false);
      break;
    }
    const double chunk_start = clock;
    set_clock(clamp(ph, clock + double(k) * dt));
    chunk_span = std::fabs(clock - chunk_start);
    s += k;
    total_steps += k;
    const bool more = n_total != 0 ? s < n_total : anything_left(clock, chunk_start);
    cross_s0_s1(dt);
    cross_screens(dt);
    remove_lost_particles();
    // The last chunk closes every kind of kick, due or not: the kicks stand
    // for the time the phase integrated, up to its end.
    if (more) {
      if (sc.due(s)) space_charge_kick(sc.kick(s, clock), sc.window());
      if (cfx.due(s)) collective_kick(cfx.kick(s, clock), cfx.window());
    } else {
      if (sc.active()) space_charge_kick(sc.closing(s, clock), sc.window());
      if (cfx.active()) collective_kick(cfx.closing(s, clock), cfx.window());
    }
    auto due = [&](std::uint64_t n) { return n != 0 && s / n != (s - k) / n; };
    if (due(n_tt)) table_row();
    if (due(n_wp)) snapshot();
    if (!more) break;
  }
  if (V.verbosity > 0) std::cout << '\n' << std::flush;
  return PHASE_DONE;
}

// ------------------------------------------------------------- integration

// The leapfrog advances the alive particles of a part a block at a time,
// the sub-steps of the block's particles taken in turn, so that the
// divisions and square roots of one particle's step (a long chain of
// dependent operations) overlap with those of the others.  Each particle's
// own arithmetic is that of a particle alone.
void VolumeRun::integrate_chunk(Phase const& ph, double dt, std::uint64_t k) {
  const std::int32_t algorithm = solver.algorithm;
  field_sum->read(V);
  const bool vector_leapfrog = algorithm == Parallel_ODE_Solver::LEAPFROG && !V.get_aperture().is_active();
  ZLV::volume::LeapfrogChunk chunk;
  if (vector_leapfrog) {
    chunk.t_c = clock;
    chunk.dt = dt;
    chunk.k = k;
    chunk.t_max = ph.t_max;
    chunk.t_min = ph.t_min;
    chunk.backward = backward;
    chunk.field = field_sum.get();
    chunk.slabs = field_sum->plain_slabs(slabs) ? &slabs : nullptr;
  }
  for (Bunch6dT& bunch : beam) {
    if (algorithm == Parallel_ODE_Solver::LEAPFROG) {
      ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
        // Spinless particles in a volume without aperture go a block at a
        // time through the vector form; the others, and the last few, in
        // the one-particle form (the same bits).
        ParticleT* block[one_particle_block];
        ParticleT* lanes[ZLV::volume::leapfrog_lanes];
        std::size_t n = 0, n_lanes = 0;
        for (std::size_t i = begin; i < end; ++i) {
          ParticleT& p = bunch.get_particle(i);
          if (!p.is_valid()) continue;
          if (vector_leapfrog && std::isnan(p.anomalous_magnetic_moment)) {
            lanes[n_lanes++] = &p;
            if (n_lanes == ZLV::volume::leapfrog_lanes) {
              ZLV::volume::leapfrog_block(lanes, chunk);
              n_lanes = 0;
            }
            continue;
          }
          block[n++] = &p;
          if (n == one_particle_block) {
            integrate_leapfrog(block, n, part, ph, dt, k);
            n = 0;
          }
        }
        for (std::size_t l = 0; l < n_lanes; ++l) {
          block[n++] = lanes[l];
          if (n == one_particle_block) {
            integrate_leapfrog(block, n, part, ph, dt, k);
            n = 0;
          }
        }
        if (n != 0) integrate_leapfrog(block, n, part, ph, dt, k);
      });
      continue;
    }
    if (bunch.size() == 0) continue;
    ParticleT const* first = &bunch.get_particle(0);
    const std::size_t b_index = std::size_t(&bunch - &beam.front());
    ZLV::for_each_particle(bunch, threads, [&](ParticleT& p, std::size_t part) {
      if (!p.is_valid()) return;
      if (algorithm == Parallel_ODE_Solver::ANALYTIC)
        integrate_analytic(p, ph, dt, k);
      else
        integrate_gsl(p, b_index, std::size_t(&p - first), part, ph, dt, k);
    });
  }
}

// The records that crossed the end plane of a hard-edge solenoid in the
// chunk just integrated, done again with its kick (volume_hard_edges.hpp).
void VolumeRun::kick_at_hard_edges(Phase const& ph, double dt, std::uint64_t k) {
  HardEdgeFaces::Hooks hooks;
  // (The leapfrog's kicks are laid out for windows opened on its sub-step
  // grid: the rest of its chunk is the crossing driver's.)
  if (solver.algorithm != Parallel_ODE_Solver::LEAPFROG)
    hooks.integrate = [&](ParticleT& p, std::size_t b, std::size_t i, std::size_t part) {
      if (solver.algorithm == Parallel_ODE_Solver::ANALYTIC)
        integrate_analytic(p, ph, dt, k);
      else
        integrate_gsl(p, b, i, part, ph, dt, k);
    };
  hooks.driver = [&](std::size_t part) { return crossing_solver.gsl_drivers[part]; };
  hooks.params = [&](std::size_t part) -> ZLV::volume::OdeParams& { return params[part]; };
  hooks.bound = &step_bound;
  hard_edges->apply(beam, clock, clamp(ph, clock + double(k) * dt), dt, threads, hooks);
}

// One driver call over the particle's share of the chunk: its window
// [t0, t1] cut out of [clock, clock + k dt].
void VolumeRun::integrate_gsl(ParticleT& p, std::size_t b_index, std::size_t index, std::size_t part, Phase const& ph,
                              double dt, std::uint64_t k) {
  double a = clock, b = clamp(ph, clock + double(k) * dt);
  if (a == b) return;
  if (!backward) {
    if (p.t0 > b || a > p.t1) return;
    a = std::max(a, p.t0);
    b = std::min(b, p.t1);
  } else {
    if (p.t0 > a || b > p.t1) return;
    a = std::min(a, p.t1);
    b = std::max(b, p.t0);
  }
  ZLV::volume::OdeParams& P = params[part];
  P.mass = p.mass;
  P.Q = p.Q;
  P.a = p.anomalous_magnetic_moment;
  double y[10];
  ZLV::volume::load_state(p, y);
  gsl_odeiv2_driver* d = solver.gsl_drivers[part];
  // With the step left to the driver, a particle goes on with the step its
  // driver reached in the chunk before: a restart with the whole volume's
  // crossing time as first step can be accepted untested where the field
  // at its start passes through zero (an RF field at a node of its
  // oscillation) while its later stages lie beyond the field's end.
  double* const carried = carry_steps ? &carried_steps[b_index][index] : nullptr;
  const double h0 = carried == nullptr || std::isnan(*carried)
                        ? dt
                        : std::copysign(std::min(std::max(std::fabs(*carried), 1e-6 * std::fabs(dt)), std::fabs(dt)), dt);
  gsl_odeiv2_driver_reset_hstart(d, h0);
  // A trial step whose stage leaves an aperture is halved down to a
  // millionth of the retry step below before the particle is taken as lost.
  const double retry = std::min(std::fabs(dt), step_bound.shortest_slab() / fixed_steps_per_placement);
  const double retry_floor = retry * trial_step_floor;
  double t = a;
  int status = ZLV::volume::bounded_driver_apply(d, &t, b, y, P.mass, step_bound, retry_floor);
  if (status == GSL_SUCCESS && carried != nullptr) *carried = d->h;
  if (status == GSL_EBADFUNC) ZLV::check_interrupt_in_part();
  if (status == GSL_EBADFUNC) {
    // The driver stops at the start of the adaptive step that met the edge,
    // and its steps grow far beyond dt where the field is smooth: the loss
    // would be dated many steps early.  Go on from there in steps of at most
    // |dt|, so that the loss is found within one step of the edge, and at
    // most a hundredth of the shortest element: a trial step as long as the
    // volume (dt_mm infinite) can put a stage of the driver far outside an
    // aperture the particle itself never leaves.
    gsl_odeiv2_driver_reset_hstart(d, std::copysign(retry, dt));  // first: the limit may not lie below the current step
    gsl_odeiv2_driver_set_hmax(d, retry);
    status = ZLV::volume::bounded_driver_apply(d, &t, b, y, P.mass, step_bound, retry_floor);
    gsl_odeiv2_driver_set_hmax(d, driver_hmax);
    if (status == GSL_EBADFUNC) ZLV::check_interrupt_in_part();
  }
  if (status != GSL_SUCCESS) {
    gsl_odeiv2_driver_reset(d);
    if (status != GSL_EBADFUNC) integration_error.store(true, std::memory_order_relaxed);
  }
  ZLV::volume::store_state(y, p);
  if (status == GSL_EBADFUNC || p.lifetime <= 0) p.lost_at(t);
}

// Sub-steps in the constant field met at the start of each, taken as
// uniform (step_in_uniform_EB): exact in a pure magnetic field; in a pure
// electric field a second-order Taylor step, the momentum exact; where
// both fields act, of first order in the step.
void VolumeRun::integrate_analytic(ParticleT& p, Phase const& ph, double dt, std::uint64_t k) const {
  const double t_c = clock;
  for (std::uint64_t i = 0; i < k; ++i) {
    const double ti = t_c + double(i) * dt, ei = clamp(ph, ti + dt);
    if (!backward ? ei <= ti : ei >= ti) return;
    double a, b;
    if (!backward) {
      if (p.t0 > ei) continue;
      if (ti > p.t1) return;
      a = std::max(p.t0, ti);
      b = std::min(p.t1, ei);
    } else {
      if (ti < p.t0) return;
      if (ei > p.t1) continue;
      a = std::min(p.t1, ti);
      b = std::max(p.t0, ei);
    }
    if (i % interrupt_poll_steps == 0) ZLV::check_interrupt_in_part();
    if (!V.is_point_inside_aperture(p.X, p.Y) && inside(p)) return p.lost_at(a);
    const Element::Field EB = (*field_sum)(p.X, p.Y, p.Z, a);
    if (std::isnan(EB.first[0])) return p.lost_at(a);
    step_in_uniform_EB(p, EB.first, EB.second, b - a);
    if (p.lifetime <= 0) return p.lost_at(b);
  }
}

namespace {

// The field of a leapfrog kick at (t, y) as Q E / 1e9 and Q cB / 1e9 (MeV/c
// per mm/c), and the spin's derivative f[7..9] at W and beta (those of the
// last drift); false where the particle is lost (motion()'s GSL_EBADFUNC).
bool leapfrog_field(double t_mm, double const y[], double W, StaticVector<3> const& beta,
                    ZLV::volume::OdeParams const& P, double kE[3], double kB[3], double f[]) {
  constexpr double eV_per_MeV_per_mm = 1e9;  // (V/m) x e  ->  MeV per mm
  Element::Field EB;
  if (ZLV::volume::field_at(t_mm, y, P, EB) != GSL_SUCCESS) return false;
  const StaticVector<3> cB = EB.second * ZLV::clight;  // V/m
  const double k = P.Q / eV_per_MeV_per_mm;
  for (int j = 0; j < 3; ++j) {
    kE[j] = k * EB.first[j];
    kB[j] = k * cB[j];
  }
  ZLV::volume::spin_motion(y, W, beta, EB.first, cB, f, P);
  return true;
}

// The momentum y[3..5] of a particle of mass m (MeV/c^2) through a kick of
// tau (mm/c): half the electric kick, the magnetic rotation at the energy
// between, the other half (ZLV::volume::boris_rotation).
void boris_kick(double y[], double const kE[3], double const kB[3], double tau, double m) {
  const double half = tau / 2;
  ZLV::volume::boris_electric_half(y[3], y[4], y[5], kE[0], kE[1], kE[2], half);
  const double W = ZLV::norm4(m, y[3], y[4], y[5]);
  ZLV::volume::boris_rotation(y[3], y[4], y[5], kB[0], kB[1], kB[2], half, W);
  ZLV::volume::boris_electric_half(y[3], y[4], y[5], kE[0], kE[1], kE[2], half);
}

}  // namespace

// Kick-drift-kick with the kicks of neighbouring sub-steps merged: a half
// kick at the start of the particle's first sub-step of the chunk, full
// kicks in between, a closing half kick at the end of its last.  A sub-step
// cut short (the particle emitted inside it, or the end time or its
// absorption inside it) weighs the kicks around it by the time it covers
// (ZLV::volume::LeapfrogKicks): a kick is half of each neighbouring
// sub-step, the closing one half of the last, taken where and when that
// sub-step ended, so that the kicks add up to the time integrated (the
// momentum in a uniform electric field is then exact).  Each kick is
// Boris's push (volume_leapfrog.hpp): half the electric kick, the exact
// rotation about B, the other half, so that |P| is exact in a pure magnetic
// field and the scheme of second order.  The spin advances with its
// derivative before each kick.  W and beta are those of the momentum after
// the last kick, which are what the right-hand side would compute from the
// state.  The particles of the block share the sub-step times; each has its
// own window and ends on its own (a loss ends it without the closing kick).
void VolumeRun::integrate_leapfrog(ParticleT* const* particles, std::size_t count, std::size_t part, Phase const& ph,
                                   double dt, std::uint64_t k) {
  enum State : unsigned char { STEPPING, ENDED, LOST };
  struct Lane {
    ParticleT* p;
    ZLV::volume::OdeParams P;
    double y[10], f[10];
    double kE[3], kB[3];  // Q E / 1e9 and Q cB / 1e9 at the last field lookup (MeV/c per mm/c)
    double W;
    StaticVector<3> beta;
    double a, b;
    ZLV::volume::LeapfrogKicks kicks;
    State state;
    bool active;  // in the current sub-step
  };
  Lane lanes[one_particle_block];
  for (std::size_t l = 0; l < count; ++l) {
    Lane& L = lanes[l];
    ParticleT& p = *particles[l];
    L.p = &p;
    L.P = params[part];
    L.P.mass = p.mass;
    L.P.Q = p.Q;
    L.P.a = p.anomalous_magnetic_moment;
    ZLV::volume::load_state(p, L.y);
    L.W = ZLV::norm4(p.mass, L.y[3], L.y[4], L.y[5]);
    L.beta = StaticVector<3>(L.y[3] / L.W, L.y[4] / L.W, L.y[5] / L.W);
    L.kicks = ZLV::volume::LeapfrogKicks();
    L.state = STEPPING;
  }
  const double t_c = clock;
  std::size_t stepping = count;
  for (std::uint64_t i = 0; i < k && stepping != 0; ++i) {
    const double ti = t_c + double(i) * dt, whole = ti + dt, ei = clamp(ph, whole);
    if (!backward ? ei <= ti : ei >= ti) break;
    if (i % interrupt_poll_steps == 0) ZLV::check_interrupt_in_part();
    for (std::size_t l = 0; l < count; ++l) {
      Lane& L = lanes[l];
      L.active = false;
      if (L.state != STEPPING) continue;
      ParticleT const& p = *L.p;
      if (!backward) {
        if (p.t0 > ei) continue;
        if (ti > p.t1) {
          L.state = ENDED;
          --stepping;
          continue;
        }
        L.a = std::max(p.t0, ti);
        L.b = std::min(p.t1, ei);
      } else {
        if (ti < p.t0) {
          L.state = ENDED;
          --stepping;
          continue;
        }
        if (ei > p.t1) continue;
        L.a = std::min(p.t1, ti);
        L.b = std::max(p.t0, ei);
      }
      if (!leapfrog_field(L.a, L.y, L.W, L.beta, L.P, L.kE, L.kB, L.f)) {
        ZLV::volume::store_state(L.y, *L.p);
        L.p->lost_at(L.a);
        L.state = LOST;
        --stepping;
        continue;
      }
      L.active = true;
    }
    for (std::size_t l = 0; l < count; ++l) {
      Lane& L = lanes[l];
      if (!L.active) continue;
      double* y = L.y;
      double const* f = L.f;
      const double m = L.p->mass, h = L.b - L.a;
      const double kick = L.kicks.step(L.a, L.b, ti, whole, i + 1 == k);
      boris_kick(y, L.kE, L.kB, kick, m);
      L.W = ZLV::norm4(m, y[3], y[4], y[5]);
      L.beta = StaticVector<3>(y[3] / L.W, y[4] / L.W, y[5] / L.W);
      y[0] += L.beta[0] * h;
      y[1] += L.beta[1] * h;
      y[2] += L.beta[2] * h;
      y[6] -= m / L.W * h;
      y[7] += h * f[7];
      y[8] += h * f[8];
      y[9] += h * f[9];
      if (L.p->lifetime + y[6] <= 0) {
        ZLV::volume::store_state(y, *L.p);
        L.p->lost_at(L.a);
        L.state = LOST;
        --stepping;
      }
    }
  }
  const double t_f = t_c + double(k) * dt;
  for (std::size_t l = 0; l < count; ++l) {
    Lane& L = lanes[l];
    if (L.state == LOST) continue;
    if (L.kicks.started) {
      const double t_end = L.kicks.closing_time(t_f), half = L.kicks.closing_kick(dt);
      if (!leapfrog_field(t_end, L.y, L.W, L.beta, L.P, L.kE, L.kB, L.f)) {
        ZLV::volume::store_state(L.y, *L.p);
        L.p->lost_at(t_end);
        continue;
      }
      boris_kick(L.y, L.kE, L.kB, half, L.p->mass);
    }
    ZLV::volume::store_state(L.y, *L.p);
  }
}

// Forward: some particle is active inside the volume or still waits for its
// emission; backward: active inside, or still waits for its absorption time.
// Particles inside that can reach none of the run's planes any more
// (VolumeReach) do not count: when only they are left, the run ends here,
// with a warning, instead of going on for ever.
bool VolumeRun::anything_left(double t, double chunk_start) const {
  std::vector<char> found(threads, 0);
  std::vector<std::size_t> stranded(threads, 0);
  for (Bunch6dT const& bunch : beam) {
    ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end && !found[part]; ++i) {
        ParticleT const& p = bunch.get_particle(i);
        if (p.is_valid() && (!backward ? p.t0 > t : p.t1 < t)) {
          found[part] = 1;
        } else if (exists_in(p)) {
          if (reach->stranded(p, chunk_start, backward))
            ++stranded[part];
          else
            found[part] = 1;
        }
      }
    });
    for (char f : found)
      if (f) return true;
  }
  std::size_t n = 0;
  for (std::size_t k : stranded) n += k;
  if (n != 0)
    ZLV::warning() << "Volume::" << (backward ? "btrack" : "track") << "(): the run has no end time ("
                   << (backward ? "t_min_mm = -inf" : "t_max_mm = inf") << ") and its " << n
                   << " particle(s) left in the volume can reach neither s0, s1 nor a screen any more (at rest, "
                      "or moving parallel to the planes where no field acts): it ends at t = "
                   << t << " mm/c; set " << (backward ? "t_min_mm" : "t_max_mm") << " to track them for a given time\n";
  return false;
}

// ------------------------------------------------------------- crossings

// Brings a copy of p onto the plane: repeated straight-line estimates D of
// the time to the plane, each integrated with the equations of motion (at
// most |dt| at a time), until the last correction is below |dt|/10000.  A
// failed step, or an estimate that is not finite (a particle at rest or
// moving parallel to the plane), ends the iteration with the state reached.
// The way back from the chunk's end knows nothing of the end planes of hard
// edges (volume_hard_edges.hpp): an end plane the particle crossed after the
// plane, in the same chunk, is met on the way back first and its kick taken
// away there, so that the record on the plane holds none of it.
double VolumeRun::cross_exactly(ParticleT const& p, Frame const& plane, std::size_t part, double dt, double y[10]) {
  ZLV::volume::OdeParams& P = params[part];
  P.mass = p.mass;
  P.Q = p.Q;
  P.a = p.anomalous_magnetic_moment;
  ZLV::volume::load_state(p, y);
  const double t_end = p.is_valid() ? clock : p.t_lost;
  gsl_odeiv2_driver* d = crossing_solver.gsl_drivers[part];
  double t = onto_plane(y, t_end, p.mass, plane, d, dt);
  if (!hard_edges) return t;
  double ys[10];
  ZLV::volume::load_state(p, ys);
  double ts = t_end;
  for (std::size_t round = 0; round < hard_edges->size(); ++round) {
    if (!hard_edges->back_over_face(ys, ts, y, t, p.Q, p.mass, dt, d, &step_bound)) break;
    std::copy(ys, ys + 10, y);
    t = onto_plane(y, ts, p.mass, plane, d, dt);
  }
  return t;
}

double VolumeRun::onto_plane(double y[10], double t, double mass, Frame const& plane, gsl_odeiv2_driver* d,
                             double dt) {
  const double t_start = t;
  double reach = chunk_span + crossing_max_repetitions * std::fabs(dt);  // mm/c
  double repetitions = 0, max_repetitions = 0;  // counts, as doubles: the reach may be any time
  for (;;) {
    const double W = ZLV::norm4(mass, y[3], y[4], y[5]);
    const StaticVector<3> beta(y[3] / W, y[4] / W, y[5] / W);
    const double D = -local_z(plane, StaticVector<3>(y[0], y[1], y[2])) / plane.vector_to_local(beta)[2];
    if (!std::isfinite(D)) break;
    if (repetitions == 0) {
      reach += std::fabs(D);
      max_repetitions = std::ceil(reach / std::fabs(dt)) + crossing_max_repetitions;
    }
    if (++repetitions > max_repetitions) break;
    const double h = std::copysign(std::min(std::fabs(dt), std::fabs(D)), D);
    if (h == 0 || std::fabs(t + h - t_start) > reach) break;
    gsl_odeiv2_driver_reset_hstart(d, h);
    if (ZLV::volume::bounded_driver_apply(d, &t, t + h, y, mass, step_bound) != GSL_SUCCESS) {
      gsl_odeiv2_driver_reset(d);
      ZLV::check_interrupt_in_part();
      break;
    }
    if (!(std::fabs(h) * crossing_resolution > std::fabs(dt))) break;
  }
  return t;
}

// Every particle that is outside [s0, s1] after the chunk and was never
// recorded at a plane is brought onto the plane it left through (s1 first)
// and recorded there once for the whole run.
void VolumeRun::cross_s0_s1(double dt) {
  constexpr std::size_t large_find = 4096;  // records
  field_sum->read(V);
  Frame const& s0 = V.s0;
  Frame const& s1 = V.s1;
  for (std::size_t b = 0; b < beam.size(); ++b) {
    Bunch6dT& bunch = beam[b];
    if (bunch.size() == 0) continue;
    std::vector<signed char>& flags = plane_flags[b];
    ParticleT const* first = &bunch.get_particle(0);
    ZLV::for_each_particle(bunch, [&](ParticleT& p, std::size_t part) {
      const std::size_t i = std::size_t(&p - first);
      if (flags[i] != 0) return;
      if (!backward ? !(clock >= p.t0) : !(clock <= p.t1)) return;
      const StaticVector<3> r(p.X, p.Y, p.Z);
      signed char flag;
      if (local_z(s1, r) > 0)
        flag = +1;
      else if (local_z(s0, r) < 0)
        flag = -1;
      else
        return;
      flags[i] = flag;
      Frame const& plane = flag > 0 ? s1 : s0;
      double y[10];
      const double t_c = cross_exactly(p, plane, part, dt, y);
      (flag > 0 ? part_s1 : part_s0)[part].emplace_back(i, record_on_plane(p, y, t_c, plane));
    });
    const bool kicks = V.cfx_dt_mm != 0;  // a collective kick may follow
    for (std::size_t part = 0; part < threads; ++part) {
      for (auto const& entry : part_s0[part]) {
        if (kicks) {
          residence.leave_run(b, entry.first, entry.second.t, backward);
          pending[b].push_back({-1, at_s0[b].records.size(), entry.first});
        }
        at_s0[b].index.push_back(entry.first);
        at_s0[b].records.push_back(entry.second);
      }
      for (auto const& entry : part_s1[part]) {
        if (kicks) {
          residence.leave_run(b, entry.first, entry.second.t, backward);
          pending[b].push_back({+1, at_s1[b].records.size(), entry.first});
        }
        at_s1[b].index.push_back(entry.first);
        at_s1[b].records.push_back(entry.second);
      }
      // A large find is released at once rather than kept beside the
      // records it was copied into; small ones keep their room.
      for (auto* found : {&part_s0[part], &part_s1[part]})
        if (found->capacity() > large_find)
          std::vector<std::pair<std::size_t, Particle>>().swap(*found);
        else
          found->clear();
    }
  }
}

// Every screen, after the s0/s1 check: the same exact crossing onto its plane.
void VolumeRun::cross_screens(double dt) {
  if (screens->empty()) return;
  field_sum->read(V);
  screens->cross(beam, clock, [&](ParticleT const& p, Frame const& plane, std::size_t part) {
    double y[10];
    const double t_c = cross_exactly(p, plane, part, dt, y);
    return record_on_plane(p, y, t_c, plane);
  });
}

// Lost particles leave the bunches for the volume's list; the plane flags
// follow the records that stay (kept[k]: former index of record k).
void VolumeRun::remove_lost_particles() {
  for (std::size_t b = 0; b < beam.size(); ++b) {
    Bunch6dT& bunch = beam[b];
    // Whether any record is lost, looked for in parallel: most chunks lose none.
    std::vector<char> found(threads, 0);
    ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        if (!bunch.get_particle(i).is_valid()) {
          found[part] = 1;
          return;
        }
    });
    if (std::find(found.begin(), found.end(), 1) == found.end()) continue;
    std::vector<ParticleT> const& lost = bunch.remove_lost_particles(&kept);
    V.lost_particles.insert(V.lost_particles.end(), lost.begin(), lost.end());
    std::vector<signed char> const& old = plane_flags[b];
    std::vector<signed char> flags(bunch.size(), 0);
    for (std::size_t k = 0; k < flags.size() && k < kept.size(); ++k)
      if (kept[k] < old.size()) flags[k] = old[kept[k]];
    plane_flags[b] = std::move(flags);
    if (carry_steps) {
      std::vector<double> const& old_steps = carried_steps[b];
      std::vector<double> steps(bunch.size(), no_step);
      for (std::size_t k = 0; k < steps.size() && k < kept.size(); ++k)
        if (kept[k] < old_steps.size()) steps[k] = old_steps[kept[k]];
      carried_steps[b] = std::move(steps);
    }
    residence.reindex(b, kept, bunch.size());
    for (Pending& q : pending[b])  // kept is increasing: the new index of a kept record
      q.index = std::size_t(std::lower_bound(kept.begin(), kept.end(), q.index) - kept.begin());
    screens->reindex(b, bunch, kept);
  }
}

// ------------------------------------------------------------------ events

// Each particle takes the kick for its own share of the span
// (ZLV::volume::window_share): one emitted inside the interval before the
// kick gets it for the time since its emission only.  Over the whole span a
// freshly emitted electron, barely off the cathode, was pushed back behind
// it by the pull of the charge already emitted (and of its image), for a
// time in which it did not exist, and lost.
void VolumeRun::space_charge_kick(double dt, ZLV::volume::KickWindow const& window) {
  if (dt == 0) return;
  const std::shared_ptr<SpaceCharge> engine = ZLV::SC_engine;  // held for the whole kick
  if (!engine) {
    ZLV::warning() << "no space-charge engine is set ('SC_engine' is empty): the space-charge kick is skipped\n";
    return;
  }
  if (sc_force_scratch.size() != 1) sc_force_scratch.resize(1);
  MatrixNd& F = sc_force_scratch[0];
  for (Bunch6dT& bunch : beam) {
    engine->compute_force(F, bunch, exists);
    count_space_charge_losses(F, bunch);
    if (F.rows() == bunch.size() && F.columns() >= 3)  // else the kick refuses the matrix
      ZLV::parallel_for(bunch.size(), threads, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          ParticleT const& p = bunch.get_particle(i);
          if (!exists(p)) continue;
          const double w = ZLV::volume::window_share(window, backward, p.t0, p.t1);
          if (w == 1) continue;
          double* f = F[i];
          for (int j = 0; j < 3; ++j) f[j] *= w;  // a NaN stays NaN: the kick still loses its particle
        }
      });
    bunch.kick(F, dt, exists);
  }
}

// The kick loses a particle whose force row is not a number (one behind the
// engine's cathode mirror, for example): counted for the run's warning.
void VolumeRun::count_space_charge_losses(MatrixNd const& F, Bunch6dT const& bunch) {
  if (F.rows() != bunch.size() || F.columns() != 3) return;  // the kick refuses the matrix
  std::vector<std::size_t> part_count(threads, 0);
  ZLV::parallel_for(bunch.size(), threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::size_t n = 0;
    for (std::size_t i = begin; i < end; ++i) {
      double const* f = F[i];
      if (exists(bunch.get_particle(i)) && (std::isnan(f[0]) || std::isnan(f[1]) || std::isnan(f[2]))) ++n;
    }
    part_count[part] = n;
  });
  for (std::size_t n : part_count) space_charge_losses += n;
}

void VolumeRun::say_space_charge_losses() const {
  if (space_charge_losses == 0) return;
  ZLV::warning() << "Volume::track(): " << space_charge_losses
                 << " particle(s) lost in the space-charge kicks of the run: the space-charge engine gave them a force "
                    "that is not a number (as it does to a particle behind its cathode mirror)\n";
}

// The effects are told the time their kick stands for (the span of the
// schedule: half an interval at the two end kicks of a regular phase), as
// the elements tell them the length of theirs: a random kick's width grows
// with the time it stands for.
void VolumeRun::collective_kick(double dt, ZLV::volume::KickWindow const& window) {
  if (dt == 0) return;
  residence.begin_kick(window, backward);
  std::valarray<MatrixNd> forces;
  std::pair<std::vector<bool>, BeamT> result =
      V.accumulate_forces_from_collective_effects(forces, beam, dt, exists, &residence);
  for (std::size_t b = 0; b < beam.size(); ++b) {
    if (b < result.first.size() && result.first[b]) {
      beam[b].kick(forces[b], dt, exists);
      // The records put on a plane since the kick before take their share
      // of this one (weighed up to their crossing), as their particles do.
      MatrixNd const& F = forces[b];
      for (Pending const& q : pending[b]) {
        if (q.index >= F.rows() || q.index >= beam[b].size()) continue;
        Frame const& plane = q.plane > 0 ? V.s1 : V.s0;
        ParticleT const& p = beam[b].get_particle(q.index);
        const StaticVector<3> dP = plane.vector_to_local(StaticVector<3>(F[q.index][0], F[q.index][1], F[q.index][2]) *
                                                         (dt / ZLV::mm_per_m));
        const double sign_pz = plane.vector_to_local(StaticVector<3>(p.Px, p.Py, p.Pz))[2];
        kick_record((q.plane > 0 ? at_s1 : at_s0)[b].records[q.at], dP, sign_pz);
      }
    }
    if (b < pending.size()) pending[b].clear();
    if (b < result.second.size() && result.second[b].size() != 0) {
      const std::size_t former = beam[b].size();
      beam[b].append(result.second[b]);
      plane_flags[b].resize(beam[b].size(), 0);
      if (carry_steps) carried_steps[b].resize(beam[b].size(), no_step);
      residence.grow(b, beam[b].size());
      screens->new_particles(b, beam[b], former);
    }
  }
}

void VolumeRun::table_row() {
  std::string const& select = V.tt_select;
  if (select == "active")
    V.transport_table.append(beam, exists);
  else if (select == "all_in_volume")
    V.transport_table.append(beam, inside);
  else if (select == "active_in_volume")
    V.transport_table.append(beam, exists_in);
  else
    V.transport_table.append(beam);
}

void VolumeRun::progress_line(Phase const& ph) const {
  char const* what = ph.kind == EMISSION     ? "info: emission tracking in progress, t = "
                     : ph.kind == ABSORPTION ? "info: absorption tracking in progress, t = "
                     : backward              ? "info: backtracking in progress, t = "
                                             : "info: tracking in progress, t = ";
  const std::ios_base::fmtflags flags = std::cout.flags();
  const std::streamsize precision = std::cout.precision();
  std::cout << "\033[2K\r" << what << std::fixed << std::setprecision(1) << clock << " mm/c" << std::flush;
  std::cout.flags(flags);
  std::cout.precision(precision);
}

void VolumeRun::store_plane_results() {
  const double S_e = V.get_parent_lattice() ? V.get_S("entrance") : 0.0;
  const double L = V.get_length();
  // The records of each bunch by index, equal indices in recording order,
  // gathered in parallel; each bunch's records are released once stored.
  auto bunches_of = [&](std::vector<PlaneRecords>& planes, double S) {
    Beam out;
    out.reserve(planes.size());
    for (PlaneRecords& at : planes) {
      const std::size_t m = at.records.size();
      std::vector<std::size_t> order(m);
      for (std::size_t k = 0; k < m; ++k) order[k] = k;
      std::vector<std::size_t> const& index = at.index;
      if (!std::is_sorted(index.begin(), index.end()))
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) { return index[a] < index[c]; });
      Bunch6d bunch(m);
      bunch.set_S(S);
      Particle const* const from = at.records.data();
      ZLV::parallel_for(m, threads, [&](std::size_t, std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) bunch.get_particle(k) = from[order[k]];
      });
      at = PlaneRecords();
      out.push_back(std::move(bunch));
    }
    return out;
  };
  V.beam_at_s0 = bunches_of(at_s0, S_e);
  V.beam_at_s1 = bunches_of(at_s1, S_e + L);
  screens->store(beam.size(), S_e, L);
}

// --------------------------------------------------------------- the volume

BeamT Volume::track_beamt(BeamT beam, bool set_screen_t0) {
  RunGuard guard(tracking);
  ElementClaims claims("Volume::track()");  // the placed elements, for the run
  claims.take_placements(*this);
  ZLV::error(0);
  ZLV::warning(0);
  transport_table.clear();
  beam_at_s0.clear();
  beam_at_s1.clear();
  beam_at_screens.clear();
  beam_at_tt_screens.clear();
  lost_particles.clear();
  if (dt_mm == 0) {
    if (verbosity > 0) ZLV::error() << "dt_mm should be != 0. Tracking isn't performed.\n";
    return beam;
  }
  // 0 and the infinities of the time settings have their meanings; a NaN has
  // none (it would silently give a step of 1 mm/c or a run without end time).
  for (auto const& [name, value] : {std::pair<char const*, double>{"dt_mm", dt_mm},
                                    {"t_max_mm", t_max_mm},
                                    {"t_min_mm", t_min_mm},
                                    {"tt_dt_mm", tt_dt_mm},
                                    {"sc_dt_mm", sc_dt_mm},
                                    {"cfx_dt_mm", cfx_dt_mm},
                                    {"wp_dt_mm", wp_dt_mm}})
    if (std::isnan(value))
      ZLV::fail(std::string("Volume: the tracking option ") + name + " is NaN; give a time in mm/c");
  if (beam.empty()) return beam;
  if (idle_notice_depth == 0) ZLV::volume::warn_if_effects_idle_in(*this);
  VolumeRun(*this, beam, set_screen_t0).run();
  return beam;
}


namespace {

// Origin at the particle, z axis along its momentum (the identity for a
// particle moving along +z).
Frame frame_of(ParticleT const& p) {
  const double P = p.get_Pc();
  const double theta = P > 0 ? std::acos(p.Pz / P) : 0.0, phi = std::atan2(p.Py, p.Px);
  return Frame(StaticVector<3>(p.X, p.Y, p.Z),
               rotation_between_directions(StaticVector<2>(0.0, 0.0), StaticVector<2>(theta, phi)));
}

Frame nan_frame() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return Frame(StaticVector<3>(nan, nan, nan));
}

// The one-particle bunch that stands for a bunch: its average particle,
// weighted to carry the bunch's charge, at the bunch's time.
Bunch6dT reference_bunch(Bunch6dT const& bunch) {
  Bunch6dT ref(1);
  ParticleT& p = ref.get_particle(0);
  p = bunch.get_average_particle();
  p.N = p.Q != 0 ? bunch.get_total_charge() / p.Q : 0.0;
  ref.t = bunch.t;
  return ref;
}

class SavedRecord {
 public:
  explicit SavedRecord(TrackingOptions& o) : options(o), saved(o) {}
  SavedRecord(SavedRecord const&) = delete;
  SavedRecord& operator=(SavedRecord const&) = delete;
  ~SavedRecord() { options = saved; }

 private:
  TrackingOptions& options;
  TrackingOptions saved;
};

}  // namespace

Frame Volume::get_frame_from_tracking(Bunch6dT const& bunch, double dt_mm_) {
  if (bunch.get_ngood() == 0) return nan_frame();
  if (dt_mm_ == 0) return frame_of(bunch.get_average_particle());
  const Bunch6dT ref = reference_bunch(bunch);
  Bunch6dT out;
  {
    SavedRecord saved(*this);
    tt_dt_mm = 0;
    wp_dt_mm = 0;
    if (dt_mm_ > 0) {
      t_max_mm = bunch.t + dt_mm_;
      out = track(ref);
    } else {
      t_min_mm = bunch.t + dt_mm_;
      out = btrack(ref);
    }
  }
  if (out.size() == 0 || !out.get_particle(0).is_valid()) return nan_frame();
  return frame_of(out.get_particle(0));
}

void Volume::set_s0(Bunch6dT const& bunch, double dt_mm_) {
  const Frame f = get_frame_from_tracking(bunch, dt_mm_);
  if (std::isnan(f.get_origin()[0]))
    ZLV::fail("Volume::set_s0(): the bunch has no alive particle to take the plane from");
  s0 = f;
}

void Volume::set_s1(Bunch6dT const& bunch, double dt_mm_) {
  const Frame f = get_frame_from_tracking(bunch, dt_mm_);
  if (std::isnan(f.get_origin()[0]))
    ZLV::fail("Volume::set_s1(): the bunch has no alive particle to take the plane from");
  s1 = f;
}
