#ifndef ZELVO_VOLUME_VOLUME_EFFECT_RESIDENCE_HPP
#define ZELVO_VOLUME_VOLUME_EFFECT_RESIDENCE_HPP

// The share of a collective-effect kick that a particle spent inside the
// element carrying the effects.
//
// A kick at time t stands for the span [t - back, t + on] of the schedule
// (volume_kick_schedule.hpp), and the effects of an element act on the
// particles inside it at t.  A particle that enters or leaves the element
// inside that span spends only part of it there: taking the whole span
// counts up to half an interval too much or too little at each face, and a
// particle entering on s0 at the opening kick, which leaves just after a
// later kick, got half an interval more than its passage (1 + 1/(2n) of the
// synchrotron-radiation loss of n kicks through a bend).  Each particle's
// kick is therefore weighed by the part of the span it spends inside: from
// where the kick before left off when that kick acted on it (else from its
// entry, at the earliest the kick before), to its exit when it leaves before
// the next kick (else to the span's end), within its own emission window.
// Entry and exit are taken on the straight line of its local position and
// velocity: through the slab 0 <= z' <= L of an element bounded by its
// length, through the edge of the field of one whose field is not
// (Boundless: the faces of a bend; a field that nowhere vanishes has no
// edge).  A particle well inside the element gets the span itself, bit for
// bit.
// The straight line misses the bend of a particle's path: a particle that
// leaves just before the next kick may be taken as staying through it, and
// then that kick, which finds it outside, gives it nothing (1 - 1/(2n) of
// the loss through a bend whose exit a kick falls on).  Each kick therefore
// keeps the force it gave; a particle taken as staying that the next kick
// finds outside gets the kept force for the part of that kick's span up to
// where it left (on the straight line back from where it is then).
// A particle that crossed an element entirely between two kicks (a short
// element, or a long interval) is found by the kick after it on the same
// straight line back; the effects act on it there, at the middle of its
// passage, for the time the passage took.  A particle that left the run on
// s0 or s1 (recorded there) before a kick is weighed by that kick up to its
// crossing only, and its record takes that share of the kick.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "beam/particle_t.hpp"
#include "volume/volume_kick_schedule.hpp"

namespace ZLV {
namespace volume {

class EffectResidence {
 public:
  // A new kick of the run, with its window (mm/c).
  void begin_kick(KickWindow const& w, bool backward);

  // The times, in the direction of tracking (u = t forward, -t backward),
  // at which the straight line through the local state of a particle (its
  // copy in the carrier's frame at the kick) enters and leaves the slab
  // 0 <= z' <= L_mm; -inf and +inf when it does not.
  std::pair<double, double> slab_passage(ParticleT const& local, double L_mm) const;
  // The same for the region where in(x, y, z, t) holds (local mm, mm/c),
  // which holds at the kick: its edge between the kick before and this one,
  // and between this one and the next, found by bisection where the line
  // lies outside at the neighbouring kick.
  template <class In>
  std::pair<double, double> region_passage(ParticleT const& local, In&& in) const;

  // The factor of the force on record i of bunch b inside carrier c (a
  // placement index), from its passage (u_in, u_out) and its own emission
  // and absorption times.  Parts may call it at once for different records.
  double weight(std::size_t c, std::size_t b, std::size_t i, std::pair<double, double> passage, double t0, double t1);
  // Room for the records of a carrier before a kick (called on one thread).
  void prepare(std::size_t c, std::size_t b, std::size_t records);
  // The records of bunch b after lost particles were removed (kept[k]: the
  // former index of record k) or particles appended.
  void reindex(std::size_t b, std::vector<std::size_t> const& kept, std::size_t records);
  void grow(std::size_t b, std::size_t records);

  // Keeps the force (volume axes, before weighing) this kick gave record i.
  void keep_force(std::size_t c, std::size_t b, std::size_t i, double const f[3]);
  // Whether the kick before took record i as staying inside up to this
  // kick's span, and this kick has not weighed it: part of the span is owed.
  bool owed(std::size_t c, std::size_t b, std::size_t i) const;
  // The owed part, for a record that left at u_exit (direction of tracking),
  // within its own window: the factor of the kept force, written to f.
  double settle(std::size_t c, std::size_t b, std::size_t i, double u_exit, double t0, double t1, double f[3]);
  // Where a record found outside at this kick left: on the straight line
  // through its local state, the edge of the region where in(x, y, z, t)
  // holds between the span's start and the kick, or the span's start when
  // the line is outside there too.
  template <class In>
  double left_at(ParticleT const& local, In&& in) const;

  // Crossings made between two kicks.  The passage through the region where
  // in(x, y, z, t) holds (local mm, mm/c) of a record outside it at this
  // kick, made after the kick before (on the straight line through its local
  // state back from this kick; the caller knows the kick before did not act
  // on it), looked for on the part of that line inside `slab` (its passage
  // through the slab of the carrier's length); NaN when there was none.
  // Whether the
  // kick before acted on the record inside carrier c (then it was no
  // crossing of this interval).  The local state at time u on that line.
  template <class In>
  std::pair<double, double> crossing(ParticleT const& local, In&& in, std::pair<double, double> slab) const;
  bool acted_before(std::size_t c, std::size_t b, std::size_t i) const;
  ParticleT moved_to(ParticleT const& local, double u_) const;
  // The factor of the force on a record that crossed carrier c over
  // `passage` (found by crossing) between the kick before and this one.
  double weight_crossed(std::size_t c, std::size_t b, std::size_t i, std::pair<double, double> passage, double t0,
                        double t1);
  // The crossings found for the carrier being processed, per bunch and
  // record (NaN: none); cleared by note_crossings before each carrier.
  void note_crossings(std::size_t b, std::size_t records);
  std::pair<double, double>& crossing_of(std::size_t b, std::size_t i) { return crossings[b][i]; }

