#include "support/interpreter_lock.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/parallel_for.hpp"
#include "support/module_support.hpp"

namespace zelvo_python {

namespace {

// Inside a part: ZLV::Interrupted when its loop was asked to stop, or once
// the interpreter runs its exit functions.
void stop_if_asked() {
  if (interpreter_ending()) throw ZLV::Interrupted{};
  ZLV::check_interrupt_in_part();
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

thread_local bool thread_state_kept = false;  // this thread holds one lasting PyGILState_Ensure
thread_local bool lock_kept = false;          // the lock is held past a call, until the part ends
thread_local PyGILState_STATE kept_state{};

// The workers' turn: taken before the interpreter lock, given back with it.
// A child process forked while a worker held it starts with a free one (the
// worker does not exist there).
std::mutex turn;
thread_local bool has_turn = false;

void free_turn_in_child() {
  new (&turn) std::mutex();
  has_turn = false;
}

void give_back_turn() {
  if (!has_turn) return;
  has_turn = false;
  turn.unlock();
}

void give_back_kept_lock() {
  if (!lock_kept) return;
  lock_kept = false;
  ZLV::part_keeps_host_lock(false);
  PyGILState_Release(kept_state);
  give_back_turn();
}

void part_ended() {
  // Every part of every loop ends here, also those that never called Python.
  if (lock_kept) give_back_kept_lock();
}

}  // namespace

InterpreterLock::InterpreterLock() {
  // Nothing is thrown while an exception unwinds (a release in a destructor).
  const bool may_throw = std::uncaught_exceptions() == 0;
  const bool in_part = ZLV::inside_parallel_part();
  if (PyGILState_Check()) {
    // The lock this thread kept since its last call is this scope's from
    // here on: the interrupt question below must not give it back, for it
    // would be gone when Python runs.
    if (lock_kept) ZLV::part_keeps_host_lock(false);
    // A stopped loop (Ctrl-C, the interpreter exiting) ends at the next call
    // of each of its parts, also of one that kept the lock (which the part's
    // end then gives back).
    if (in_part && may_throw) stop_if_asked();
    if (lock_kept) {
      lock_kept = false;
      state_ = kept_state;
      taken_ = true;
    }
    return;
  }
  // The worker asks no more of Python once its loop is stopped.
  if (in_part && may_throw) stop_if_asked();
  if (interpreter_finalizing()) {
    if (may_throw) throw ZLV::Interrupted{};
    // Taking the lock now would end this thread by force, in the middle of
    // C++ frames; it waits for the process to end instead.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (in_part ? !ZLV::part_may_call_host() : !ZLV::wait_release_allowed_anywhere())
    ZLV::fail("a method written in Python was reached on a worker thread by a call that keeps the interpreter lock");
  if (ZLV::host_lock_given_up()) taken_back_.emplace();
  if (!has_turn) {
    turn.lock();
    has_turn = true;
  }
  state_ = PyGILState_Ensure();
  taken_ = true;
  if (!thread_state_kept) {
    // A second count that is never given back keeps the thread state alive
    // between the calls of this thread.
    PyGILState_Ensure();
    thread_state_kept = true;
  }
}

void InterpreterLock::end() {
  if (!taken_) return;
  taken_ = false;
  taken_back_.reset();
  if (ZLV::inside_parallel_part()) {
    lock_kept = true;
    kept_state = state_;
    ZLV::part_keeps_host_lock(true);
    return;
  }
  PyGILState_Release(state_);
  give_back_turn();
}

void lock_released_while_waiting() { give_back_turn(); }

void install_director_hooks() {
  ZLV::set_parallel_part_end_hook(part_ended);
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, free_turn_in_child) == 0;
  (void)fork_handler;
}

}  // namespace zelvo_python
