// Conventions shared by every wrapper of the module.

%begin %{
// The core's parallel loops may call back into Python from worker threads;
// the wrapper must then take the interpreter lock (PyGILState) itself.
#define SWIG_PYTHON_THREADS
// The binding runtime's X_swiginit releases the result of appending a pointer
// object without testing it, so appending anything else would crash; its
// definition is set aside here and replaced below (zelvo_init_shadow_instance).
#define SWIG_Python_InitShadowInstance zelvo_swig_init_shadow_instance_unchecked
// The overload error ends its last prototype with a line break; the texts of
// exceptions reaching Python end without one (zelvo_raise_or_modify_type_error).
#define SWIG_Python_RaiseOrModifyTypeError zelvo_swig_raise_or_modify_type_error_as_written
%}

%header %{
// Finding a proxy's pointer object.  The runtime's look-up follows a 'this'
// that leads back to its own object for ever, and releases the 'this' it
// found before using it (a property returning a temporary pointer object
// leaves it pointing to freed memory).  Here at most 8 'this' attributes are
// followed, and a pointer object that only the look-up holds counts as none.
// Every conversion of the module goes through it (SWIG_ConvertPtr and
// SWIG_ConvertPtrAndOwn are redefined below).
namespace zelvo_python {
// SwigPyObject_Check, answering at once for the objects met most (the
// runtime's test formats the type's qualified name for every other type).
// The runtime's test leaves the error of a failed look-up of the type's
// names pending (out of memory, a metaclass whose attribute raises) and
// answers anyway; here such a type is no pointer object and the error is
// dropped, so no caller returns a result with an error set.
inline bool is_swig_object(PyObject* obj) {
  if (Py_TYPE(obj) == SwigPyObject_Type()) return true;
  if (strstr(Py_TYPE(obj)->tp_name, "SwigPyObject") == NULL) return false;
  PyObject *type = NULL, *value = NULL, *traceback = NULL;
  PyErr_Fetch(&type, &value, &traceback);
  const bool is = SwigPyObject_Check(obj) != 0;
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return is;
}

PyObject* pointer_object(PyObject* obj) {
  Py_INCREF(obj);
  for (int depth = 0; depth < 8; ++depth) {
    if (is_swig_object(obj)) {
      if (depth > 0 && Py_REFCNT(obj) == 1) break;
      return obj;
    }
    PyObject* next = PyObject_GetAttr(obj, SWIG_This());
    Py_DECREF(obj);
    if (next == NULL) {
      PyErr_Clear();
      return NULL;
    }
    obj = next;
  }
  Py_DECREF(obj);
  return NULL;
}

bool is_pointer_object(PyObject* obj) { return is_swig_object(obj); }

// As the runtime's SWIG_Python_GetSwigThis: a borrowed pointer object, or null.
SwigPyObject* swig_this(PyObject* obj) {
  if (obj == NULL) return NULL;
  if (is_swig_object(obj)) return (SwigPyObject*)obj;
  PyObject* pointer = pointer_object(obj);
  if (pointer == NULL) return NULL;
  Py_DECREF(pointer);  // something besides the look-up holds it
  return (SwigPyObject*)pointer;
}
}  // namespace zelvo_python

SWIGINTERN int zelvo_convert_ptr(PyObject *obj, void **ptr, swig_type_info *ty, int flags, int *own) {
  if (obj == NULL || obj == Py_None || zelvo_python::is_swig_object(obj)) return SWIG_Python_ConvertPtrAndOwn(obj, ptr, ty, flags, own);
  PyObject *pointer = zelvo_python::pointer_object(obj);
  if (pointer == NULL) {
    if (own) *own = 0;
    return SWIG_ERROR;
  }
  const int res = SWIG_Python_ConvertPtrAndOwn(pointer, ptr, ty, flags, own);
  Py_DECREF(pointer);
  return res;
}
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(obj, pptr, type, flags) zelvo_convert_ptr(obj, pptr, type, flags, 0)
#undef SWIG_ConvertPtrAndOwn
#define SWIG_ConvertPtrAndOwn(obj, pptr, type, flags, own) zelvo_convert_ptr(obj, pptr, type, flags, own)

#undef SWIG_Python_RaiseOrModifyTypeError
#define SWIG_Python_RaiseOrModifyTypeError zelvo_raise_or_modify_type_error
SWIGINTERN void zelvo_raise_or_modify_type_error(const char *message) {
  size_t n = strlen(message);
  while (n > 0 && message[n - 1] == '\n') --n;
  char *text = (char *)PyMem_Malloc(n + 1);
  if (text == NULL) {
    zelvo_swig_raise_or_modify_type_error_as_written(message);
    return;
  }
  memcpy(text, message, n);
  text[n] = '\0';
  zelvo_swig_raise_or_modify_type_error_as_written(text);
  PyMem_Free(text);
}

// The methods of the pointer objects that set their ownership flag or join
// their chains, mended in the runtime's method table (the descriptors made
// from it call through the table), and their comparison:
// - own(value), acquire() and disown() keep the runtime's count of owning
//   pointer objects: an owning pointer object holds a reference to the
//   capsule of the module's type table, which the runtime takes when it
//   makes one and gives back when it frees one, so a flag set afterwards
//   takes that reference too and a flag cleared gives it back (otherwise
//   each object made owning by a script, a borrowed particle included, would
//   give back a reference it never took, until the type table is destroyed
//   under the live proxies);
// - own(value) raises the error of a failed truth test of the value, rather
//   than returning with the error left pending;
// - append(other) refuses an object already in the chain it would join and
//   one that carries a chain of its own, so that a chain never loops (every
//   conversion walks it to its end) and nothing in it is dropped.
SWIGINTERN void zelvo_set_ownership(SwigPyObject *sobj, bool owns) {
  const bool owned = sobj->own == SWIG_POINTER_OWN;
  sobj->own = owns ? SWIG_POINTER_OWN : 0;
  if (owns && !owned) SWIG_Py_XINCREF(Swig_Capsule_global);
  if (owned && !owns) SWIG_Py_XDECREF(Swig_Capsule_global);
}

// A pointer object that can own nothing (the reference of a borrowed proxy,
// whose record belongs to its container: borrowed_proxies.i installs the
// test) keeps its flag clear: own(True) and acquire() raise ValueError, so
// that no proxy claims a record it cannot free (the runtime would report a
// leak when it goes).  Null: any pointer object may own.
namespace zelvo_python {
bool (*owns_nothing)(SwigPyObject const *) = nullptr;
}
SWIGINTERN bool zelvo_refuse_ownership(SwigPyObject *sobj) {
  if (zelvo_python::owns_nothing == nullptr || !zelvo_python::owns_nothing(sobj)) return false;
  PyErr_Format(PyExc_ValueError, "the %s cannot be owned by its proxy: it belongs to the object that holds it",
               sobj->ty && sobj->ty->str ? sobj->ty->str : "record");
  return true;
}

SWIGINTERN PyObject *zelvo_swig_object_own(PyObject *v, PyObject *args) {
  PyObject *val = 0;
  if (!PyArg_UnpackTuple(args, "own", 0, 1, &val)) return NULL;
  SwigPyObject *sobj = (SwigPyObject *)v;
  PyObject *previous = PyBool_FromLong(sobj->own);
  if (previous == NULL) return NULL;
  if (val) {
    const int truth = PyObject_IsTrue(val);
    if (truth < 0 || (truth != 0 && zelvo_refuse_ownership(sobj))) {
      Py_DECREF(previous);
      return NULL;
    }
    zelvo_set_ownership(sobj, truth != 0);
  }
  return previous;
}

SWIGINTERN PyObject *zelvo_swig_object_acquire(PyObject *v, PyObject *) {
  if (zelvo_refuse_ownership((SwigPyObject *)v)) return NULL;
  zelvo_set_ownership((SwigPyObject *)v, true);
  return SWIG_Py_Void();
}

SWIGINTERN PyObject *zelvo_swig_object_disown(PyObject *v, PyObject *) {
  zelvo_set_ownership((SwigPyObject *)v, false);
  return SWIG_Py_Void();
}

SWIGINTERN PyObject *zelvo_swig_object_append(PyObject *v, PyObject *next) {
  if (!zelvo_python::is_swig_object(next)) {
    PyErr_SetString(PyExc_TypeError, "Attempt to append a non SwigPyObject");
    return NULL;
  }
  SwigPyObject *added = (SwigPyObject *)next;
  for (SwigPyObject *s = (SwigPyObject *)v; s != NULL; s = (SwigPyObject *)s->next) {
    if (s == added) {
      PyErr_SetString(PyExc_ValueError, "Attempt to append a SwigPyObject that is already in this chain");
      return NULL;
    }
  }
  if (added->next != NULL) {
    PyErr_SetString(PyExc_ValueError, "Attempt to append a SwigPyObject that carries a chain of its own");
    return NULL;
  }
  return SwigPyObject_append(v, next);
}

#undef SWIG_Python_InitShadowInstance
#define SWIG_Python_InitShadowInstance zelvo_init_shadow_instance
// X_swiginit(proxy, pointer object): sets the proxy's 'this', or appends the
// pointer object to the chain of the one it has ("Attempt to append a non
// SwigPyObject" for anything else; a pointer object already in that chain,
// or carrying one, is refused like append's).
SWIGINTERN PyObject *zelvo_init_shadow_instance(PyObject *args) {
  PyObject *obj[2];
  if (!SWIG_Python_UnpackTuple(args, "swiginit", 2, 2, obj)) return NULL;
  SwigPyObject *sthis = zelvo_python::swig_this(obj[0]);
  if (sthis) {
    PyObject *appended = zelvo_swig_object_append((PyObject *)sthis, obj[1]);
    if (!appended) return NULL;
    SWIG_Py_DECREF(appended);
  } else if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) {
    return NULL;
  }
  return SWIG_Py_Void();
}

