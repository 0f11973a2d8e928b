#include "support/module_support.hpp"

#include "support/interpreter_lock.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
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

// Ctrl-C for calls on other threads than the main one.  The interpreter runs
// its signal handlers on the main thread only, and only once that thread
// holds the lock: while another thread's call holds it, the handler waits
// for the call's end.  So a handler of ours, chained before the
// interpreter's own C handler of SIGINT, counts every SIGINT, and a call off
// the main thread that sees the count grow since it started stops with
// KeyboardInterrupt, as a call on the main thread would, when the script's
// handler is the default one (which raises KeyboardInterrupt); the main
// thread then gets its own KeyboardInterrupt once the call has given the
// lock back.  A handler the script installed itself is left to decide on
// the main thread.  Setting a Python handler (signal.signal) puts the
// interpreter's C handler back in place of ours; a call that starts off the
// main thread chains ours again.
std::atomic<unsigned long> sigint_count{0};
struct sigaction interpreter_sigint;  // what ours runs after counting
std::mutex chaining;

void count_sigint(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  sigint_count.fetch_add(1, std::memory_order_relaxed);
  errno = saved_errno;
  if (interpreter_sigint.sa_flags & SA_SIGINFO) {
    if (interpreter_sigint.sa_sigaction != nullptr) interpreter_sigint.sa_sigaction(signal_number, info, context);
  } else if (interpreter_sigint.sa_handler != SIG_DFL && interpreter_sigint.sa_handler != SIG_IGN) {
    interpreter_sigint.sa_handler(signal_number);
  }
}

// Puts count_sigint in front of the interpreter's C handler of SIGINT, unless
// it is there already or SIGINT is ignored or left to the system (the
// interpreter then handles no SIGINT either).
void chain_sigint_counter() {
  std::lock_guard<std::mutex> lock(chaining);
  struct sigaction current;
  if (::sigaction(SIGINT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == count_sigint) return;
  if (!(current.sa_flags & SA_SIGINFO) && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) return;
  interpreter_sigint = current;
  struct sigaction ours = current;
  ours.sa_flags |= SA_SIGINFO;
  ours.sa_sigaction = count_sigint;
  ::sigaction(SIGINT, &ours, nullptr);
}

unsigned long main_thread_ident = 0;  // PyThread_get_thread_ident of the interpreter's main thread

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident; }

void find_main_thread() {
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
  main_thread_ident = ident ? PyLong_AsUnsignedLong(ident) : PyThread_get_thread_ident();
  if (PyErr_Occurred()) {
    PyErr_Clear();
    main_thread_ident = PyThread_get_thread_ident();
  }
  Py_XDECREF(ident);
  Py_XDECREF(main);
  Py_XDECREF(threading);
}

// The C functions of the interpreter's signal module, looked up once at
// start-up: asking them runs no Python code, so the thread that asks keeps
// the lock (code run in the middle of a call could let the interpreter
// finalize meanwhile, and end this thread inside C++ frames).
PyObject* get_signal_handler = nullptr;  // _signal.getsignal
PyObject* default_int_handler = nullptr;  // _signal.default_int_handler

void find_signal_functions() {
  PyObject* module = PyImport_ImportModule("_signal");
  get_signal_handler = module ? PyObject_GetAttrString(module, "getsignal") : nullptr;
  default_int_handler = module ? PyObject_GetAttrString(module, "default_int_handler") : nullptr;
  if (PyErr_Occurred()) PyErr_Clear();
  Py_XDECREF(module);
}

// Whether the script's handler of SIGINT is the default one (true when the
// signal module cannot tell).
bool default_sigint_handler() {
  if (get_signal_handler == nullptr || default_int_handler == nullptr) return true;
  PyObject* handler = PyObject_CallFunction(get_signal_handler, "i", SIGINT);
  if (handler == nullptr) {
    PyErr_Clear();
    return true;
  }
  const bool is_default = handler == default_int_handler;
  Py_DECREF(handler);
  return is_default;
}

thread_local int call_depth = 0;                 // wrapper calls running on this thread
thread_local unsigned long sigints_at_start = 0;  // sigint_count when the outermost one started

// A call running without the lock (WithoutInterpreterLock): the SIGINTs it
// has seen, and when it next asks the interpreter anyway (coarse clock, ns).
thread_local unsigned long sigints_seen_without_lock = 0;
thread_local std::int64_t next_question_without_lock_ns = 0;
constexpr std::int64_t question_without_lock_ns = 200000000;  // 200 ms

std::int64_t coarse_now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool interrupt_pending_with_lock();

// The question of a call that gave the lock up: a SIGINT counted since its
// last question, or the periodic question, takes the lock back for as long
// as the interpreter's answer takes; otherwise no lock is taken at all, so
// the loops of the call do not wait for other Python threads.
bool interrupt_pending_without_lock() {
  if (ending.load(std::memory_order_relaxed)) return true;  // SystemExit once the lock is back
  const unsigned long count = sigint_count.load(std::memory_order_relaxed);
  const std::int64_t now = coarse_now_ns();
  if (count == sigints_seen_without_lock && now < next_question_without_lock_ns) return false;
  sigints_seen_without_lock = count;
  next_question_without_lock_ns = now + question_without_lock_ns;
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool pending = interrupt_pending_with_lock();
  PyGILState_Release(state);
  return pending;
}

