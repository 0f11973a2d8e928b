// Borrowed proxies of records that live inside a container: the particles of
// a bunch, the bunches of a beam, and a beam handed back by its own
// assignment.  Such a record moves when its container grows, shrinks or is
// rebuilt, and dies with it, so a proxy never holds its address.  It holds a
// reference (Ref) made of the container's pointer object, which it keeps
// alive, and the record's index; every use looks the record up again through
// the container and finds it only while the index is inside the container.
// A proxy whose record is gone raises ReferenceError; one that is still
// inside reads and writes the record now at its index.
//
// The pointer object of such a proxy has its own type record (ParticleRef
// and the others below) that converts to the record's class through
// resolve_ref, so every wrapper that takes the class accepts it.  Its
// ownership flag is clear (it owns no record); the references themselves are
// owned by a second pointer object in its chain, shared by all proxies made
// in one call (the items of one iteration), which frees them with the last
// of those proxies.
//
// Containers are reached through their own pointer objects, so a bunch taken
// from a beam finds its particles through the beam.

%{
#include <climits>
#include <cstddef>
#include <new>
#include <vector>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"

namespace zelvo_python {

// One kind of record inside one kind of container.
struct RefKind {
  swig_type_info** container_type;  // the container, as its proxies hold it
  swig_type_info** ref_type;        // the pointer objects of these references
  swig_type_info** element_type;    // the record's class (its proxy class)
  // Records in the container; null for a reference to the container itself.
  std::size_t (*size)(void* container);
  void* (*element)(void* container, std::size_t i);
  char const* element_name;
  char const* container_name;
};

struct RefBlock;
struct Ref {
  RefBlock* block;
  std::size_t index;
};

// The references made by one call, owned by one pointer object.
struct RefBlock {
  PyObject* owner;  // the container's pointer object, one reference
  RefKind const* kind;
  std::vector<Ref> refs;
  RefBlock(PyObject* owner_object, RefKind const* k) : owner(owner_object), kind(k) { Py_INCREF(owner); }
  ~RefBlock() { Py_DECREF(owner); }
  RefBlock(RefBlock const&) = delete;
  RefBlock& operator=(RefBlock const&) = delete;
};

struct ParticleRef;
struct ParticleTRef;
struct Bunch6dRef;
struct Bunch6dTRef;
struct BeamRef;
struct LentBunch6dRef;
struct LentBunch6dTRef;

template <class Container>
std::size_t records_in(void* c) { return static_cast<Container*>(c)->size(); }
template <class Container>
void* particle_of(void* c, std::size_t i) { return &static_cast<Container*>(c)->get_particle(i); }
template <class Container>
void* bunch_of(void* c, std::size_t i) { return &(*static_cast<Container*>(c))[i]; }
void* itself(void* c, std::size_t) { return c; }

const RefKind particles_of_Bunch6d = {&SWIGTYPE_p_Bunch6d, &SWIGTYPE_p_zelvo_python__ParticleRef, &SWIGTYPE_p_Particle,
                                      records_in<Bunch6d>, particle_of<Bunch6d>, "particle", "bunch"};
const RefKind particles_of_Bunch6dT = {&SWIGTYPE_p_Bunch6dT, &SWIGTYPE_p_zelvo_python__ParticleTRef,
                                       &SWIGTYPE_p_ParticleT, records_in<Bunch6dT>, particle_of<Bunch6dT>,
                                       "particle", "bunch"};
const RefKind bunches_of_Beam = {&SWIGTYPE_p_Beam, &SWIGTYPE_p_zelvo_python__Bunch6dRef, &SWIGTYPE_p_Bunch6d,
                                 records_in<Beam>, bunch_of<Beam>, "bunch", "beam"};
const RefKind bunches_of_BeamT = {&SWIGTYPE_p_BeamT, &SWIGTYPE_p_zelvo_python__Bunch6dTRef, &SWIGTYPE_p_Bunch6dT,
                                  records_in<BeamT>, bunch_of<BeamT>, "bunch", "beam"};
const RefKind Beam_itself = {&SWIGTYPE_p_Beam, &SWIGTYPE_p_zelvo_python__BeamRef, &SWIGTYPE_p_Beam, nullptr, itself,
                             "beam", "beam"};

// A bunch lent to a method written in Python for one call (the bunch that a
// UserElement's track receives): its container is a bare pointer object of
// the core's bunch, whose address is cleared when the call returns.
const RefKind Bunch6d_lent = {&SWIGTYPE_p_Bunch6d, &SWIGTYPE_p_zelvo_python__LentBunch6dRef, &SWIGTYPE_p_Bunch6d,
                              nullptr, itself, "bunch", "bunch"};
// The same for a time-based bunch (the bunch that a UserEffect's
// compute_force receives).
const RefKind Bunch6dT_lent = {&SWIGTYPE_p_Bunch6dT, &SWIGTYPE_p_zelvo_python__LentBunch6dTRef, &SWIGTYPE_p_Bunch6dT,
                               nullptr, itself, "bunch", "bunch"};

RefKind const* ref_kind(SwigPyObject const* obj) {
  static RefKind const* const kinds[] = {&particles_of_Bunch6d, &particles_of_Bunch6dT, &bunches_of_Beam,
                                         &bunches_of_BeamT, &Beam_itself, &Bunch6d_lent, &Bunch6dT_lent};
  if (obj == NULL) return nullptr;
  for (RefKind const* kind : kinds)
    if (obj->ty == *kind->ref_type) return kind;
  return nullptr;
}

// The container of a reference, or null when it no longer exists.
void* container_of(Ref const& ref) {
  void* container = nullptr;
  if (!SWIG_IsOK(SWIG_ConvertPtr(ref.block->owner, &container, *ref.block->kind->container_type, 0))) return nullptr;
  return container;
}

// The record a reference stands for, or null.  Sets no Python error: it also
// runs inside the type tests of overload dispatch.
void* resolve_ref(void* from) {
  if (from == nullptr) return nullptr;
  Ref const& ref = *static_cast<Ref const*>(from);
  RefKind const& kind = *ref.block->kind;
  void* container = container_of(ref);
  if (container == nullptr || (kind.size != nullptr && ref.index >= kind.size(container))) return nullptr;
  return kind.element(container, ref.index);
}

bool is_ref(PyObject* obj) { return ref_kind(zelvo_python::swig_this(obj)) != nullptr; }

// When obj is a reference whose record is gone: ReferenceError, true.
bool refuse_stale_ref(PyObject* obj) {
  SwigPyObject* sobj = zelvo_python::swig_this(obj);
  RefKind const* kind = ref_kind(sobj);
  if (kind == nullptr || sobj->ptr == nullptr) return false;
  Ref const& ref = *static_cast<Ref const*>(sobj->ptr);
  void* container = container_of(ref);
  if (kind->size == nullptr)
    PyErr_Format(PyExc_ReferenceError, "the %s of this proxy no longer exists", kind->container_name);
  else if (container == nullptr)
    PyErr_Format(PyExc_ReferenceError, "the %s that held %s %zu of this proxy no longer exists", kind->container_name,
                 kind->element_name, ref.index);
  else
    PyErr_Format(PyExc_ReferenceError, "%s %zu of this proxy is no longer in its %s, which now holds %zu",
                 kind->element_name, ref.index, kind->container_name, kind->size(container));
  return true;
}

// Borrowed proxies of records first .. first + count - 1 of the container
// whose proxy (or pointer object) is owner: a new list of them, or with
// as_list false the one proxy of record first.  Null with a Python error.
PyObject* new_refs(PyObject* owner, RefKind const& kind, std::size_t first, std::size_t count, bool as_list) {
  SwigPyObject* owner_this = zelvo_python::swig_this(owner);
  if (owner_this == NULL) {
    PyErr_SetString(PyExc_TypeError, "the container of a borrowed proxy has no pointer object");
    return NULL;
  }
  if (count > (std::size_t)PY_SSIZE_T_MAX) {
    PyErr_NoMemory();
    return NULL;
  }
  RefBlock* block = new (std::nothrow) RefBlock((PyObject*)owner_this, &kind);
  if (block == nullptr) return PyErr_NoMemory();
  try {
    block->refs.resize(count);
  } catch (std::bad_alloc const&) {
    delete block;
    return PyErr_NoMemory();
  }
  PyObject* storage = SwigPyObject_New(block, SWIGTYPE_p_zelvo_python__RefBlock, SWIG_POINTER_OWN);
  if (storage == NULL) {
    delete block;
    return NULL;
  }
  SwigPyClientData* data = (SwigPyClientData*)(*kind.element_type)->clientdata;
  PyObject* list = as_list ? PyList_New((Py_ssize_t)count) : NULL;
  PyObject* single = NULL;
  bool failed = as_list && list == NULL;
  for (std::size_t k = 0; k < count && !failed; ++k) {
    block->refs[k] = Ref{block, first + k};
    PyObject* pointer = SwigPyObject_New(&block->refs[k], *kind.ref_type, 0);
    if (pointer == NULL) {
      failed = true;
      break;
    }
    Py_INCREF(storage);
    ((SwigPyObject*)pointer)->next = storage;
    PyObject* proxy = pointer;
    if (data != NULL) {
      proxy = SWIG_Python_NewShadowInstance(data, pointer);
      Py_DECREF(pointer);
      if (proxy == NULL) {
        failed = true;
        break;
      }
    }
    if (as_list)
      PyList_SET_ITEM(list, (Py_ssize_t)k, proxy);
    else
      single = proxy;
  }
  Py_DECREF(storage);
  if (failed) {
    Py_XDECREF(list);
    Py_XDECREF(single);
    return NULL;
  }
  return as_list ? list : single;
}

// An iterator over the borrowed proxies of all records of the container.
PyObject* iterate_refs(PyObject* owner, RefKind const& kind, std::size_t count) {
  PyObject* list = new_refs(owner, kind, 0, count, true);
  if (list == NULL) return NULL;
  PyObject* iterator = PyObject_GetIter(list);
  Py_DECREF(list);
  return iterator;
}

// Python's length of a container: its size, at most the largest int.
int python_length(std::size_t n) { return n > (std::size_t)INT_MAX ? INT_MAX : (int)n; }

// The containers that hold the record of a reference, innermost first, from
// its pointer object (no Python code runs); stops at an owning container.
template <class Visit>
bool for_each_container(PyObject* pointer, Visit visit) {
  SwigPyObject* sobj = pointer != NULL && is_swig_object(pointer) ? (SwigPyObject*)pointer : NULL;
  for (int depth = 0; depth < 8 && sobj != NULL; ++depth) {
    RefKind const* kind = ref_kind(sobj);
    if (kind == nullptr || sobj->ptr == nullptr) break;
    Ref const& ref = *static_cast<Ref const*>(sobj->ptr);
    void* container = container_of(ref);
    if (container == nullptr) break;
    if (!visit(container)) return false;
    sobj = zelvo_python::swig_this(ref.block->owner);  // a pointer object: no look-up
  }
  return true;
}

// Marks the record at 'address' and, for a reference (whose pointer object
// in_use holds), every container up to the owning one.
bool take_with_containers(InUse& in_use, void* address, void const* call) {
  if (address == nullptr) return true;
  if (!in_use.take(address, call)) return false;
  return for_each_container(in_use.pointer(), [&](void* container) { return in_use.take(container, call); });
}

// A method that resizes, clears or replaces the storage of the object at
// 'address' (reached through the pointer object that in_use holds): refused
// with RuntimeError when another running call uses the object or any
// container that holds it.
bool refuse_change_in_use(InUse const& in_use, void* address, void const* call, char const* symname,
                          char const* class_name) {
  if (refuse_when_in_use(address, call, symname, class_name, "resized or replaced")) return true;
  bool refused = false;
  for_each_container(in_use.pointer(), [&](void* container) {
    refused = refuse_when_in_use(container, call, symname, class_name, "resized or replaced");
    return !refused;
  });
  return refused;
}

}  // namespace zelvo_python
%}