// == and != of pointer objects compare their addresses; anything else, and
// an object that is no pointer object, is NotImplemented.  (The runtime's
// comparison tests the other object with the check above as written, so it
// could return a result with that check's error left set.)
SWIGINTERN PyObject *zelvo_swig_object_richcompare(PyObject *v, PyObject *w, int op) {
  if (PyErr_Occurred()) return NULL;
  if ((op != Py_EQ && op != Py_NE) || !zelvo_python::is_swig_object(w)) Py_RETURN_NOTIMPLEMENTED;
  const bool same = ((SwigPyObject *)v)->ptr == ((SwigPyObject *)w)->ptr;
  return PyBool_FromLong(same == (op == Py_EQ));
}

SWIGINTERN int zelvo_mend_swig_object_methods() {
  for (PyMethodDef *m = SwigPyObject_methods; m->ml_name != NULL; ++m) {
    if (strcmp(m->ml_name, "own") == 0) m->ml_meth = (PyCFunction)zelvo_swig_object_own;
    if (strcmp(m->ml_name, "acquire") == 0) m->ml_meth = (PyCFunction)zelvo_swig_object_acquire;
    if (strcmp(m->ml_name, "disown") == 0) m->ml_meth = (PyCFunction)zelvo_swig_object_disown;
    if (strcmp(m->ml_name, "append") == 0) m->ml_meth = (PyCFunction)zelvo_swig_object_append;
  }
  SwigPyObject_Type()->tp_richcompare = zelvo_swig_object_richcompare;
  return 0;
}

