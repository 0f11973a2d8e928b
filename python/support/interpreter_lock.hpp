#ifndef ZELVO_PYTHON_INTERPRETER_LOCK_HPP
#define ZELVO_PYTHON_INTERPRETER_LOCK_HPP

// The interpreter lock around a call into Python made by a director, on
// whatever thread the core calls it: nothing to do on a thread that holds
// the lock already (the thread that called the core); elsewhere (a worker of
// a parallel loop) the lock is taken for the scope and given back after it.
//
// A worker keeps one interpreter thread state for its whole life (made at
// its first call), so taking the lock there costs a lock hand-over and no
// thread-state set-up; the state is left to the interpreter when the worker
// ends (taking the lock then could deadlock against the thread joining it).
//
// Within one loop part a worker keeps the lock from the end of one call to
// the start of the next (its work in between is short): the lock changes
// threads only when the interpreter asks the holder to let another in, not at
// every call.  The part's end gives it back (ZLV::set_parallel_part_end_hook,
// installed by install_director_hooks), before the loop can end, and so does
// a part that goes on without calling Python for longer than the
// interpreter's switch interval, at its next interrupt question
// (ZLV::part_keeps_host_lock): a worker whose particles have left the field
// written in Python would otherwise keep the lock for the rest of its part,
// every other Python thread waiting, and the thread that called the core,
// which needs the lock to ask for Ctrl-C, could not stop the loop.
//
// Workers take the lock one after the other on a turn of their own (a mutex
// taken before the lock and given back with it), so that a worker waiting
// for the lock sleeps on the turn instead of asking the holder to switch:
// the lock passes between workers at the ends of parts, not every few
// milliseconds.  Only the thread that called the core, running its own part,
// is asked to let a worker in.
//
// The thread that called the core holds the lock for its own part and lets
// a worker in only when the interpreter asks it to (while Python runs) and
// while it waits for its workers with the lock released (ZLV::AllowWaitRelease
// in the wrapper of the call).  A call without that opt-in would never let
// the worker in: then the scope throws instead of waiting for ever (the
// opt-in of the loop's own caller counts, ZLV::part_may_call_host, not that
// of another thread's call).
//
// A worker whose loop was asked to stop (Ctrl-C, the interpreter exiting)
// throws ZLV::Interrupted here instead of calling Python, so a loop over a
// field written in Python ends within one call of each worker.  Once the
// interpreter finalizes, no worker takes the lock any more.
//
// A call that runs without the lock (ZLV::RunWithoutHostLock) takes it here
// on its own thread too, as a worker does; for the scope its elements count
// as read by no running loop (ZLV::HostLockTakenBack), as between the loops
// of a call that keeps the lock.

#include <Python.h>

#include <optional>

#include "runtime/parallel_for.hpp"

namespace zelvo_python {

class InterpreterLock {
 public:
  InterpreterLock();
  ~InterpreterLock() { end(); }
  InterpreterLock(InterpreterLock const&) = delete;
  InterpreterLock& operator=(InterpreterLock const&) = delete;
  void end();

 private:
  bool taken_ = false;
  PyGILState_STATE state_{};
  std::optional<ZLV::HostLockTakenBack> taken_back_;
};

// A worker waiting for a loop of its own with the lock released lets the
// other workers have their turn meanwhile (called by the wait hook).
void lock_released_while_waiting();

// Installs the part-end hook.
void install_director_hooks();

}  // namespace zelvo_python

#endif