ZELVO_BARE_POINTER_TYPE(zelvo_python::RefBlock)

// What the pointer objects of references show in their text form; they own
// nothing (common.i refuses to make them owning).
%init %{
  zelvo_python::owns_nothing = [](SwigPyObject const* sobj) { return zelvo_python::ref_kind(sobj) != nullptr; };
  SWIGTYPE_p_zelvo_python__ParticleRef->str = "Particle * inside a Bunch6d";
  SWIGTYPE_p_zelvo_python__ParticleTRef->str = "ParticleT * inside a Bunch6dT";
  SWIGTYPE_p_zelvo_python__Bunch6dRef->str = "Bunch6d * inside a Beam";
  SWIGTYPE_p_zelvo_python__Bunch6dTRef->str = "Bunch6dT * inside a BeamT";
  SWIGTYPE_p_zelvo_python__BeamRef->str = "Beam * of a Beam proxy";
  SWIGTYPE_p_zelvo_python__LentBunch6dRef->str = "Bunch6d * lent for a call";
  SWIGTYPE_p_zelvo_python__LentBunch6dTRef->str = "Bunch6dT * lent for a call";
%}

%types(zelvo_python::ParticleRef = Particle) %{ return zelvo_python::resolve_ref($from); %}
%types(zelvo_python::ParticleTRef = ParticleT) %{ return zelvo_python::resolve_ref($from); %}
%types(zelvo_python::Bunch6dRef = Bunch6d) %{ return zelvo_python::resolve_ref($from); %}
%types(zelvo_python::Bunch6dTRef = Bunch6dT) %{ return zelvo_python::resolve_ref($from); %}
%types(zelvo_python::BeamRef = Beam) %{ return zelvo_python::resolve_ref($from); %}
%types(zelvo_python::LentBunch6dRef = Bunch6d) %{ return zelvo_python::resolve_ref($from); %}
%types(zelvo_python::LentBunch6dTRef = Bunch6dT) %{ return zelvo_python::resolve_ref($from); %}