// Runs the interpreter's handlers of the signals that arrived (only the main
// thread handles signals; elsewhere a SIGINT since the call started counts,
// as above); true when one raised, its exception (KeyboardInterrupt for
// Ctrl-C) then being pending.  Once the interpreter exits, every running
// call is interrupted (SystemExit, which ends a thread silently, on a thread
// that holds the lock).
bool interrupt_pending() {
  if (ZLV::host_lock_given_up() && Py_IsInitialized() && !PyGILState_Check()) return interrupt_pending_without_lock();
  return interrupt_pending_with_lock();
}

bool interrupt_pending_with_lock() {
  if (ending.load(std::memory_order_relaxed)) {
    if (Py_IsInitialized() && PyGILState_Check() && !PyErr_Occurred()) PyErr_SetNone(PyExc_SystemExit);
    return true;
  }
  if (!Py_IsInitialized() || !PyGILState_Check()) return false;
  if (PyErr_CheckSignals() != 0) return true;
  if (call_depth == 0 || on_main_thread()) return false;
  const unsigned long count = sigint_count.load(std::memory_order_relaxed);
  if (count == sigints_at_start) return false;
  sigints_at_start = count;
  if (!default_sigint_handler()) return false;
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return true;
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
  find_main_thread();
  find_signal_functions();
  chain_sigint_counter();
  ZLV::set_parallel_wait_hooks(release_interpreter, restore_interpreter);
  ZLV::set_interrupt_hook(interrupt_pending);
  install_director_hooks();
  register_exit_function();
}

bool interpreter_ending() { return ending.load(std::memory_order_relaxed); }

CallScope::CallScope() {
  if (call_depth++ > 0 || on_main_thread()) return;
  // (A method written in Python on a worker of a loop calls in often and
  // briefly; the thread that started the loop chained the handler.)
  if (!ZLV::inside_parallel_part()) chain_sigint_counter();
  sigints_at_start = sigint_count.load(std::memory_order_relaxed);
}
CallScope::~CallScope() { --call_depth; }

WithoutInterpreterLock::WithoutInterpreterLock(bool wanted) {
  // Off the main thread the lock is kept: the interpreter handles Ctrl-C on
  // its main thread, which, with the lock free, would take its
  // KeyboardInterrupt (and a script go on) before this call had taken its own.
  if (!wanted || lock_kept > 0 || ending.load() || !Py_IsInitialized() || !PyGILState_Check() || !on_main_thread())
    return;
  chain_sigint_counter();
  sigints_seen_without_lock = sigint_count.load(std::memory_order_relaxed);
  next_question_without_lock_ns = coarse_now_ns() + question_without_lock_ns;
  run_.emplace();
}

namespace {
int long_calls = 0;  // LongCallTurn counted, under the lock
std::atomic<bool> call_without_lock{false};
std::mutex turn_mutex;
std::condition_variable turn_free;
thread_local bool runs_call_without_lock = false;  // this thread's call holds call_without_lock
thread_local int own_long_calls = 0;               // of long_calls, those of this thread

// A child forked while other threads ran such calls has only the thread
// that forked: the turn counts that thread's calls alone.
void turn_in_child() {
  new (&turn_mutex) std::mutex();
  new (&turn_free) std::condition_variable();
  long_calls = own_long_calls;
  call_without_lock.store(runs_call_without_lock);
}

void watch_forks_for_turn() {
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, turn_in_child) == 0;
  (void)fork_handler;
}
}  // namespace

bool LongCallTurn::start(bool wanted) {
  watch_forks_for_turn();
  if (wanted && long_calls == 0 && !call_without_lock.load() && on_main_thread() && lock_kept == 0 &&
      !ending.load()) {
    call_without_lock.store(true);
    runs_call_without_lock = true;
    state_ = State::without_lock;
    return true;
  }
  // (Never inside that call itself: a Python method it reaches after all, on
  // its thread or a worker, would wait for ever.)
  while (call_without_lock.load() && !runs_call_without_lock && !ZLV::inside_parallel_part()) {
    Py_BEGIN_ALLOW_THREADS;
    {
      std::unique_lock<std::mutex> lock(turn_mutex);
      turn_free.wait_for(lock, std::chrono::milliseconds(50), [] { return !call_without_lock.load(); });
    }
    Py_END_ALLOW_THREADS;
  }
  ++long_calls;
  ++own_long_calls;
  state_ = State::counted;
  return false;
}

LongCallTurn::~LongCallTurn() {
  if (state_ == State::counted) {
    --long_calls;
    --own_long_calls;
  }
  if (state_ != State::without_lock) return;
  {
    std::lock_guard<std::mutex> lock(turn_mutex);
    call_without_lock.store(false);
    runs_call_without_lock = false;
  }
  turn_free.notify_all();
}

namespace {
std::vector<void const*>& held_without_lock() {
  static std::vector<void const*>* list = new std::vector<void const*>();  // never destroyed
  return *list;
}
}  // namespace

HeldWithoutLock::HeldWithoutLock(void const* object) {
  if (object == nullptr) return;
  held_without_lock().push_back(object);  // (std::bad_alloc: the wrapper's guard)
  object_ = object;
}
HeldWithoutLock::~HeldWithoutLock() {
  if (object_ == nullptr) return;
  std::vector<void const*>& list = held_without_lock();
  for (std::size_t i = list.size(); i-- > 0;)
    if (list[i] == object_) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}
bool held_by_call_without_lock(void const* object) {
  for (void const* held : held_without_lock())
    if (held == object) return true;
  return false;
}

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
  } catch (ZLV::FileError const& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (ZLV::ValueError const& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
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
