#include "support/wrapper_guard.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include <cxxabi.h>

#include "runtime/messages.hpp"
#include "support/module_support.hpp"

namespace zelvo_python {

namespace {

// Room for the module's functions (about 1800) with a wide margin; a module
// with more fails to import with a message that says to raise it.
constexpr std::size_t capacity = 4096;

PyCFunction wrappers[capacity];  // the wrapper behind trampoline i

__attribute__((noinline)) PyObject* guarded_call(std::size_t i, PyObject* self, PyObject* args) {
  const std::uint64_t errors_before = ZLV::error_line_count();
  try {
    return wrappers[i](self, args);
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the interpreter ends at its exit: its unwinding goes on
  } catch (...) {
    set_error_from_current_exception(errors_before);
    return nullptr;
  }
}

// One function per table index, all with the signature of METH_VARARGS,
// METH_O and METH_NOARGS functions alike (self, args).
template <std::size_t I>
PyObject* trampoline(PyObject* self, PyObject* args) {
  return guarded_call(I, self, args);
}

template <std::size_t... I>
constexpr std::array<PyCFunction, sizeof...(I)> trampoline_table(std::index_sequence<I...>) {
  return {{&trampoline<I>...}};
}

constexpr std::array<PyCFunction, capacity> trampolines = trampoline_table(std::make_index_sequence<capacity>());

}  // namespace

bool guard_wrappers(PyMethodDef* methods, PyMethodDef* proxy_methods) {
  try {
    std::unordered_map<std::string, std::size_t> index;
    std::size_t n = 0;
    for (PyMethodDef* entry = methods; entry->ml_name != nullptr; ++entry, ++n) {
      if (n == capacity) {
        PyErr_Format(PyExc_ImportError,
                     "the module has more than %zu functions: raise the capacity in python/support/wrapper_guard.cpp",
                     capacity);
        return false;
      }
      wrappers[n] = entry->ml_meth;
      index.emplace(entry->ml_name, n);
    }
    // A trampoline has the two-argument signature: an entry of another
    // calling convention (keywords, fast calls) keeps its own function.
    auto two_arguments = [](PyMethodDef const* entry) { return !(entry->ml_flags & (METH_KEYWORDS | METH_FASTCALL)); };
    for (std::size_t i = 0; i < n; ++i)
      if (two_arguments(&methods[i])) methods[i].ml_meth = trampolines[i];
    for (PyMethodDef* entry = proxy_methods; entry != nullptr && entry->ml_name != nullptr; ++entry) {
      auto found = index.find(entry->ml_name);
      if (found != index.end() && entry->ml_meth == wrappers[found->second] && two_arguments(entry))
        entry->ml_meth = trampolines[found->second];
    }
  } catch (std::bad_alloc const&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

}  // namespace zelvo_python
