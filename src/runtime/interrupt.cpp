/*
 * Keeps one atomic hook for all threads and gives its answer as a bool or a thrown Interrupted.
 */
#include "runtime/interrupt.hpp"

#include <atomic>

#include "runtime/host_error.hpp"

namespace ZLV {

namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) { interrupt_hook.store(hook); }

bool interrupt_hook_installed() { return interrupt_hook.load(std::memory_order_relaxed) != nullptr; }

bool host_interrupt_pending() {
  // A single load, so the pointer tested is the one called.
  const InterruptHook hook = interrupt_hook.load(std::memory_order_relaxed);
  return hook && hook();
}

void check_interrupt() {
  if (host_interrupt_pending()) throw Interrupted{};
}

void rethrow_if_interrupt_or_host_error() {
  try {
    // With no exception being handled, this throw calls std::terminate.
    throw;
  } catch (Interrupted const&) {
    throw;
  } catch (HostError const&) {
    throw;
  } catch (...) {
  }
}

}  // namespace ZLV