// Deleting a variable of cvar calls its write accessor with no value, which the
// accessors would read; every accessor gets Ellipsis instead, a value that none
// accepts, so that the deletion fails with the variable's own argument error.
namespace zelvo_python {
template <int (*Set)(PyObject *)>
int refuse_deletion(PyObject *value) {
  return Set(value != NULL ? value : Py_Ellipsis);
}
}  // namespace zelvo_python
#undef SWIG_addvarlink
#define SWIG_addvarlink(p, name, get_attr, set_attr) \
  SWIG_Python_addvarlink(p, name, get_attr, zelvo_python::refuse_deletion<set_attr>)
%}

// X_swigregister(cls) makes cls the proxy class of X's objects for the whole
// module (the generated proxy file calls it once per class).  The runtime
// takes cls's __swig_destroy__ as the function that frees X's objects, and
// calls it as a function of this module: anything else there (None, a Python
// function) made every later release of an X object read and call through
// an object that is no such function.  So cls must be a class whose
// __swig_destroy__ is X's own destroy function, or which has none; anything
// else is refused with TypeError and the registration stays as it was.
%{
#include <cstring>
#include <new>
#include <string>

namespace zelvo_python {
struct Registration {
  PyCFunction original;
  std::string name;     // X_swigregister
  std::string destroy;  // delete_X
  PyObject* functions;  // the module's dictionary (lives as long as the module)
};

SWIGINTERN PyObject* guarded_registration(PyObject* capsule, PyObject* cls) {
  Registration const* r = static_cast<Registration const*>(PyCapsule_GetPointer(capsule, "zelvo_python.Registration"));
  if (r == nullptr) return NULL;
  if (!PyType_Check(cls)) {
    PyErr_Format(PyExc_TypeError, "%s takes the proxy class of its type, not an object of type '%s'", r->name.c_str(),
                 Py_TYPE(cls)->tp_name);
    return NULL;
  }
  PyObject* destroy = PyObject_GetAttrString(cls, "__swig_destroy__");
  if (destroy == NULL) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return NULL;
    PyErr_Clear();
  } else {
    const bool own = destroy == PyDict_GetItemString(r->functions, r->destroy.c_str());
    Py_DECREF(destroy);
    if (!own) {
      PyErr_Format(PyExc_TypeError, "%s takes a proxy class whose __swig_destroy__ is %s", r->name.c_str(),
                   r->destroy.c_str());
      return NULL;
    }
  }
  return r->original(NULL, cls);
}

// Puts the guard in front of every X_swigregister of the method table
// 'methods' in the module dictionary 'functions'; false with a Python error
// when it cannot.
SWIGINTERN bool guard_registrations(PyMethodDef* methods, PyObject* functions) {
  static char const suffix[] = "_swigregister";
  const std::size_t n_suffix = sizeof(suffix) - 1;
  for (PyMethodDef* entry = methods; entry->ml_name != NULL; ++entry) {
    const std::size_t n = std::strlen(entry->ml_name);
    if (n <= n_suffix || std::strcmp(entry->ml_name + n - n_suffix, suffix) != 0) continue;
    // Both live as long as the process: the function objects refer to them.
    Registration* r = new (std::nothrow) Registration{entry->ml_meth, entry->ml_name,
                                                      "delete_" + std::string(entry->ml_name, n - n_suffix), functions};
    PyMethodDef* guard = new (std::nothrow) PyMethodDef{entry->ml_name, guarded_registration, METH_O, NULL};
    if (r == nullptr || guard == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    PyObject* capsule = PyCapsule_New(r, "zelvo_python.Registration", NULL);
    PyObject* function = capsule != NULL ? PyCFunction_New(guard, capsule) : NULL;
    Py_XDECREF(capsule);
    if (function == NULL) return false;
    const int failed = PyDict_SetItemString(functions, entry->ml_name, function);
    Py_DECREF(function);
    if (failed != 0) return false;
  }
  return true;
}
}  // namespace zelvo_python
%}

