#include "runtime/interrupt.hpp"

namespace ZLV {

namespace {
std::atomic<InterruptHook> interrupt_hook{nullptr};
thread_local std::atomic<bool>* stop_of_part = nullptr;
}  // namespace

void set_interrupt_hook(InterruptHook hook) { interrupt_hook.store(hook); }

bool interrupt_hook_installed() { return interrupt_hook.load(std::memory_order_relaxed) != nullptr; }

bool interrupt_reported() {
  const InterruptHook hook = interrupt_hook.load(std::memory_order_relaxed);
  return hook != nullptr && hook();
}

void check_interrupt() {
  std::atomic<bool>* stop = stop_of_part;
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Interrupted{};
  if (!interrupt_reported()) return;
  // The other parts of the loop stop at their next check.
  if (stop != nullptr) stop->store(true, std::memory_order_relaxed);
  throw Interrupted{};
}

void stop_loop_of_part() {
  if (stop_of_part != nullptr) stop_of_part->store(true, std::memory_order_relaxed);
}

namespace detail {

std::atomic<bool>* exchange_part_stop(std::atomic<bool>* stop) {
  std::atomic<bool>* previous = stop_of_part;
  stop_of_part = stop;
  return previous;
}

std::atomic<bool>* part_stop() { return stop_of_part; }

}  // namespace detail

}  // namespace ZLV
