#include "numerics/fftw_planner.hpp"

namespace ZLV {

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

FFTWPlanner::FFTWPlanner(int threads) : lock(fftw_planner_mutex()) {
  // Idempotent; the start-up calls it too, but C++ callers may not have run it.
  static const bool started = fftw_init_threads() != 0;
  if (started) fftw_plan_with_nthreads(threads);
}

void destroy_plan(fftw_plan plan) {
  if (plan == nullptr) return;
  std::lock_guard<std::mutex> lock(fftw_planner_mutex());
  fftw_destroy_plan(plan);
}

}  // namespace ZLV
