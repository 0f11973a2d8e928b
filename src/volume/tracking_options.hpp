#ifndef ZELVO_VOLUME_TRACKING_OPTIONS_HPP
#define ZELVO_VOLUME_TRACKING_OPTIONS_HPP

// Every setting of one time-domain tracking run of a Volume: the integration
// algorithm and its tolerances, the time step and the end times, the event
// intervals (transport-table rows, space-charge kicks, collective-effect
// kicks, particle snapshots), the emission phase, the particles the table
// rows describe and the snapshot files.  A plain value: the fields are public,
// copied in declaration order, and nothing is checked when they are written;
// the run reads them (volume/volume.hpp).  A Volume is a TrackingOptions, and
// the option-taking tracking calls put a given record in place for one call.
//
// Times are in mm/c.  The sign of dt_mm is the direction of the run
// (negative: backward); 0 refuses to track.  The fixed-step integrators
// ("leapfrog", "yoshida4", "analytic") take |dt_mm| (or a shorter event
// interval, or the volume length) as their step; for the adaptive GSL
// drivers it is only the first step, and their accuracy follows
// odeint_epsabs and odeint_epsrel.  +inf lets the run choose its step from
// the volume length, the event intervals and, for the fixed-step
// integrators, the shortest placed element; the adaptive integrators then
// carry each particle's own step from chunk to chunk.  An interval of 0
// disables its event.
//
// "leapfrog" is kick-drift-kick whose kicks are Boris's push (half the
// electric kick, the exact rotation about B, the other half): |P| exact in
// a pure magnetic field, second order in the step.
// "analytic" pushes each step through the field met at its start taken as
// uniform (step_in_uniform_EB): in that frozen field exactly for a pure
// magnetic field; for a pure electric field by a second-order Taylor step,
// the momentum exact and the position to second order in the step; where
// both fields act, to first order in the step.  Freezing the field makes
// the method first order overall wherever the field varies along the path
// or in time; it is exact only in uniform static fields.
//
// odeint_algorithm: "analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck",
// "rk8pd", "msadams" or "yoshida4"; another name is refused when a run
// starts (ZLV::ValueError, before anything is tracked).
// A particle emitted or absorbed within the span of a space-charge kick
// takes the kick for its own time in that span only (window_share in
// volume_kick_schedule.hpp).
// tt_select: "all" (alive particles), "active" (alive, emitted and not yet
// absorbed at the row's time), "all_in_volume" (alive and between s0 and
// s1), "active_in_volume" (both); any other value counts as "all".

#include <cstddef>
#include <limits>
#include <string>

class TrackingOptions {
 public:
  std::string odeint_algorithm = "rk2";
  double odeint_epsabs = 1e-3;          // absolute tolerance of the adaptive integrators
  double odeint_epsrel = 0.0;           // relative tolerance of the adaptive integrators
  bool backtrack_at_entrance = false;   // drift the active particles back so that the farthest lies on s0
  int verbosity = 0;                    // > 0: messages and progress line of the run
  double dt_mm = std::numeric_limits<double>::infinity();       // time step, mm/c (signed)
  double t_max_mm = std::numeric_limits<double>::infinity();    // end of a forward run, mm/c
  double t_min_mm = -std::numeric_limits<double>::infinity();   // end of a backward run, mm/c
  double tt_dt_mm = 0.0;                // interval of transport-table rows, mm/c
  std::string tt_select = "all";
  double sc_dt_mm = 0.0;                // interval of space-charge kicks, mm/c
  double cfx_dt_mm = 0.0;               // interval of collective-effect kicks, mm/c
  std::size_t emission_nsteps = 10;     // steps over the spread of emission times
  double emission_range = 10.0;         // length of the emission phase / spread of emission times
  double wp_dt_mm = 0.0;                // interval of particle snapshot files, mm/c
  std::string wp_basename = "watch_beam";
  bool wp_gzip = false;                 // compress the snapshot files with gzip -9

  TrackingOptions() = default;
  TrackingOptions(TrackingOptions const&) = default;
  TrackingOptions& operator=(TrackingOptions const&) = default;
  ~TrackingOptions() = default;
};

#endif