// The argument conversions of a class whose proxies may be references: as
// the binding's own, plus ReferenceError for a reference whose record is
// gone.  A destructor given a reference frees nothing, whatever its
// ownership flag says.
%define ZELVO_BORROWABLE(TYPE)
%typemap(in, noblock=1) TYPE *self (void *argp = 0, int res = 0, zelvo_python::InUse in_use),
                        TYPE const *self (void *argp = 0, int res = 0, zelvo_python::InUse in_use) {
  res = zelvo_python::convert_held(in_use, $input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (zelvo_python::is_destructor("$symname")) {
    if (zelvo_python::is_ref(in_use.pointer() ? in_use.pointer() : $input)) argp = 0;
  } else if (!argp && zelvo_python::refuse_stale_ref($input)) {
    SWIG_fail;
  } else if (!zelvo_python::take_with_containers(in_use, argp, swig_obj)) {
    SWIG_fail;
  }
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(in, noblock=1) TYPE & (void *argp = 0, int res = 0, zelvo_python::InUse in_use),
                        TYPE const & (void *argp = 0, int res = 0, zelvo_python::InUse in_use) {
  res = zelvo_python::convert_held(in_use, $input, &argp, $descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    if (zelvo_python::refuse_stale_ref($input)) SWIG_fail;
    %argument_nullref("$type", $symname, $argnum);
  }
  if (!zelvo_python::take_with_containers(in_use, argp, swig_obj)) SWIG_fail;
  $1 = %reinterpret_cast(argp, $ltype);
}
%typemap(in, noblock=1) TYPE (void *argp = 0, int res = 0, zelvo_python::InUse in_use) {
  res = zelvo_python::convert_held(in_use, $input, &argp, $&descriptor, %convertptr_flags);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  if (!argp) {
    if (zelvo_python::refuse_stale_ref($input)) SWIG_fail;
    %argument_nullref("$type", $symname, $argnum);
  }
  $1 = *%reinterpret_cast(argp, $&ltype);
}
// Results by value: the value moves into the new owned proxy.
%typemap(out, noblock=1) TYPE {
  {
    TYPE *zelvo_copy = new (std::nothrow) TYPE(std::move(*&$1));
    if (!zelvo_copy) SWIG_exception_fail(SWIG_MemoryError, "out of memory");
    $result = SWIG_NewPointerObj(zelvo_copy, $&1_descriptor, SWIG_POINTER_OWN);
  }
}
%enddef

ZELVO_BORROWABLE(Particle)
ZELVO_BORROWABLE(ParticleT)
ZELVO_BORROWABLE(Bunch6d)
ZELVO_BORROWABLE(Bunch6dT)
ZELVO_BORROWABLE(Beam)

// Results that are records inside the method's own object: borrowed proxies
// of the record whose index is argument 2 (get_particle, __getitem__), and an
// iterator over all records (__iter__, declared as returning void and doing
// nothing itself).  Around the declarations:
//   ZELVO_RECORD_RESULTS(Particle, zelvo_python::particles_of_Bunch6d)
//   Particle & get_particle(size_t index);
//   ZELVO_RECORD_RESULTS_END(Particle)
%define ZELVO_RECORD_RESULTS(RECORD, KIND)
%typemap(out, noblock=1) RECORD & get_particle, RECORD const & get_particle, RECORD & __getitem__ {
  (void)$1;
  $result = zelvo_python::new_refs(swig_obj[0], KIND, (std::size_t)arg2, 1, false);
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) void __iter__ {
  $result = zelvo_python::iterate_refs(swig_obj[0], KIND, arg1->size());
  if (!$result) SWIG_fail;
}
%enddef
%define ZELVO_RECORD_RESULTS_END(RECORD)
%clear RECORD & get_particle;
%clear RECORD const & get_particle;
%clear RECORD & __getitem__;
%clear void __iter__;
%enddef

// Methods that resize, clear or replace their object's storage (append,
// resize, clear, set_phase_space, load, __assign__ ...): refused while
// another running call uses the object or a container that holds it, since
// that call may hold addresses inside the storage.  Before the class:
//   ZELVO_CHANGES_STORAGE(Bunch6d, append)
%define ZELVO_CHANGES_STORAGE(CLASS, METHOD)
%exception CLASS::METHOD {
  if (zelvo_python::refuse_change_in_use(in_use1, arg1, swig_obj, "$symname", #CLASS)) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
