#include "volume/volume_kick_schedule.hpp"

#include <algorithm>

namespace ZLV {
namespace volume {

double window_share(KickWindow const& w, bool backward, double t0_mm, double t1_mm) {
  // In the direction of tracking, u = t forward and -t backward.
  const double sign = backward ? -1.0 : 1.0;
  const double u_previous = sign * w.t_previous, u = sign * w.t, u_next = sign * w.t_next;
  const double lo = sign * (w.t - w.back), hi = sign * (w.t + w.on);
  if (!(hi > lo)) return 1;  // a kick over nothing (or less): nothing to share
  const double u_in = backward ? -t1_mm : t0_mm, u_out = backward ? -t0_mm : t1_mm;
  const bool closing = w.on == 0;
  const double from = u_in > u_previous ? std::min(u_in, u) : lo;
  const double to = !closing && u_out < u_next ? std::max(u_out, u) : hi;
  if (from == lo && to == hi) return 1;
  return std::max(0.0, (to - from) / (hi - lo));
}

KickSchedule::KickSchedule(std::uint64_t n_, std::uint64_t k_, std::uint64_t n_total_, double dt_mm,
                           double t_start_mm, double t_end_mm)
    : n(n_), k(k_ != 0 ? k_ : 1), n_total(n_total_), dt(dt_mm), t_end(t_end_mm), t_last(t_start_mm) {
  // The spans of a run whose end lies on the step grid are whole numbers of
  // steps times dt, the same bits as the steps in between.
  end_on_grid = n_total != 0 && double(n_total) * dt == t_end - t_start_mm;
}

std::uint64_t KickSchedule::next_step(std::uint64_t s) const {
  const std::uint64_t multiple = (s / n + 1) * n;
  return (multiple + k - 1) / k * k;
}

double KickSchedule::half_on(std::uint64_t s, double t_mm) {
  reach = next_step(s);
  on_to_end = n_total != 0 && reach >= n_total;
  if (!on_to_end) return double(reach - s) * dt * 0.5;
  return end_on_grid ? double(n_total - s) * dt * 0.5 : (t_end - t_mm) * 0.5;
}

double KickSchedule::next_time(std::uint64_t s, double t_mm) const {
  return on_to_end ? t_end : t_mm + double(reach - s) * dt;
}

double KickSchedule::opening() {
  s_last = 0;
  on = half_on(0, t_last);
  last_window = {t_last, t_last, next_time(0, t_last), 0.0, on};
  return on;
}

double KickSchedule::kick(std::uint64_t s, double t_mm) {
  const double back = on;
  const double t_previous = t_last;
  on = half_on(s, t_mm);
  s_last = s;
  t_last = t_mm;
  last_window = {t_previous, t_mm, next_time(s, t_mm), back, on};
  return back + on;
}

double KickSchedule::closing(std::uint64_t s, double t_mm) {
  const double back = on_to_end || s == reach ? on : (t_mm - t_last) - on;
  last_window = {t_last, t_mm, t_mm, back, 0.0};
  return back;
}

}  // namespace volume
}  // namespace ZLV
