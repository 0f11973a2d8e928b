// Conventions shared by every wrapper of the module.

%begin %{
// The core's parallel loops may call back into Python from worker threads;
// the wrapper must then take the interpreter lock (PyGILState) itself.
#define SWIG_PYTHON_THREADS
// The binding runtime's X_swiginit releases the result of appending a pointer
// object without testing it, so appending anything else would crash; its
// definition is set aside here and replaced below (zelvo_init_shadow_instance).
#define SWIG_Python_InitShadowInstance zelvo_swig_init_shadow_instance_unchecked
%}

%header %{
#undef SWIG_Python_InitShadowInstance
#define SWIG_Python_InitShadowInstance zelvo_init_shadow_instance
// X_swiginit(proxy, pointer object): sets the proxy's 'this', or appends the
// pointer object to the chain of the one it has ("Attempt to append a non
// SwigPyObject" for anything else).
SWIGINTERN PyObject *zelvo_init_shadow_instance(PyObject *args) {
  PyObject *obj[2];
  if (!SWIG_Python_UnpackTuple(args, "swiginit", 2, 2, obj)) return NULL;
  SwigPyObject *sthis = SWIG_Python_GetSwigThis(obj[0]);
  if (sthis) {
    PyObject *appended = SwigPyObject_append((PyObject *)sthis, obj[1]);
    if (!appended) return NULL;
    SWIG_Py_DECREF(appended);
  } else if (SWIG_Python_SetSwigThis(obj[0], obj[1]) != 0) {
    return NULL;
  }
  return SWIG_Py_Void();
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

%{
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include "support/module_support.hpp"
#include "runtime/messages.hpp"
%}

// Wrappers keep the interpreter lock; the parallel loop releases it only
// while the caller waits for its workers (see install_thread_hooks).
%nothreadallow;

%include <std_string.i>
%include <stdint.i>

// Every exception of the core becomes a Python exception carrying the core's
// reason; none may reach the interpreter.
%exception {
  const std::uint64_t zelvo_errors_before = ZLV::error_line_count();
  (void)zelvo_errors_before;
  try {
    $action
  } catch (...) {
    zelvo_python::set_error_from_current_exception(zelvo_errors_before);
    SWIG_fail;
  }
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
}  // namespace zelvo_python
%}
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0), SWIGTYPE const *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
// (A check typemap has no $input: the object is the wrapper's first argument,
// swig_obj[0].)
%typemap(check, noblock=1) SWIGTYPE *self, SWIGTYPE const *self {
  if (zelvo_python::is_destructor("$symname")) {
    SwigPyObject *zelvo_this = SWIG_Python_GetSwigThis(swig_obj[0]);
    PyObject *zelvo_destroy = zelvo_this != NULL && zelvo_this->own == SWIG_POINTER_OWN
                                  ? zelvo_python::own_class_destroy(zelvo_this, "$symname") : NULL;
    if (zelvo_destroy != NULL) {
      return PyObject_CallFunctionObjArgs(zelvo_destroy, swig_obj[0], NULL);
    } else if (zelvo_this != NULL && zelvo_this->own == SWIG_POINTER_OWN) {
      zelvo_this->own = 0;
      zelvo_this->ptr = 0;
    } else {
      $1 = 0;
    }
  } else if (!$1) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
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
%apply char * { char const * NONE_ALLOWED };
%typemap(in, noblock=1, fragment="SWIG_AsCharPtrAndSize") char const * (int res, char *buf = 0, int alloc = 0) {
  res = SWIG_AsCharPtrAndSize($input, &buf, NULL, &alloc);
  if (!SWIG_IsOK(res) || !buf) {
    %argument_fail(SWIG_IsOK(res) ? SWIG_TypeError : res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(buf, $1_ltype);
}
%typemap(freearg, noblock=1, match="in") char const * {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_STRING, fragment="SWIG_AsCharPtrAndSize") char const * {
  $1 = $input != Py_None && SWIG_CheckState(SWIG_AsCharPtrAndSize($input, 0, NULL, 0));
}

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

%define ZELVO_SHARED_CLASS(TYPE...)
%shared_ptr(TYPE)
%enddef

%{
namespace zelvo_python {

// The destroy function of a bare pointer type: frees the object of an owning
// pointer object once, when the object is collected.
template <class T>
PyObject* destroy_bare_pointer(PyObject*, PyObject* obj) {
  SwigPyObject* sobj = SWIG_Python_GetSwigThis(obj);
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
