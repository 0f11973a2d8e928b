#ifndef ZELVO_PYTHON_MODULE_SUPPORT_HPP
#define ZELVO_PYTHON_MODULE_SUPPORT_HPP

// Hand-written C++ of the module: start-up steps and the translation of core
// exceptions into Python exceptions.  Used by the generated wrapper.

#include <Python.h>

#include <cstdint>
#include <optional>

#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace zelvo_python {

// Imports NumPy's array interface; on failure returns false with an
// ImportError set that names the original error (kept as its cause), or
// with the original error itself when it says nothing about NumPy
// (KeyboardInterrupt, MemoryError, SystemExit).
bool import_numpy();

// Installs the core's hooks into the interpreter:
// - the interrupt hook: long core calls ask the interpreter for pending
//   signals between their loops (PyErr_CheckSignals, on the calling thread,
//   which holds the lock), so Ctrl-C stops them with KeyboardInterrupt; off
//   the main thread a count of SIGINTs answers instead (CallScope);
// - the parallel-loop wait hooks, which give the interpreter lock up while the
//   calling thread waits for its workers, but only inside a call that opted in
//   with ZLV::AllowWaitRelease (one whose workers may run Python overrides),
//   or for the whole run of a long call that runs no Python
//   (WithoutInterpreterLock).  Every other call keeps the lock from start to
//   end, so no other Python thread can free or resize what it works on;
// - an exit function of the interpreter that interrupts the calls other
//   threads are running with the lock given up, and waits for them, before
//   the interpreter finalizes (it would end their threads in the middle of
//   C++ frames).
void install_thread_hooks();

// True once the interpreter runs its exit functions: calls that could run
// Python on workers are refused, running ones interrupted.
bool interpreter_ending();

// One lives for every wrapper call (ZELVO_CORE_CALL).  A call off the main
// thread stops with KeyboardInterrupt at its next interrupt check once
// Ctrl-C (SIGINT) arrives after its outermost scope began, while the
// script's handler of SIGINT is the default one: the interpreter, which
// handles signals on its main thread only, could not run that thread's
// handler before the call ends.  On the main thread: nothing to do.  A call
// made by a method written in Python that a part of another call runs (a
// field that tracks a volume of its own) keeps the lock the other call's
// thread would need to ask for Ctrl-C: its loops ask themselves
// (ZLV::AskHostInPart).  The notes a call would repeat are written once in
// it (ZLV::WarningsOfCall).
class CallScope {
 public:
  CallScope();
  ~CallScope();
  CallScope(CallScope const&) = delete;
  CallScope& operator=(CallScope const&) = delete;

 private:
  ZLV::AskHostInPart ask_host_;
  ZLV::WarningsOfCall warnings_;
};

// The scope of a long call that may run without the interpreter lock
// (ZLV::RunWithoutHostLock): other Python threads go on while its loops run.
// 'wanted' false (a call that can reach a method written in Python), a
// call off the interpreter's main thread, a thread without the lock, or an
// interpreter that exits: the call keeps the lock as any other.  The wrapper keeps the call's arguments alive and marked
// in use (support/in_use.hpp), and the core holds the call's elements
// (elements/element_claims.hpp), which count as read by a running loop for the
// whole call: changes of them from other threads are refused.  Ctrl-C is
// asked for without the lock, by the count of SIGINTs (chained here before
// the interpreter's handler also on the main thread), with the lock taken
// back for the interpreter's own question when one arrived and every 200 ms
// (the handlers of other signals).  Must end before the wrapper touches Python
// again: declare it inside the call's try block (ZELVO_CORE_CALL).
class WithoutInterpreterLock {
 public:
  explicit WithoutInterpreterLock(bool wanted);
  // Gives the lock up now (ZLV::RunWithoutHostLock::give_up_now), if the
  // call runs without it.
  void give_up_now() {
    if (run_) run_->give_up_now();
  }
  WithoutInterpreterLock(WithoutInterpreterLock const&) = delete;
  WithoutInterpreterLock& operator=(WithoutInterpreterLock const&) = delete;

 private:
  std::optional<ZLV::RunWithoutHostLock> run_;
};

// The turn of the long calls that may reach Python or run without the lock
// (tracking, volume runs, field evaluations at many points; one for each
// such wrapper call).  A call runs without the lock only while no other such
// call is running, and while one runs without it, such calls of other
// threads wait for its end, with the lock released, before they start: they
// would otherwise use the space-charge engine or the tracking of a shared
// element at the same time (they waited for the lock before).  Call start
// with the lock held.
class LongCallTurn {
 public:
  LongCallTurn() = default;
  ~LongCallTurn();
  LongCallTurn(LongCallTurn const&) = delete;
  LongCallTurn& operator=(LongCallTurn const&) = delete;
  // 'wanted': the call reaches no Python.  True when it may run without the
  // lock: wanted, on the main thread, no other such call running.
  bool start(bool wanted);

 private:
  enum class State { none, counted, without_lock } state_ = State::none;
};

// The objects a call running without the lock works on besides elements
// (a space-charge engine computing forces): registered for the call's
// duration, so that their methods that would change them are refused from
// other threads (held_by_call_without_lock).  Under the lock; null: none.
class HeldWithoutLock {
 public:
  explicit HeldWithoutLock(void const* object);
  ~HeldWithoutLock();
  HeldWithoutLock(HeldWithoutLock const&) = delete;
  HeldWithoutLock& operator=(HeldWithoutLock const&) = delete;

 private:
  void const* object_ = nullptr;
};
bool held_by_call_without_lock(void const* object);

// While one lives, the parallel loops started on this thread keep the
// interpreter lock during their wait even inside a call that allows its
// release: for copies between arrays and core values, whose workers touch raw
// memory only, so that no other Python thread can change or free what is
// being copied.
class KeepInterpreterLock {
 public:
  KeepInterpreterLock();
  ~KeepInterpreterLock();
  KeepInterpreterLock(KeepInterpreterLock const&) = delete;
  KeepInterpreterLock& operator=(KeepInterpreterLock const&) = delete;
};

// Turns the exception being handled (call from inside a catch block) into a
// Python exception.  A Python error already pending (raised by an override
// written in Python, or the KeyboardInterrupt of an interrupted call) is
// kept; the error of an override carried as a ZLV::HostError is raised again; ZLV::Interrupted without one becomes KeyboardInterrupt.  'errors_before' is ZLV::error_line_count() taken
// before the call, so that the core's own reason becomes the text.
void set_error_from_current_exception(std::uint64_t errors_before);

// The Python error that a method written in Python raised during a core
// call, as set_error_from_current_exception leaves it: marked, so that an
// overloaded wrapper does not take a TypeError of the script's own method
// for a wrong argument (and add its overload text).  The test clears the mark.
bool pending_error_is_of_override();

// A pending error of another class (NumPy's ValueError for the dimensions of
// an array argument) becomes a TypeError with the same text, so that an
// overloaded wrapper reports it as a wrong argument; a pending TypeError,
// MemoryError or KeyboardInterrupt stays as it is.
void raise_as_type_error();

}  // namespace zelvo_python

#endif