  // Record i of bunch b left the run on a plane at t (mm/c).
  void leave_run(std::size_t b, std::size_t i, double t_mm, bool backward);

 private:
  struct Mark {  // 40 bytes a record
    double until = 0;        // the time (in the direction of tracking) up to which the kick stood for
    std::uint32_t kick = 0;  // the kick that last acted on the particle here (0: none; counted modulo 2^32)
    bool whole = false;      // ... up to that kick's own end
    double force[3] = {0, 0, 0};  // the force that kick gave, volume axes, before weighing
  };
  // The edge of the region between u_a (inside) and u_b (outside) on the line.
  template <class In>
  double edge(ParticleT const& local, In& in, double u_a, double u_b) const;

  // The end of a record's own window in the direction of tracking: its
  // absorption (emission backward) time, or its crossing of a plane.
  double window_end(std::size_t b, std::size_t i, double t0, double t1) const;

  std::vector<std::vector<std::vector<Mark>>> marks;  // [carrier][bunch][record]
  std::vector<std::vector<double>> run_end;           // [bunch][record]: u where it left the run (+inf)
  std::vector<std::vector<std::pair<double, double>>> crossings;  // [bunch][record], the carrier in hand
  std::uint32_t kick = 0;
  // This kick in the direction of tracking.
  double sign = 1, u_previous = 0, u = 0, u_next = 0, lo = 0, hi = 0;
  bool closing = false;
};

template <class In>
double EffectResidence::edge(ParticleT const& local, In& in, double u_a, double u_b) const {
  const double W = local.get_total_energy();
  auto inside_at = [&](double u_) {
    const double dt = sign * (u_ - u);  // mm/c of real time from the kick
    return in(local.X + local.Px / W * dt, local.Y + local.Py / W * dt, local.Z + local.Pz / W * dt, sign * u_);
  };
  for (int i = 0; i < 60 && std::fabs(u_b - u_a) > 1e-12 * (std::fabs(u_a) + std::fabs(u_b)); ++i) {
    const double m = 0.5 * (u_a + u_b);
    (inside_at(m) ? u_a : u_b) = m;
  }
  return 0.5 * (u_a + u_b);
}

template <class In>
std::pair<double, double> EffectResidence::region_passage(ParticleT const& local, In&& in) const {
  const double W = local.get_total_energy();
  auto inside_at = [&](double u_) {
    const double dt = sign * (u_ - u);
    return in(local.X + local.Px / W * dt, local.Y + local.Py / W * dt, local.Z + local.Pz / W * dt, sign * u_);
  };
  std::pair<double, double> passage(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
  if (u_previous < u && !inside_at(u_previous)) passage.first = edge(local, in, u, u_previous);
  if (u_next > u && !inside_at(u_next)) passage.second = edge(local, in, u, u_next);
  return passage;
}

template <class In>
double EffectResidence::left_at(ParticleT const& local, In&& in) const {
  if (!(lo < u)) return lo;
  const double W = local.get_total_energy();
  const double dt = sign * (lo - u);
  if (!in(local.X + local.Px / W * dt, local.Y + local.Py / W * dt, local.Z + local.Pz / W * dt, sign * lo)) return lo;
  return edge(local, in, lo, u);
}

template <class In>
std::pair<double, double> EffectResidence::crossing(ParticleT const& local, In&& in,
                                                   std::pair<double, double> slab) const {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!(u_previous < u)) return {nan, nan};
  const double W = local.get_total_energy();
  auto inside_at = [&](double u_) {
    const double dt = sign * (u_ - u);
    return in(local.X + local.Px / W * dt, local.Y + local.Py / W * dt, local.Z + local.Pz / W * dt, sign * u_);
  };
  // A point of the interval inside the region, on the line's part in the
  // slab (no passage there, no crossing of the element): its middle, else
  // a few points spread over it.
  const double a = std::max(slab.first, u_previous), b = std::min(slab.second, u);
  if (!(a < b)) return {nan, nan};
  double seed = nan;
  constexpr int probes = 8;
  for (int k = 0; std::isnan(seed) && k < probes; ++k) {
    const double v = k == 0 ? 0.5 * (a + b) : a + (b - a) * k / probes;
    if (inside_at(v)) seed = v;
  }
  if (std::isnan(seed)) return {nan, nan};
  // The kick before found the particle outside: a line that was inside by
  // then (a bent path straightened) began the passage at that kick.
  return {inside_at(u_previous) ? u_previous : edge(local, in, seed, u_previous), edge(local, in, seed, u)};
}

}  // namespace volume
}  // namespace ZLV

#endif
