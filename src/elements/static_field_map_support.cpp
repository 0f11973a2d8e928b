#include "elements/static_field_map_support.hpp"

#include "runtime/failure.hpp"

namespace ZLV {

namespace {

std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

FFTWPlanner::FFTWPlanner(int threads) : lock(planner_mutex()) {
  // Idempotent; the start-up calls it too, but C++ callers may not have run it.
  static const bool started = fftw_init_threads() != 0;
  if (started) fftw_plan_with_nthreads(threads);
}

void destroy_plan(fftw_plan plan) {
  if (plan == nullptr) return;
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftw_destroy_plan(plan);
}

void fail_fftw_plan() { fail("something when wrong while initializing fftw..."); }

}  // namespace ZLV
