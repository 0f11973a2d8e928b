#include "support/module_support.hpp"

#include "support/interpreter_lock.hpp"

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/exception.hpp"
#include "runtime/host_error.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace zelvo_python {

namespace {

thread_local PyObject* override_error = nullptr;  // identity only, never dereferenced

void mark_override_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  override_error = value;
  PyErr_Restore(type, value, traceback);
}

thread_local int lock_kept = 0;  // KeepInterpreterLock objects alive on this thread

void* release_interpreter() {
  if (lock_kept > 0) return nullptr;
  if (Py_IsInitialized() && PyGILState_Check()) {
    PyThreadState* state = PyEval_SaveThread();
    lock_released_while_waiting();
    return state;
  }
  return nullptr;
}

void restore_interpreter(void* state) {
  if (state != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(state));
}

std::atomic<bool> ending{false};  // the interpreter runs its exit functions

// Runs the interpreter's handlers of the signals that arrived (only the main
// thread handles signals; elsewhere this is a no-op); true when one raised,
// its exception (KeyboardInterrupt for Ctrl-C) then being pending.  Once the
// interpreter exits, every running call is interrupted (SystemExit, which
// ends a thread silently, on a thread that holds the lock).
bool interrupt_pending() {
  if (ending.load(std::memory_order_relaxed)) {
    if (Py_IsInitialized() && PyGILState_Check() && !PyErr_Occurred()) PyErr_SetNone(PyExc_SystemExit);
    return true;
  }
  if (!Py_IsInitialized() || !PyGILState_Check()) return false;
  return PyErr_CheckSignals() != 0;
}

// The interpreter exits while other threads may be inside calls that gave
// the lock up: once it finalizes, a thread that asks for the lock is ended
// where it stands (its C++ frames unwound by force, which ends the process
// with "terminate called without an active exception").  So, among the
// exit functions (before finalization), every such call is interrupted and
// waited for, the lock given up meanwhile; new calls that could run Python
// on workers are refused from then on.  A call still running after the
// bound (a method written in Python that does not return) is left to the
// interpreter.
constexpr auto exit_wait_bound = std::chrono::seconds(10);

PyObject* end_calls_at_exit(PyObject*, PyObject*) {
  ending.store(true);
  if (ZLV::wait_release_allowed_anywhere()) {
    Py_BEGIN_ALLOW_THREADS;
    const auto deadline = std::chrono::steady_clock::now() + exit_wait_bound;
    while (ZLV::wait_release_allowed_anywhere() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS;
  }
  Py_RETURN_NONE;
}

PyMethodDef end_calls_at_exit_def = {"end_zelvo_calls", end_calls_at_exit, METH_NOARGS, nullptr};

void register_exit_function() {
  PyObject* function = PyCFunction_New(&end_calls_at_exit_def, nullptr);
  PyObject* atexit = function != nullptr ? PyImport_ImportModule("atexit") : nullptr;
  PyObject* done = atexit != nullptr ? PyObject_CallMethod(atexit, "register", "O", function) : nullptr;
  if (done == nullptr) PyErr_Clear();  // the module works without; only exits during calls are not guarded
  Py_XDECREF(done);
  Py_XDECREF(atexit);
  Py_XDECREF(function);
}

std::string core_reason(std::uint64_t errors_before, char const* fallback) {
  if (ZLV::error_line_count() != errors_before) {
    std::string line = ZLV::last_error_line();
    if (!line.empty()) return line;
  }
  return fallback;
}

}  // namespace

void install_thread_hooks() {
  ZLV::set_parallel_wait_hooks(release_interpreter, restore_interpreter);
  ZLV::set_interrupt_hook(interrupt_pending);
  install_director_hooks();
  register_exit_function();
}

bool interpreter_ending() { return ending.load(std::memory_order_relaxed); }

KeepInterpreterLock::KeepInterpreterLock() { ++lock_kept; }
KeepInterpreterLock::~KeepInterpreterLock() { --lock_kept; }

bool pending_error_is_of_override() {
  if (override_error == nullptr) return false;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  const bool marked = value != nullptr && value == override_error;
  PyErr_Restore(type, value, traceback);
  override_error = nullptr;
  return marked;
}

void raise_as_type_error() {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr || PyErr_GivenExceptionMatches(type, PyExc_TypeError) ||
      PyErr_GivenExceptionMatches(type, PyExc_MemoryError) || PyErr_GivenExceptionMatches(type, PyExc_KeyboardInterrupt))
    return;
  PyObject *t = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&t, &value, &traceback);
  PyErr_NormalizeException(&t, &value, &traceback);
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "the argument does not convert");
  } else {
    PyErr_SetObject(PyExc_TypeError, text);
    Py_DECREF(text);
  }
  Py_XDECREF(t);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

void set_error_from_current_exception(std::uint64_t errors_before) {
  if (PyErr_Occurred()) {
    mark_override_error();
    return;
  }
  try {
    throw;
  } catch (ZLV::HostError const& e) {
    e.hand_back();  // the exception a method written in Python raised
    mark_override_error();
  } catch (ZLV::Interrupted const&) {
    PyErr_SetNone(ending.load() ? PyExc_SystemExit : PyExc_KeyboardInterrupt);
  } catch (ZLV::EXCEPTION e) {
    const std::string reason = core_reason(
        errors_before, e == ZLV::INTEGRATION_ERROR ? "the integration of the equations of motion failed"
                                                   : "inconsistent input");
    PyErr_SetString(PyExc_RuntimeError, reason.c_str());
  } catch (std::bad_alloc const&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory");
  } catch (std::exception const& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (std::string const& text) {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
  } catch (char const* text) {
    PyErr_SetString(PyExc_RuntimeError, text != nullptr ? text : "unknown error");
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, core_reason(errors_before, "unknown error in the Zelvo core").c_str());
  }
}

}  // namespace zelvo_python
