#include "volume/volume_effect_residence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ZLV {
namespace volume {

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
}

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

std::pair<double, double> EffectResidence::slab_passage(ParticleT const& local, double L_mm) const {
  const double v = sign * local.Pz / local.get_total_energy();  // mm per mm/c
  if (v > 0) return {u - local.Z / v, u + (L_mm - local.Z) / v};
  if (v < 0) return {u + (L_mm - local.Z) / v, u - local.Z / v};
  return {-inf, inf};
}

double EffectResidence::weight(std::size_t c, std::size_t b, std::size_t i, std::pair<double, double> passage,
                               double t0, double t1) {
  Mark& m = marks[c][b][i];
  const bool continued = m.kick != 0 && std::uint32_t(m.kick + 1) == kick;
  const Mark before = m;
  if (!(hi > lo)) {  // a closing kick over nothing (or less): no face to weigh
    m.until = hi;
    m.kick = kick;
    m.whole = true;
    return 1;
  }
  const double u_in = std::max(passage.first, sign > 0 ? t0 : -t1);
  const double u_out = std::min(passage.second, sign > 0 ? t1 : -t0);

  double from;
  bool from_start;
  if (continued) {
    from_start = before.whole;
    from = before.whole ? lo : before.until;
  } else {
    from = std::min(std::max(u_in, u_previous), u);
    from_start = from == lo;
  }
  double to;
  bool to_end;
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

void EffectResidence::keep_force(std::size_t c, std::size_t b, std::size_t i, double const f[3]) {
  Mark& m = marks[c][b][i];
  m.force[0] = f[0];
  m.force[1] = f[1];
  m.force[2] = f[2];
}

bool EffectResidence::owed(std::size_t c, std::size_t b, std::size_t i) const {
  if (c >= marks.size() || b >= marks[c].size() || i >= marks[c][b].size()) return false;
  Mark const& m = marks[c][b][i];
  return m.kick != 0 && std::uint32_t(m.kick + 1) == kick && m.whole && hi > lo;
}

double EffectResidence::settle(std::size_t c, std::size_t b, std::size_t i, double u_exit, double t0, double t1,
                               double f[3]) {
  Mark& m = marks[c][b][i];
  const double from = m.until;
  const double to = std::min({u_exit, u, sign > 0 ? t1 : -t0});
  m.until = std::max(from, to);
  m.kick = kick;
  m.whole = false;
  for (int k = 0; k < 3; ++k) f[k] = m.force[k];
  return std::max(0.0, (to - from) / (hi - lo));
}

void EffectResidence::prepare(std::size_t c, std::size_t b, std::size_t records) {
  if (marks.size() <= c) marks.resize(c + 1);
  if (marks[c].size() <= b) marks[c].resize(b + 1);
  if (marks[c][b].size() < records) marks[c][b].resize(records);
}

void EffectResidence::reindex(std::size_t b, std::vector<std::size_t> const& kept, std::size_t records) {
  for (auto& carrier : marks) {
    if (carrier.size() <= b || carrier[b].empty()) continue;
    std::vector<Mark> const& old = carrier[b];
    std::vector<Mark> now(records);
    for (std::size_t k = 0; k < records && k < kept.size(); ++k)
      if (kept[k] < old.size()) now[k] = old[kept[k]];
    carrier[b] = std::move(now);
  }
}

void EffectResidence::grow(std::size_t b, std::size_t records) {
  for (auto& carrier : marks)
    if (carrier.size() > b && !carrier[b].empty() && carrier[b].size() < records) carrier[b].resize(records);
}

}  // namespace volume
}  // namespace ZLV
