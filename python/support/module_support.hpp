#ifndef ZELVO_PYTHON_MODULE_SUPPORT_HPP
#define ZELVO_PYTHON_MODULE_SUPPORT_HPP

// Hand-written C++ of the module: start-up steps and the translation of core
// exceptions into Python exceptions.  Used by the generated wrapper.

#include <Python.h>

#include <cstdint>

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
//   with ZLV::AllowWaitRelease (one whose workers may run Python overrides).
//   Every other call keeps the lock from start to end, so no other Python
//   thread can free or resize what it works on;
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
