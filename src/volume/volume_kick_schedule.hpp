#ifndef ZELVO_VOLUME_VOLUME_KICK_SCHEDULE_HPP
#define ZELVO_VOLUME_VOLUME_KICK_SCHEDULE_HPP

// The kicks of one kind (space charge, collective effects) over one phase of
// a volume run, as the trapezoidal rule over the times at which they are
// given: each kick stands for half the time back to the kick before it and
// half the time on to the next one; the opening kick stands only for the
// half on, the closing kick only for the half back.  The kicks of a phase
// thus stand for exactly the time it integrates, also when its end falls
// inside an interval (a kick-drift-kick leapfrog whose last step is short).
//
// Steps are counted in the phase's time step dt.  Kicks are given at the
// ends of chunks of k steps: at the first chunk end at or past each multiple
// of n steps, and at the phase's last chunk.  With an end time the phase
// ends at step n_total at the latest, at the end time itself (its last step
// may be short); without one it ends at a chunk end the schedule cannot
// foresee, and its closing kick takes what the kick before it did not
// cover (less than nothing when that kick reached beyond the end).  Spans
// are signed like dt (mm/c).

#include <cstdint>

namespace ZLV {
namespace volume {

// The times around one kick (mm/c): the kick before it (its own time at the
// opening), its own, the next one foreseen (its own at the closing), and the
// halves of its span back and on (the span is back + on).
struct KickWindow {
  double t_previous = 0, t = 0, t_next = 0;
  double back = 0, on = 0;
};

// The share of a kick (its factor: 1 for a particle that exists over the
// whole span) that stands for a particle's own time in the world, emitted
// at t0 and absorbed at t1 (mm/c), as EffectResidence::weight takes it for
// the residence in an element: from its emission when it was emitted after
// the kick before (which did not act on it; at the latest from this kick's
// time), else from where the kick before left off, the start of the span;
// to its absorption when it is absorbed before the next kick (at the
// earliest this kick's time), else to the span's end.  A particle emitted
// just before a kick thus gets the kick for the time after its emission
// only, not for the half interval before it that it did not exist in.
// backward: the run goes back in time (the roles of t0 and t1 change).
double window_share(KickWindow const& w, bool backward, double t0_mm, double t1_mm);

class KickSchedule {
 public:
  KickSchedule() = default;
  // n steps between kicks (0: no kicks), chunks of k >= 1 steps, n_total
  // steps to the phase's end time t_end_mm (0: no end time), dt_mm the
  // signed step and t_start_mm the clock at the phase's start.
  KickSchedule(std::uint64_t n, std::uint64_t k, std::uint64_t n_total, double dt_mm, double t_start_mm,
               double t_end_mm);

  bool active() const { return n != 0; }
  // The span of the opening kick.
  double opening();
  // Whether a kick is due after the chunk that ended at step s, when it is
  // not the phase's last.
  bool due(std::uint64_t s) const { return n != 0 && s / n != (s - k) / n; }
  // The span of the kick due after the chunk that ended at step s and time t.
  double kick(std::uint64_t s, double t_mm);
  // The span of the closing kick after the last chunk, which ended at step s
  // and time t.
  double closing(std::uint64_t s, double t_mm);
  // The window of the kick whose span was asked last.
  KickWindow const& window() const { return last_window; }

 private:
  // The step of the next kick after a kick at step s: the chunk end at or
  // past the next multiple of n.
  std::uint64_t next_step(std::uint64_t s) const;
  // The half of the time on from a kick at step s, time t, to the next one.
  double half_on(std::uint64_t s, double t_mm);
  // The time of the next kick foreseen after one at step s, time t.
  double next_time(std::uint64_t s, double t_mm) const;

  std::uint64_t n = 0, k = 1, n_total = 0;
  double dt = 0, t_end = 0;
  bool end_on_grid = false;  // the end time is a whole number of steps from the start
  // The last kick given: its step, time, and the half of the time on that it
  // stands for, reaching to step `reach` (or to the end time).
  std::uint64_t s_last = 0, reach = 0;
  double t_last = 0, on = 0;
  bool on_to_end = false;
  KickWindow last_window;
};

}  // namespace volume
}  // namespace ZLV

#endif
