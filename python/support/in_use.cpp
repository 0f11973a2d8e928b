#include "support/in_use.hpp"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace zelvo_python {

namespace {

struct Mark {
  void const* address;
  void const* call;
};

// The marks of all running calls.  Calls nest, so the list stays as short as
// the deepest chain of calls and their arguments; a linear search is the
// fastest look-up at that size.
std::vector<Mark>& marks() {
  static std::vector<Mark>* list = new std::vector<Mark>();  // never destroyed: used until the process ends
  return *list;
}

// The pointer objects that running calls hold (identity only).
std::vector<PyObject const*>& held_pointers() {
  static std::vector<PyObject const*>* list = new std::vector<PyObject const*>();  // never destroyed
  return *list;
}

void forget_held(PyObject const* pointer) {
  std::vector<PyObject const*>& list = held_pointers();
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i] == pointer) {
      list[i] = list.back();
      list.pop_back();
      return;
    }
  }
}

}  // namespace

int calls_holding(PyObject const* pointer) {
  int n = 0;
  for (PyObject const* held : held_pointers())
    if (held == pointer) ++n;
  return n;
}

PyObject* InUse::hold(PyObject* obj) {
  if (pointer_ != nullptr || obj == nullptr) return nullptr;
  if (Py_REFCNT(obj) == 0 && is_pointer_object(obj)) {
    // A pointer object being destroyed, handed to its destroy function: it
    // cannot be held (nor needs to be).
    pointer_ = obj;
    return pointer_;
  }
  held_ = pointer_ = pointer_object(obj);
  if (pointer_ != nullptr) {
    try {
      held_pointers().push_back(pointer_);
      listed_ = true;
    } catch (std::bad_alloc const&) {
      // Not listed: its destruction is refused on the object's marks alone.
    }
  }
  return pointer_;
}

bool InUse::take(void const* address, void const* call) {
  if (address == nullptr) return true;
  if (count_ == capacity) return true;  // deeper nesting than any container chain of the module
  call_ = call;
  try {
    marks().push_back(Mark{address, call});
  } catch (std::bad_alloc const&) {
    PyErr_NoMemory();
    return false;
  }
  addresses_[count_++] = address;
  return true;
}

void InUse::release() {
  std::vector<Mark>& list = marks();
  for (int k = count_ - 1; k >= 0; --k) {
    for (std::size_t i = list.size(); i-- > 0;) {
      if (list[i].address == addresses_[k] && list[i].call == call_) {
        list[i] = list.back();
        list.pop_back();
        break;
      }
    }
  }
  count_ = 0;
  if (listed_) forget_held(pointer_);
  listed_ = false;
  PyObject* held = held_;
  held_ = pointer_ = nullptr;
  Py_XDECREF(held);  // last: its destruction may run delete_X, which must see the marks gone
}

bool InUseMany::take(void const* address) {
  if (address == nullptr) return true;
  try {
    marks().push_back(Mark{address, this});
  } catch (std::bad_alloc const&) {
    PyErr_NoMemory();
    return false;
  }
  taken_ = true;
  return true;
}

void InUseMany::release() {
  if (!taken_) return;
  std::vector<Mark>& list = marks();
  list.erase(std::remove_if(list.begin(), list.end(), [this](Mark const& m) { return m.call == this; }), list.end());
  taken_ = false;
}

bool used_by_another_call(void const* address, void const* call) {
  if (address == nullptr) return false;
  for (Mark const& mark : marks())
    if (mark.address == address && mark.call != call) return true;
  return false;
}

bool refuse_when_in_use(void const* address, void const* call, char const* symname, char const* class_name,
                        char const* what) {
  if (!used_by_another_call(address, call)) return false;
  PyErr_Format(PyExc_RuntimeError, "in method '%s': the %s is in use by a running call and cannot be %s now", symname,
               class_name, what);
  return true;
}

void strip_trailing_newlines_of_pending_error() {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyObject* args = PyObject_GetAttrString(value, "args");
    if (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 &&
        PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
      PyObject* text = PyTuple_GET_ITEM(args, 0);
      Py_ssize_t n = PyUnicode_GET_LENGTH(text);
      Py_ssize_t end = n;
      while (end > 0) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, end - 1);
        if (c != '\n' && c != '\r') break;
        --end;
      }
      if (end != n) {
        PyObject* stripped = PyUnicode_Substring(text, 0, end);
        PyObject* new_args = stripped != nullptr ? PyTuple_Pack(1, stripped) : nullptr;
        if (new_args == nullptr || PyObject_SetAttrString(value, "args", new_args) != 0) PyErr_Clear();
        Py_XDECREF(new_args);
        Py_XDECREF(stripped);
      }
    }
    if (args == nullptr) PyErr_Clear();
    Py_XDECREF(args);
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace zelvo_python
