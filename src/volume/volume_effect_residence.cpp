/*
 * Turns the passage of a record through a carrier into a factor on its kick. begin_kick fixes the
 * span [lo, hi]; weight, weight_crossed and settle divide the time inside by its length. The marks
 * carry state from one kick to the next: each of these three writes how far it counted, and the
 * next kick resumes there. Marks and crossings must be sized before records are weighed in
 * parallel, and reindex or grow must follow changes of a bunch.
 */
#include "volume/volume_effect_residence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ZLV {
namespace volume {

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
}

// Multiplying by sign makes u increase along tracking, so one set of comparisons serves both
// directions. Backward, hi > lo needs back + on to be negative.
void EffectResidence::begin_kick(KickWindow const& w, bool backward) {
  if (++kick == 0) kick = 1;  // 0 marks "no kick"
  sign = backward ? -1.0 : 1.0;
  u_previous = sign * w.t_previous;
  u = sign * w.t;
  u_next = sign * w.t_next;
  lo = sign * (w.t - w.back);
  hi = sign * (w.t + w.on);
  closing = w.on == 0;
}

// With u = 100, Z = 2, L_mm = 10 and v = 0.5 the passage is (96, 116). A negative v swaps the
// faces.
std::pair<double, double> EffectResidence::slab_passage(ParticleT const& local, double L_mm) const {
  const double v = sign * local.Pz / local.get_total_energy();  // mm per mm/c
  if (v > 0) return {u - local.Z / v, u + (L_mm - local.Z) / v};
  if (v < 0) return {u + (L_mm - local.Z) / v, u - local.Z / v};
  return {-inf, inf};
}

// For a span of 90 to 110 with the kick at 100, a fresh record entering at 95 and staying gets
// 15/20 = 0.75. Entering at 85, after the previous kick, it gets 25/20 = 1.25, so the factor may
// exceed 1.
double EffectResidence::weight(std::size_t c, std::size_t b, std::size_t i, std::pair<double, double> passage,
                               double t0, double t1) {
  Mark& m = marks[c][b][i];
  const bool continued = m.kick != 0 && std::uint32_t(m.kick + 1) == kick;
  const Mark before = m;
  // Marking the empty span whole lets the next kick start from its own lo.
  if (!(hi > lo)) {  // a closing kick over nothing (or less): no face to weigh
    m.until = hi;
    m.kick = kick;
    m.whole = true;
    return 1;
  }
  const double u_in = std::max(passage.first, sign > 0 ? t0 : -t1);
  const double u_out = std::min(passage.second, window_end(b, i, t0, t1));

  double from;
  bool from_start;
  if (continued) {
    from_start = before.whole;
    from = before.whole ? lo : before.until;
  } else {
    // The record was found inside at u, so its entry is not put later than that.
    from = std::min(std::max(u_in, u_previous), u);
    from_start = from == lo;
  }
  double to;
  bool to_end;
  // An exit at or after the next kick counts as staying; the next kick then continues or settles
  // it.
  if (closing || !(u_out < u_next)) {
    to = hi;
    to_end = true;
  } else {
    to = std::max(u_out, u);
    to_end = false;
  }
  m.until = to;
  m.kick = kick;
  m.whole = to_end;
  if (from_start && to_end) return 1;
  return std::max(0.0, (to - from) / (hi - lo));
}

// Stored unweighted because settle scales it by a different share.
void EffectResidence::keep_force(std::size_t c, std::size_t b, std::size_t i, double const f[3]) {
  Mark& m = marks[c][b][i];
  m.force[0] = f[0];
  m.force[1] = f[1];
  m.force[2] = f[2];
}

// False once weight or settle has stamped this kick, so a share is paid once. The test hi > lo
// also protects the division in settle.
bool EffectResidence::owed(std::size_t c, std::size_t b, std::size_t i) const {
  if (c >= marks.size() || b >= marks[c].size() || i >= marks[c][b].size()) return false;
  Mark const& m = marks[c][b][i];
  return m.kick != 0 && std::uint32_t(m.kick + 1) == kick && m.whole && hi > lo;
}

