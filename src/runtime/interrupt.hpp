#ifndef ZELVO_RUNTIME_INTERRUPT_HPP
#define ZELVO_RUNTIME_INTERRUPT_HPP

// Interrupting long core calls (Ctrl-C in a script).
//
// The host installs a hook that tells whether an interrupt is pending (the
// Python layer asks the interpreter, which also leaves KeyboardInterrupt set
// as its error).  The hook is also asked by calls that run with the host's
// lock given up (ZLV::RunWithoutHostLock, runtime/parallel_for.hpp): it then
// answers without the lock, or takes it back for as long as its question
// needs, itself.  Long calls call check_interrupt() between chunks of work,
// on the calling thread only (never inside a worker part): it throws
// ZLV::Interrupted when the hook reports one, so the call unwinds with its
// data in a consistent state and the binding hands the interrupt back.
// Work inside the parts of a parallel loop (adaptive integrations, grid
// fills) asks ZLV::interrupt_requested() of runtime/parallel_for.hpp instead.
//
// A catch handler that carries on after a failure (a scan that skips a
// sample whose run failed) must let an interrupt through, and an error of
// the host too (it may be the KeyboardInterrupt raised inside a method
// written in Python):
//
//   try { v = objective(t0); } catch (...) { ZLV::rethrow_if_interrupt_or_host_error(); continue; }

namespace ZLV {

struct Interrupted {};

using InterruptHook = bool (*)();
void set_interrupt_hook(InterruptHook hook);  // nullptr: never interrupted

// Throws ZLV::Interrupted when the host reports a pending interrupt.  Cheap
// enough to call every few milliseconds of work; a no-op without a hook.
void check_interrupt();

// The hook's answer (false without a hook), without throwing: for the
// parallel loop, which notes the interrupt for all the parts of a loop.
bool host_interrupt_pending();
bool interrupt_hook_installed();

// Inside a catch handler: rethrows the exception being handled when it is a
// ZLV::Interrupted or a ZLV::HostError; returns otherwise.
void rethrow_if_interrupt_or_host_error();

}  // namespace ZLV

#endif
