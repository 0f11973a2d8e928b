#include "runtime/interrupt.hpp"

#include <atomic>

namespace ZLV {

namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};
}

void set_interrupt_hook(InterruptHook hook) { interrupt_hook.store(hook); }

void check_interrupt() {
  const InterruptHook hook = interrupt_hook.load(std::memory_order_relaxed);
  if (hook && hook()) throw Interrupted{};
}

}  // namespace ZLV