// Call only when owed is true. If the last kick reached 90 and the record left at 96, a span of 20
// gives 0.3.
double EffectResidence::settle(std::size_t c, std::size_t b, std::size_t i, double u_exit, double t0, double t1,
                               double f[3]) {
  Mark& m = marks[c][b][i];
  const double from = m.until;
  const double to = std::min({u_exit, u, window_end(b, i, t0, t1)});
  m.until = std::max(from, to);
  m.kick = kick;
  // Nothing more is owed at the next kick.
  m.whole = false;
  for (int k = 0; k < 3; ++k) f[k] = m.force[k];
  return std::max(0.0, (to - from) / (hi - lo));
}

double EffectResidence::window_end(std::size_t b, std::size_t i, double t0, double t1) const {
  const double own = sign > 0 ? t1 : -t0;
  return b < run_end.size() && i < run_end[b].size() ? std::min(own, run_end[b][i]) : own;
}

// Unlike owed, this ignores whole: a passage already weighed up to its exit must not be counted
// again as a crossing.
bool EffectResidence::acted_before(std::size_t c, std::size_t b, std::size_t i) const {
  if (c >= marks.size() || b >= marks[c].size() || i >= marks[c][b].size()) return false;
  Mark const& m = marks[c][b][i];
  return m.kick != 0 && std::uint32_t(m.kick + 1) == kick;
}

ParticleT EffectResidence::moved_to(ParticleT const& local, double u_) const {
  ParticleT q = local;
  const double W = local.get_total_energy(), dt = sign * (u_ - u);
  q.X += local.Px / W * dt;
  q.Y += local.Py / W * dt;
  q.Z += local.Pz / W * dt;
  return q;
}

// The passage is not cut at lo; the span only sets the scale, so a passage of 4 over a span of 20
// gives 0.2.
double EffectResidence::weight_crossed(std::size_t c, std::size_t b, std::size_t i, std::pair<double, double> passage,
                                       double t0, double t1) {
  Mark& m = marks[c][b][i];
  const double from = std::max(passage.first, sign > 0 ? t0 : -t1);
  const double to = std::min(passage.second, window_end(b, i, t0, t1));
  m.until = std::max(from, to);
  m.kick = kick;
  m.whole = false;
  return hi > lo ? std::max(0.0, (to - from) / (hi - lo)) : 0.0;
}

// Overwrites old entries too, so a crossing of one carrier does not reach the next.
void EffectResidence::note_crossings(std::size_t b, std::size_t records) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (crossings.size() <= b) crossings.resize(b + 1);
  crossings[b].assign(records, {nan, nan});
}

// Stored along tracking, so the minimum in window_end picks whichever end comes first.
void EffectResidence::leave_run(std::size_t b, std::size_t i, double t_mm, bool backward) {
  if (run_end.size() <= b) run_end.resize(b + 1);
  if (run_end[b].size() <= i) run_end[b].resize(i + 1, inf);
  run_end[b][i] = backward ? -t_mm : t_mm;
}

// Only grows, since weight still needs the marks of the kick before.
void EffectResidence::prepare(std::size_t c, std::size_t b, std::size_t records) {
  if (marks.size() <= c) marks.resize(c + 1);
  if (marks[c].size() <= b) marks[c].resize(b + 1);
  if (marks[c][b].size() < records) marks[c][b].resize(records);
}

// With kept = {0, 2}, new record 1 takes over the mark of old record 2; records beyond kept start
// without history.
void EffectResidence::reindex(std::size_t b, std::vector<std::size_t> const& kept, std::size_t records) {
  for (auto& carrier : marks) {
    if (carrier.size() <= b || carrier[b].empty()) continue;
    std::vector<Mark> const& old = carrier[b];
    std::vector<Mark> now(records);
    for (std::size_t k = 0; k < records && k < kept.size(); ++k)
      if (kept[k] < old.size()) now[k] = old[kept[k]];
    carrier[b] = std::move(now);
  }
  if (b < run_end.size() && !run_end[b].empty()) {
    std::vector<double> now(records, inf);
    for (std::size_t k = 0; k < records && k < kept.size(); ++k)
      if (kept[k] < run_end[b].size()) now[k] = run_end[b][kept[k]];
    run_end[b] = std::move(now);
  }
}

// Empty lists stay empty here; prepare and leave_run size them when needed.
void EffectResidence::grow(std::size_t b, std::size_t records) {
  for (auto& carrier : marks)
    if (carrier.size() > b && !carrier[b].empty() && carrier[b].size() < records) carrier[b].resize(records);
  if (b < run_end.size() && !run_end[b].empty() && run_end[b].size() < records) run_end[b].resize(records, inf);
}

}  // namespace volume
}  // namespace ZLV