// Every function of the module runs inside a guard that turns a C++
// exception escaping its wrapper into a Python exception
// (support/wrapper_guard.hpp); the registration guards above call their
// wrappers, which throw nothing, directly.
%{
#include "support/wrapper_guard.hpp"
%}
%init %{
  zelvo_mend_swig_object_methods();
  if (!zelvo_python::guard_registrations(SwigMethods, md)) return -1;
  if (!zelvo_python::guard_wrappers(SwigMethods, SwigMethods_proxydocs)) return -1;
%}

%{
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include "support/in_use.hpp"
#include "support/module_support.hpp"
#include "runtime/messages.hpp"
%}

// Wrappers keep the interpreter lock; the parallel loop releases it only
// while the caller waits for its workers (see install_thread_hooks), and the
// long calls that run no Python give it up for their whole run
// (support/director_calls.i).
%nothreadallow;

%include <std_string.i>
%include <stdint.i>

// Every exception of the core becomes a Python exception carrying the core's
// reason (without a trailing line break); none may reach the interpreter.
%{
namespace zelvo_python {
// Call from inside a catch block.
inline void set_core_error(std::uint64_t errors_before) {
  const bool python_error_pending = PyErr_Occurred() != NULL;
  set_error_from_current_exception(errors_before);
  if (!python_error_pending) strip_trailing_newlines_of_pending_error();
}
}  // namespace zelvo_python
%}
%define ZELVO_CORE_CALL(ACTION)
  zelvo_python::CallScope zelvo_call_scope;
  const std::uint64_t zelvo_errors_before = ZLV::error_line_count();
  (void)zelvo_errors_before;
  try {
    ACTION
  } catch (...) {
    zelvo_python::set_core_error(zelvo_errors_before);
    SWIG_fail;
  }
%enddef
%exception {
  ZELVO_CORE_CALL($action)
}

// ---------------------------------------------------------------- objects and texts

