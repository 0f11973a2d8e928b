#ifndef ZELVO_PYTHON_IN_USE_HPP
#define ZELVO_PYTHON_IN_USE_HPP

// The core objects that running wrapper calls are using.
//
// Python code can run in the middle of a call: an argument's __float__ or
// 'this' attribute while later arguments are converted, a signal handler or a
// Python override while the core works.  Such code must not free, resize or
// replace an object that the call already holds (the call would read freed or
// moved storage).  So every wrapper marks each core object it converts (and,
// for a borrowed proxy, every container up to the owning one) from its
// conversion until the wrapper returns; delete_X and the methods that resize,
// clear or replace an object's storage refuse an object that another running
// call has marked, with RuntimeError.
//
// A call is identified by its argument array (swig_obj), which is unique to
// each running wrapper.  Marks are taken and released only by wrappers, which
// hold the interpreter lock, so the registry needs no lock of its own.

#include <Python.h>

#include <cstddef>

namespace zelvo_python {

class InUse {
 public:
  InUse() = default;
  ~InUse() { release(); }
  InUse(InUse const&) = delete;
  InUse& operator=(InUse const&) = delete;

  // The pointer object of a proxy (pointer_object), held until release() so
  // that replacing the proxy's 'this' cannot destroy it during the call; null
  // (no error set) when the object has none.  At most one per InUse.
  PyObject* hold(PyObject* obj);
  PyObject* pointer() const { return pointer_; }
  bool holds_listed() const { return listed_; }  // pointer() counts in calls_holding

  // Marks 'address' as used by 'call' until release(); false with
  // MemoryError set when the mark cannot be recorded.
  bool take(void const* address, void const* call);
  void release();

 private:
  static constexpr int capacity = 6;  // an object and its containers
  void const* addresses_[capacity] = {};
  int count_ = 0;
  void const* call_ = nullptr;
  PyObject* pointer_ = nullptr;  // the pointer object found by hold()
  PyObject* held_ = nullptr;     // the reference that this object owns
  bool listed_ = false;          // pointer_ is in the list of held_by_a_call
};

// The marks of a call on any number of objects (the lattices and volumes
// that a walk reaches): as InUse::take, without a bound.  Their call is this
// object, so no wrapper's own marks are mistaken for them: every other
// running call, that of the walk included, sees them as another call's.
class InUseMany {
 public:
  InUseMany() = default;
  ~InUseMany() { release(); }
  InUseMany(InUseMany const&) = delete;
  InUseMany& operator=(InUseMany const&) = delete;

  // Marks 'address' until release(); false with MemoryError set when the
  // mark cannot be recorded.
  bool take(void const* address);
  void release();

 private:
  bool taken_ = false;
};

// How many running calls hold this pointer object (converted its proxy).
int calls_holding(PyObject const* pointer);

// Defined where the binding runtime is, in the generated wrapper: whether obj
// is a pointer object, and the pointer object of a proxy (a new reference, or
// null without an error set).
bool is_pointer_object(PyObject* obj);
PyObject* pointer_object(PyObject* obj);

// Whether a running call other than 'call' (null: any call) marks 'address'.
bool used_by_another_call(void const* address, void const* call);

// When 'address' is used by another running call: RuntimeError "in method
// '<symname>': the <class> is in use by a running call and cannot be
// <what> now", and true.
bool refuse_when_in_use(void const* address, void const* call, char const* symname, char const* class_name,
                        char const* what);

// The texts of exceptions reaching Python end without a line break: strips
// trailing newlines from the message of the pending exception when its
// message is its only argument.
void strip_trailing_newlines_of_pending_error();

}  // namespace zelvo_python

#endif
