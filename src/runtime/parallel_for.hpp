#ifndef ZELVO_RUNTIME_PARALLEL_FOR_HPP
#define ZELVO_RUNTIME_PARALLEL_FOR_HPP

// The one parallel loop of the system.
//
// With n items and k = min(n, ZLV::number_of_threads) parts, part i covers
// [i*n/k, (i+1)*n/k); parts 1..k-1 run on worker threads, part 0 on the calling
// thread, and every part has finished when parallel_for returns.  The body is
// called as body(part, begin, end); the part index selects per-worker
// resources (ODE drivers, random engines) prepared by the caller, so results
// depend only on n and the thread count, never on scheduling.
//
// An exception thrown by a body is caught in its part; once every part has
// finished, the exception of the lowest-numbered failing part is rethrown on
// the caller.

#include <cstddef>
#include <utility>

namespace ZLV {

namespace detail {
using PartFunction = void (*)(void* body, std::size_t part, std::size_t begin, std::size_t end);
void parallel_for(std::size_t n, PartFunction run, void* body);
}  // namespace detail

template <class Body>
void parallel_for(std::size_t n, Body&& body) {
  using B = std::remove_reference_t<Body>;
  detail::parallel_for(
      n,
      [](void* b, std::size_t part, std::size_t begin, std::size_t end) {
        (*static_cast<B*>(b))(part, begin, end);
      },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// The half-open index range of part i of k over n items.
inline std::pair<std::size_t, std::size_t> parallel_range(std::size_t i, std::size_t k, std::size_t n) {
  return {i * n / k, (i + 1) * n / k};
}

// Hooks run on the calling thread around its wait for the workers, once its
// own part is done.  A host interpreter installs them to release its lock so
// that workers can call back into it (fields and effects written in Python).
// release() returns a token that restore() receives.
using WaitReleaseHook = void* (*)();
using WaitRestoreHook = void (*)(void*);
void set_parallel_wait_hooks(WaitReleaseHook release, WaitRestoreHook restore);

}  // namespace ZLV

#endif
