#ifndef ZELVO_RUNTIME_INTERRUPT_HPP
#define ZELVO_RUNTIME_INTERRUPT_HPP

// Interrupting long core calls (Ctrl-C in a script).
//
// The host installs a hook that tells whether an interrupt is pending (the
// Python layer asks the interpreter, which also leaves KeyboardInterrupt set
// as its error).  Long calls call check_interrupt() between chunks of work,
// on the calling thread only (never inside a worker part): it throws
// ZLV::Interrupted when the hook reports one, so the call unwinds with its
// data in a consistent state and the binding hands the interrupt back.

namespace ZLV {

struct Interrupted {};

using InterruptHook = bool (*)();
void set_interrupt_hook(InterruptHook hook);  // nullptr: never interrupted

// Throws ZLV::Interrupted when the host reports a pending interrupt.  Cheap
// enough to call every few milliseconds of work; a no-op without a hook.
void check_interrupt();

}  // namespace ZLV

#endif