// The object of a method or data-member getter is used without a test by the
// core, so None (or a shared holder of nothing) is refused with the argument
// error; a data-member setter refuses it the same way rather than ignoring the
// assignment.  Passing an object never changes its proxy's ownership.
//
// A destructor (delete_X) frees the object only when the proxy owns it, and
// then clears both the ownership and the address of the pointer object, so
// that a proxy used after an explicit delete_X raises the argument error
// instead of reaching freed memory, and is not freed a second time when it is
// collected.  None or a borrowed proxy: nothing happens.  A proxy of a
// derived class is handed to its own class's destructor, which releases the
// holder it owns (the base's would release only a converted copy).
%{
namespace zelvo_python {
constexpr bool is_destructor(char const* symname) {
  return symname[0] == 'd' && symname[1] == 'e' && symname[2] == 'l' && symname[3] == 'e' && symname[4] == 't' &&
         symname[5] == 'e' && symname[6] == '_';
}
// The destroy function registered for the class of an owning proxy given to
// the destructor 'symname' of one of its bases (delete_Element with a
// Quadrupole), which alone releases what the proxy owns; null when the proxy
// is of the destructor's own class.  A borrowed reference.
SWIGINTERN PyObject* own_class_destroy(SwigPyObject* sobj, char const* symname) {
  SwigPyClientData* data = sobj->ty ? (SwigPyClientData*)sobj->ty->clientdata : NULL;
  if (data == NULL || data->destroy == NULL || !PyCFunction_Check(data->destroy)) return NULL;
  char const* own_name = ((PyCFunctionObject*)data->destroy)->m_ml->ml_name;
  return (own_name != NULL && std::strcmp(own_name, symname) != 0) ? data->destroy : NULL;
}
// Whether destroying what the pointer object owns may free the object or take
// a proxy from a running call: always for a plain object; for a shared holder
// when a running call converted this very proxy or no other owner remains.
// (A proxy made for a method written in Python during a walk of that very
// lattice is one more owner, released freely.)  Shared holders of every
// class have the layout of std::shared_ptr<void>.
SWIGINTERN bool destroying_frees(SwigPyObject* sobj, InUse const& own) {
  if (sobj == NULL || sobj->ty == NULL || sobj->ptr == NULL) return true;
  if (std::strncmp(sobj->ty->name, "_p_std__shared_ptrT_", 20) != 0) return true;
  if (calls_holding((PyObject*)sobj) > (own.holds_listed() && own.pointer() == (PyObject*)sobj ? 1 : 0)) return true;
  return static_cast<std::shared_ptr<void> const*>(sobj->ptr)->use_count() <= 1;
}
}  // namespace zelvo_python
%}
//
// Every object argument is marked in use (support/in_use.hpp) from its
// conversion until the wrapper returns, and its pointer object is held as
// long: Python code that runs meanwhile (a later argument's __float__, a
// signal handler, an override) cannot free it.  A destructor refuses an
// object that a running call uses.
%{
namespace zelvo_python {

// The conversion of an object argument through the pointer object that
// in_use holds: the proxy's 'this' is looked up once.
inline int convert_held(InUse& in_use, PyObject* input, void** argp, swig_type_info* type, int flags) {
  PyObject* pointer = in_use.hold(input);
  if (pointer != NULL) return SWIG_ConvertPtr(pointer, argp, type, flags);
  if (input == Py_None) return SWIG_ConvertPtr(input, argp, type, flags);
  return SWIG_ERROR;
}
}  // namespace zelvo_python
%}
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0, zelvo_python::InUse in_use),
                        SWIGTYPE const *self (void *argp = 0, int res = 0, zelvo_python::InUse in_use) {
  res = zelvo_python::convert_held(in_use, $input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
  if (!zelvo_python::is_destructor("$symname") && !in_use.take($1, swig_obj)) SWIG_fail;
}
// (A check typemap has no $input: the object is the wrapper's first argument,
// swig_obj[0], whose pointer object in_use1 holds.)
%typemap(check, noblock=1) SWIGTYPE *self, SWIGTYPE const *self {
  if (zelvo_python::is_destructor("$symname")) {
    SwigPyObject *zelvo_this = (SwigPyObject *)in_use1.pointer();
    if (zelvo_this != NULL && zelvo_this->own == SWIG_POINTER_OWN) {
      if (zelvo_python::destroying_frees(zelvo_this, in_use1) &&
          zelvo_python::refuse_when_in_use($1, NULL, "$symname", "$symname" + 7, "freed")) SWIG_fail;
      // A base destructor given a derived proxy hands it to that class's
      // destructor, which releases the derived holder (not the base's).
      PyObject *zelvo_destroy = zelvo_python::own_class_destroy(zelvo_this, "$symname");
      if (zelvo_destroy != NULL) {
        in_use1.release();
        return PyObject_CallFunctionObjArgs(zelvo_destroy, swig_obj[0], NULL);
      }
      zelvo_this->own = 0;
      zelvo_this->ptr = 0;
    } else {
      $1 = 0;
    }
  } else if (!$1) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
}

// Other object arguments: the binding's own conversions, marked in use.
%typemap(in, noblock=1) SWIGTYPE * (void *argp = 0, int res = 0, zelvo_python::InUse in_use),
                        SWIGTYPE const * (void *argp = 0, int res = 0, zelvo_python::InUse in_use) {
  res = zelvo_python::convert_held(in_use, $input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
  if (!in_use.take($1, swig_obj)) SWIG_fail;
}
%typemap(in, noblock=1) SWIGTYPE & (void *argp = 0, int res = 0, zelvo_python::InUse in_use),
                        SWIGTYPE const & (void *argp = 0, int res = 0, zelvo_python::InUse in_use) {
  res = zelvo_python::convert_held(in_use, $input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    %argument_nullref("$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
  if (!in_use.take($1, swig_obj)) SWIG_fail;
}

// In-place operators (+=, *=, /= ...) change the object and return the proxy
// they were given, which keeps its ownership, so that every name bound to it
// stays valid whichever goes first.  Around their declarations in the class:
//   ZELVO_RETURNS_SELF(Frame)
//   Frame & operator*=(Frame const & other);
//   ZELVO_RETURNS_SELF_END(Frame)
%define ZELVO_RETURNS_SELF(TYPE...)
%typemap(out, noblock=1) TYPE & "$result = NULL;"
%typemap(argout, noblock=1) TYPE *self {
  Py_XDECREF($result);
  Py_INCREF($input);
  $result = $input;
}
%enddef
%define ZELVO_RETURNS_SELF_END(TYPE...)
%clear TYPE &;
%clear TYPE *self;
%enddef

// A borrowed proxy (an object inside its owner, such as a particle of a
// bunch) keeps the owner's proxy alive in its attribute zelvo_owner, so that
// dropping the owner never leaves it pointing to freed memory.  Around the
// declarations of the owner's members that return such references:
//   ZELVO_KEEPS_OWNER(Bunch6d)
//   Particle & get_particle(size_t i);
//   ZELVO_KEEPS_OWNER_END(Bunch6d)
%define ZELVO_KEEPS_OWNER(OWNER...)
%typemap(argout, noblock=1) OWNER *self, OWNER const *self {
  if ($result != NULL && $result != Py_None && PyObject_SetAttrString($result, "zelvo_owner", $input) != 0) {
    Py_CLEAR($result);
    SWIG_fail;
  }
}
%enddef
%define ZELVO_KEEPS_OWNER_END(OWNER...)
%clear OWNER *self;
%clear OWNER const *self;
%enddef

// Texts: a str, passed as its UTF-8 form for the duration of the call.  None
// is refused (the core uses names, file names and formats without a test);
// where the core gives a null text a meaning, apply NONE_ALLOWED:
//   %apply char const * NONE_ALLOWED { char const * description };
// A std::string argument (by value or const reference) is a copy of that
// form made for the call.  When memory is short for the UTF-8 form or the
// copy, the call raises MemoryError (not an argument error).
//
// File names (the arguments named filename, twiss_file or file, and the
// snapshot base name wp_basename) are refused with ValueError "embedded null
// byte" when they hold a NUL character, as Python's own file functions
// refuse them: the core would see the name cut at that character, and read
// or write another file.
%{
namespace zelvo_python {
// Whether the failed conversion of a text left an error that must reach the
// script as it is (MemoryError) rather than as the argument error.
inline bool text_error_stands() { return PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError); }

// ValueError "embedded null byte" and true when the n bytes of a file name
// hold a NUL.
inline bool refuse_embedded_null(char const* text, std::size_t n) {
  if (text == NULL || std::memchr(text, 0, n) == NULL) return false;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return true;
}
}  // namespace zelvo_python
%}
%fragment("zelvo_string_argument", "header", fragment="SWIG_AsPtr_std_string") {
namespace zelvo_python {
// The std::string of a text argument: SWIG_OK; an argument error code with
// no Python error left (SWIG_NullReferenceError for None); or an error code
// with the Python error that must reach the script set (MemoryError, and
// for a file name the ValueError of a NUL in it).
SWIGINTERN int string_argument(PyObject* obj, std::string& out, bool file_name) {
  try {
    if (PyUnicode_Check(obj)) {
      Py_ssize_t n = 0;
      char const* text = PyUnicode_AsUTF8AndSize(obj, &n);  // kept by the str
      if (text == NULL) {
        if (text_error_stands()) return SWIG_ERROR;
        PyErr_Clear();
        return SWIG_TypeError;  // not encodable (a lone surrogate)
      }
      if (file_name && refuse_embedded_null(text, (std::size_t)n)) return SWIG_ERROR;
      out.assign(text, (std::size_t)n);
      return SWIG_OK;
    }
    // Anything else as the binding runtime's own conversion takes it.
    std::string* ptr = 0;
    const int res = SWIG_AsPtr_std_string(obj, &ptr);
    if (!SWIG_IsOK(res)) return res;
    if (!ptr) return SWIG_NullReferenceError;  // None
    std::unique_ptr<std::string> made(SWIG_IsNewObj(res) ? ptr : NULL);
    if (file_name && refuse_embedded_null(ptr->data(), ptr->size())) return SWIG_ERROR;
    out = *ptr;
    return SWIG_OK;
  } catch (std::bad_alloc const&) {
    PyErr_NoMemory();
    return SWIG_ERROR;
  }
}
}  // namespace zelvo_python
}
%define ZELVO_STRING_ARGUMENT(NAME, IS_FILE)
%typemap(in, noblock=1, fragment="zelvo_string_argument") std::string NAME (int res) {
  res = zelvo_python::string_argument($input, $1, IS_FILE);
  if (!SWIG_IsOK(res) && PyErr_Occurred()) SWIG_fail;
  if (!SWIG_IsOK(res)) {
    %argument_fail(res == SWIG_NullReferenceError ? SWIG_TypeError : res, "$type", $symname, $argnum);
  }
}
%typemap(in, noblock=1, fragment="zelvo_string_argument") std::string const & NAME (int res, std::string temp) {
  res = zelvo_python::string_argument($input, temp, IS_FILE);
  if (!SWIG_IsOK(res) && PyErr_Occurred()) SWIG_fail;
  if (res == SWIG_NullReferenceError) {
    %argument_nullref("$type", $symname, $argnum);
  }
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = &temp;
}
%enddef
ZELVO_STRING_ARGUMENT(, false)
%apply std::string const & { std::string const & FILE_NAME };
ZELVO_STRING_ARGUMENT(FILE_NAME, true)
%apply std::string const & FILE_NAME { std::string const & filename, std::string const & twiss_file,
                                       std::string const & file, std::string const & wp_basename };

%apply char * { char const * NONE_ALLOWED };
%define ZELVO_TEXT_ARGUMENT(NAME, IS_FILE)
%typemap(in, noblock=1, fragment="SWIG_AsCharPtrAndSize") char const * NAME (int res, char *buf = 0, int alloc = 0, size_t size = 0) {
  res = SWIG_AsCharPtrAndSize($input, &buf, &size, &alloc);
  if (!SWIG_IsOK(res) && zelvo_python::text_error_stands()) SWIG_fail;
  if (!SWIG_IsOK(res) || !buf) {
    %argument_fail(SWIG_IsOK(res) ? SWIG_TypeError : res, "$type", $symname, $argnum);
  }
  if (IS_FILE && zelvo_python::refuse_embedded_null(buf, size - 1)) SWIG_fail;
  $1 = %reinterpret_cast(buf, $1_ltype);
}
%typemap(freearg, noblock=1, match="in") char const * NAME {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING, fragment="SWIG_AsCharPtrAndSize") char const * NAME {
  $1 = $input != Py_None && SWIG_CheckState(SWIG_AsCharPtrAndSize($input, 0, NULL, 0));
}
%enddef
ZELVO_TEXT_ARGUMENT(, false)
ZELVO_TEXT_ARGUMENT(FILE_NAME, true)
%apply char const * FILE_NAME { char const * filename };

// ---------------------------------------------------------------- kinds of classes
//
// A value class: the core copies it in and out.  Proxies own heap copies,
// results by value become new owned proxies, results by reference borrowed
// ones.
//   ZELVO_VALUE_CLASS(Frame)
//   class Frame { ... };
// X___assign__ (assignment, returning the assigned object itself):
//   ZELVO_ASSIGNMENT(Bunch6d)
// A shared class: proxies hold a std::shared_ptr holder; derived classes must
// be declared shared too, base first.
//   ZELVO_SHARED_CLASS(Parallel_ODE_Solver)
// A type without a proxy class, returned and accepted as a bare pointer object
// ("<Swig Object of type 'FourVector *' at 0x...>") that frees its object
// when it owns one:
//   ZELVO_BARE_POINTER_TYPE(FourVector)

%include <std_shared_ptr.i>

%define ZELVO_VALUE_CLASS(TYPE...)
%feature("novaluewrapper") TYPE;
%enddef

%define ZELVO_ASSIGNMENT(TYPE...)
%rename(__assign__) TYPE::operator=;
%enddef

// The object of a method of a shared class is held by a copy of its shared
// pointer for the whole call (a delete_X of the proxy, or of the last other
// owner, cannot free it meanwhile) and marked in use like any object.  A
// destructor deletes only the holder of an owning proxy.  A method that may
// change its object (not const) is refused while another running call's
// workers may be reading the object (ChangeRefusal; elements: element.i).
%{
namespace zelvo_python {
template <class T, class = void>
struct ChangeRefusal {
  static bool refuse(T const*, char const*, PyObject*) { return false; }
};
// RuntimeError and true when the change is refused; 'proxy' (the object's
// proxy) names the class in the message.
template <class T>
bool refuse_change_in_use(T const* object, char const* symname, PyObject* proxy) {
  return ChangeRefusal<T>::refuse(object, symname, proxy);
}
// The object a released proxy stood for, when the core still holds it and
// the proxy is the object's own Python object (a director's, user_classes.i);
// empty for every other class.
template <class T, class = void>
struct ReleasedDirector {
  static std::shared_ptr<T> find(PyObject*) { return std::shared_ptr<T>(); }
};
}  // namespace zelvo_python
%}
%define ZELVO_SHARED_SELF(CONST, TYPE...)
%typemap(in, noblock=1) CONST TYPE *self (void *argp = 0, int res = 0, std::shared_ptr< TYPE > tempshared,
                                          std::shared_ptr< TYPE > *smartarg = 0, zelvo_python::InUse in_use) {
  {
    int newmem = 0;
    PyObject *zelvo_pointer = in_use.hold($input);
    res = zelvo_pointer ? SWIG_ConvertPtrAndOwn(zelvo_pointer, &argp, $descriptor(std::shared_ptr< TYPE > *), %convertptr_flags, &newmem)
                        : ($input == Py_None ? SWIG_ConvertPtrAndOwn($input, &argp, $descriptor(std::shared_ptr< TYPE > *), %convertptr_flags, &newmem) : SWIG_ERROR);
    if (!SWIG_IsOK(res)) {
      %argument_fail(res, "$type", $symname, $argnum);
    }
    if (newmem & SWIG_CAST_NEW_MEMORY) {
      tempshared = *%reinterpret_cast(argp, std::shared_ptr< TYPE > *);
      delete %reinterpret_cast(argp, std::shared_ptr< TYPE > *);
    } else {
      smartarg = %reinterpret_cast(argp, std::shared_ptr< TYPE > *);
      if (smartarg) tempshared = *smartarg;
    }
    if (!tempshared && zelvo_pointer && !zelvo_python::is_destructor("$symname"))
      tempshared = zelvo_python::ReleasedDirector< TYPE >::find($input);
    $1 = %const_cast(tempshared.get(), $1_ltype);
    if (zelvo_python::is_destructor("$symname")) {
      if (!zelvo_pointer || ((SwigPyObject *)zelvo_pointer)->own != SWIG_POINTER_OWN) smartarg = 0;
    } else if (!in_use.take($1, swig_obj)) {
      SWIG_fail;
    } else if (!std::is_const< CONST int >::value && zelvo_python::refuse_change_in_use< TYPE >($1, "$symname", $input)) {
      SWIG_fail;
    }
  }
}
%enddef

%define ZELVO_SHARED_CLASS(TYPE...)
%shared_ptr(TYPE)
ZELVO_SHARED_SELF(, TYPE)
ZELVO_SHARED_SELF(const, TYPE)
%enddef

%{
namespace zelvo_python {

// The destroy function of a bare pointer type: frees the object of an owning
// pointer object once, when the object is collected.
template <class T>
PyObject* destroy_bare_pointer(PyObject*, PyObject* obj) {
  SwigPyObject* sobj = zelvo_python::swig_this(obj);
  if (sobj != NULL && sobj->own == SWIG_POINTER_OWN) {
    sobj->own = 0;
    delete static_cast<T*>(sobj->ptr);
  }
  return SWIG_Py_Void();
}

// Gives the type record a destroy function and no proxy class.  Its pointer
// objects must be made with SWIG_POINTER_NOSHADOW (the typemaps of
// ZELVO_BARE_POINTER_TYPE do so).
template <class T>
bool give_destructor(swig_type_info* type, char const* name) {
  static PyMethodDef method = {name, destroy_bare_pointer<T>, METH_O, NULL};
  static SwigPyClientData data = {NULL, NULL, NULL, NULL, 0, 0, NULL};
  if (type == NULL) return true;
  if (data.destroy == NULL) {
    data.destroy = PyCFunction_New(&method, NULL);
    if (data.destroy == NULL) return false;
  }
  if (type->clientdata == NULL) SWIG_TypeClientData(type, &data);
  return true;
}

}  // namespace zelvo_python
%}

%define ZELVO_BARE_POINTER_TYPE(TYPE...)
%types(TYPE *);
%feature("novaluewrapper") TYPE;
%typemap(out, noblock=1) TYPE {
  {
    TYPE *zelvo_copy = new (std::nothrow) TYPE(*&$1);
    if (!zelvo_copy) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
    $result = SWIG_NewPointerObj(zelvo_copy, $&1_descriptor, SWIG_POINTER_OWN | SWIG_POINTER_NOSHADOW);
  }
}
%typemap(out, noblock=1) TYPE *, TYPE const *, TYPE &, TYPE const & {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $1_descriptor, $owner | SWIG_POINTER_NOSHADOW);
}
%typemap(varout, noblock=1) TYPE, TYPE const {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr(&$1), $&1_descriptor, SWIG_POINTER_NOSHADOW);
}
%typemap(directorin, noblock=1) TYPE const & {
  $input = SWIG_NewPointerObj(SWIG_as_voidptr(&$1), $descriptor, SWIG_POINTER_NOSHADOW);
}
%init %{
  if (!zelvo_python::give_destructor< TYPE >(SWIG_TypeQuery(#TYPE " *"), "delete_" #TYPE)) return -1;
%}
%enddef
