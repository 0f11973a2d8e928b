#include "support/interpreter_lock.hpp"

#include <pthread.h>

#include <mutex>
#include <new>

#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace zelvo_python {

namespace {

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
  PyGILState_Release(kept_state);
  give_back_turn();
}

void part_ended() {
  // Every part of every loop ends here, also those that never called Python.
  if (lock_kept) give_back_kept_lock();
}

}  // namespace

InterpreterLock::InterpreterLock() {
  if (PyGILState_Check()) {
    if (lock_kept) {
      // The lock this thread kept since its last call: this scope owns it
      // now, so that nothing gives it back while Python runs.
      lock_kept = false;
      state_ = kept_state;
      taken_ = true;
    }
    return;
  }
  if (!ZLV::wait_release_allowed_anywhere())
    ZLV::fail("a method written in Python was reached on a worker thread by a call that keeps the interpreter lock");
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
  if (ZLV::inside_parallel_part()) {
    lock_kept = true;
    kept_state = state_;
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
