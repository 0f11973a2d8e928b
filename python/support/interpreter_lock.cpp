#include "support/interpreter_lock.hpp"

#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace zelvo_python {

namespace {
thread_local bool thread_state_kept = false;  // this thread holds one lasting PyGILState_Ensure
}

InterpreterLock::InterpreterLock() {
  if (PyGILState_Check()) return;
  if (!ZLV::wait_release_allowed_anywhere())
    ZLV::fail("a method written in Python was reached on a worker thread by a call that keeps the interpreter lock");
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
  PyGILState_Release(state_);
}

}  // namespace zelvo_python
