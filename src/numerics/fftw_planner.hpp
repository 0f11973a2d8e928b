#ifndef ZELVO_NUMERICS_FFTW_PLANNER_HPP
#define ZELVO_NUMERICS_FFTW_PLANNER_HPP

// FFTW's planner is not thread-safe: every plan of the process is made and
// destroyed under one lock.  FFTWPlanner holds it for a block of planning
// calls, starts FFTW's threads once (start_fftw_threads) and asks for
// `threads` threads in the plans it makes; destroy_plan takes it for one
// destruction.  Executing a plan needs no lock.
//
//   FFTWPlan forward;                      // declared before the guard
//   { ZLV::FFTWPlanner planner(threads);   // released first on every path
//     forward.plan = fftw_plan_dft_r2c_3d(...); }
//   fftw_execute(forward.plan);

#include <fftw3.h>

#include <mutex>

namespace ZLV {

std::mutex& fftw_planner_mutex();

// Starts FFTW's threads once per process (later calls only answer) and has
// their loops run by the core's thread pool (runtime/parallel_for.hpp,
// ZLV::run_jobs), so that a thread that fails to start never leaves FFTW
// waiting; false when FFTW's threads cannot be set up (plans then run on
// one thread).  Call with the planner lock held or before any plan exists.
bool start_fftw_threads();

class FFTWPlanner {
 public:
  explicit FFTWPlanner(int threads);
  FFTWPlanner(FFTWPlanner const&) = delete;
  FFTWPlanner& operator=(FFTWPlanner const&) = delete;

 private:
  std::lock_guard<std::mutex> lock;
};

// Destroys a plan under the planner lock (a null plan is ignored); never
// called while an FFTWPlanner of the same thread is alive.
void destroy_plan(fftw_plan plan);

// An owned plan, destroyed with its scope.
struct FFTWPlan {
  fftw_plan plan = nullptr;
  FFTWPlan() = default;
  FFTWPlan(FFTWPlan const&) = delete;
  FFTWPlan& operator=(FFTWPlan const&) = delete;
  ~FFTWPlan() { destroy_plan(plan); }
};

}  // namespace ZLV

#endif
