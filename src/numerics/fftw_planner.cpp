#include "numerics/fftw_planner.hpp"

#include "runtime/parallel_for.hpp"

namespace ZLV {

namespace {

// FFTW's threaded loops run as jobs of the core's pool.  FFTW's own workers
// are started by a thread creation whose failure FFTW does not see (it then
// waits for ever for a worker that does not exist, as under an address-space
// limit); the pool runs a job that no thread took on the calling thread.
struct FFTWJobs {
  void* (*work)(char*);
  char* data;
  std::size_t size;
  static void run(void* context, std::size_t job) {
    FFTWJobs const& j = *static_cast<FFTWJobs const*>(context);
    j.work(j.data + job * j.size);
  }
};

void fftw_parallel_loop(void* (*work)(char*), char* jobdata, std::size_t elsize, int njobs, void*) {
  FFTWJobs jobs{work, jobdata, elsize};
  run_jobs(njobs > 0 ? static_cast<std::size_t>(njobs) : 0, &FFTWJobs::run, &jobs);
}

}  // namespace

std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

bool start_fftw_threads() {
  static const bool started = [] {
    if (fftw_init_threads() == 0) return false;
    fftw_threads_set_callback(&fftw_parallel_loop, nullptr);
    return true;
  }();
  return started;
}

FFTWPlanner::FFTWPlanner(int threads) : lock(fftw_planner_mutex()) {
  if (start_fftw_threads()) fftw_plan_with_nthreads(threads);
}

void destroy_plan(fftw_plan plan) {
  if (plan == nullptr) return;
  std::lock_guard<std::mutex> lock(fftw_planner_mutex());
  fftw_destroy_plan(plan);
}

}  // namespace ZLV
