#ifndef ZELVO_RUNTIME_INTERRUPT_HPP
#define ZELVO_RUNTIME_INTERRUPT_HPP

// Interrupting long core calls (Ctrl-C in a script).
//
// The host installs a hook that tells whether an interrupt is pending (the
// Python layer asks the interpreter, which also leaves KeyboardInterrupt set
// as its error).  Long calls call check_interrupt() between chunks of work:
// it throws ZLV::Interrupted when the host reports one, so the call unwinds
// with its data in a consistent state and the binding hands the interrupt
// back.
//
// Inside the parts of a parallel loop.  A worker cannot ask the host itself
// (the host's signals reach the thread that called the core), so the thread
// that waits for its workers asks every few milliseconds (parallel_for) and,
// when the host reports an interrupt, records a stop request for its loop.
// check_interrupt() in any part of that loop, or of a loop nested in one of
// its parts, then throws ZLV::Interrupted: a long part (an adaptive
// integration, a field written in Python) ends at its next check, and the
// loop, once every part has ended, hands the interrupt to its caller.  A part
// that runs on the calling thread asks the host itself.

#include <atomic>

namespace ZLV {

struct Interrupted {};

using InterruptHook = bool (*)();
void set_interrupt_hook(InterruptHook hook);  // nullptr: never interrupted

// Throws ZLV::Interrupted when the host reports a pending interrupt, or,
// inside a loop part, when the loop has been asked to stop.  Cheap enough to
// call every few microseconds of work; a no-op without a hook.
void check_interrupt();

// Whether the host reports a pending interrupt now (the waiting caller's
// question; false without a hook).
bool interrupt_reported();
bool interrupt_hook_installed();

// Asks the loop whose part runs on this thread to stop: its other parts
// throw ZLV::Interrupted at their next check.  For a host that receives the
// interrupt itself in a part (a method of the host that its own interrupt
// ended); nothing outside parts.
void stop_loop_of_part();

namespace detail {
// The stop request of the loop whose part runs on this thread (null outside
// parts); parallel_for sets it around each part and returns the previous one.
std::atomic<bool>* exchange_part_stop(std::atomic<bool>* stop);
std::atomic<bool>* part_stop();
}  // namespace detail

}  // namespace ZLV

#endif
