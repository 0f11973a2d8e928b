// The classes that scripts subclass: UserElement (maps whole bunches),
// UserField (a field written in Python, integrated by the core like any
// field element), UserVisitor (walks lattices) and UserEffect (a collective
// effect: forces on the selected particles of a bunch, and new particles).  An instance of a Python
// subclass is backed by a director: a core object whose virtual operations
// call the Python methods of the same name, looked up at every call, so the
// core tracks and visits it like any other element or visitor.
//
// Threads.  The core calls get_field of a UserField from the workers of its
// parallel loops; every call into Python takes the interpreter lock on the
// thread it is made on (support/interpreter_lock.hpp), and the calls that can
// reach such a method give the lock up while they wait for their workers
// (support/director_calls.i).  An exception raised by a method is taken with
// the lock held, carried to the thread that called the core and raised there
// as it was raised (class, message, traceback).
//
// Base calls.  A method of these classes called on the very Python object
// that a director stands for (an override calling the base class's method,
// or a subclass that does not define it) runs the core class's own
// operation instead of calling Python again.
//
// Clones.  A director's clone is not forwarded to Python: it is a director
// copy forwarding to the same Python object, which the copy keeps alive.
// The script's own object is kept by no director of its own: it is freed
// once the script, its clones and the containers holding it let go.

// Methods are looked up on the Python object at every call (one assigned or
// removed at run time takes effect at the next call); nothing is cached.
%begin %{
#define SWIG_PYTHON_DIRECTOR_NO_VTABLE
// A TypeError that a script's method raised inside a call is that method's,
// not a wrong argument of an overloaded wrapper (zelvo_type_error_occurred).
#define SWIG_Python_TypeErrorOccurred zelvo_swig_type_error_occurred_as_written
%}
%header %{
#undef SWIG_Python_TypeErrorOccurred
#define SWIG_Python_TypeErrorOccurred zelvo_type_error_occurred
SWIGINTERN int zelvo_type_error_occurred(PyObject *obj) {
  if (obj == NULL && zelvo_python::pending_error_is_of_override()) return 0;
  return zelvo_swig_type_error_occurred_as_written(obj);
}
%}

%{
#include "effects/user_effect.hpp"
#include "elements/user_element.hpp"
#include "elements/user_field.hpp"
#include "elements/visitor.hpp"
#include "runtime/host_error.hpp"
#include "runtime/parallel_for.hpp"
#include "support/interpreter_lock.hpp"
%}

// Director calls take the lock on the thread they are made on, and are
// recorded on it as forwarded calls of their director (the macro is used
// in the directors' own methods only).
%header %{
#undef SWIG_PYTHON_THREAD_BEGIN_BLOCK
#undef SWIG_PYTHON_THREAD_END_BLOCK
#define SWIG_PYTHON_THREAD_BEGIN_BLOCK \
  zelvo_python::InterpreterLock _swig_thread_block;  \
  zelvo_python::ForwardedCall _swig_forwarded_call(this)
#define SWIG_PYTHON_THREAD_END_BLOCK _swig_thread_block.end()
// The disown functions keep the lock (they take a reference).
#undef SWIG_PYTHON_THREAD_BEGIN_ALLOW
#undef SWIG_PYTHON_THREAD_END_ALLOW
#define SWIG_PYTHON_THREAD_BEGIN_ALLOW
#define SWIG_PYTHON_THREAD_END_ALLOW

namespace zelvo_python {

// The forwarded calls of element directors running on this thread, innermost
// first, by the Python object each forwards to.
class ForwardedCall {
 public:
  template <class D>
  explicit ForwardedCall(D const* director) : outer_(innermost()) {
    if constexpr (std::is_base_of<Element, D>::value) {
      element_ = director;
      self_ = director->swig_get_self();
    }
    innermost() = this;
  }
  ~ForwardedCall() { innermost() = outer_; }
  ForwardedCall(ForwardedCall const&) = delete;
  ForwardedCall& operator=(ForwardedCall const&) = delete;

  // The element of the innermost forwarded call to self; null when none.
  static Element const* director_of(PyObject* self) {
    for (ForwardedCall const* c = innermost(); c != nullptr; c = c->outer_)
      if (c->self_ == self && c->element_ != nullptr) return c->element_;
    return nullptr;
  }

 private:
  static ForwardedCall const*& innermost() {
    thread_local ForwardedCall const* calls = nullptr;
    return calls;
  }
  ForwardedCall const* outer_;
  Element const* element_ = nullptr;
  PyObject* self_ = nullptr;
};

// The exception of a method written in Python, taken from the interpreter
// with the lock held on the thread that raised it.  hand_back() raises it
// again on the thread that called the core; a copy that is never handed back
// releases it (taking the lock for that).
class PythonError : public Swig::DirectorMethodException, public ZLV::HostError {
 public:
  explicit PythonError(char const* message) : Swig::DirectorMethodException(message) {
    // Ctrl-C received by the method itself (on the thread that handles
    // signals): the other parts of its loop stop too.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) ZLV::stop_loop_of_part();
    PyObject *type = NULL, *value = NULL, *traceback = NULL;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != NULL && traceback != NULL) PyException_SetTraceback(value, traceback);
    held_ = std::shared_ptr<Held>(new Held{type, value, traceback}, [](Held* h) {
      InterpreterLock lock;
      Py_XDECREF(h->type);
      Py_XDECREF(h->value);
      Py_XDECREF(h->traceback);
      delete h;
    });
  }
  void hand_back() const override {
    Held& h = *held_;
    PyErr_Restore(h.type, h.value, h.traceback);  // steals the references
    h.type = h.value = h.traceback = NULL;
  }

 private:
  struct Held {
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
  };
  std::shared_ptr<Held> held_;
};

[[noreturn]] inline void raise_python_error(char const* message) { throw PythonError(message); }

// A failed result conversion: the type error is set here and carried like
// any error of the method.
[[noreturn]] inline void raise_result_error(PyObject* type, char const* text) {
  if (!PyErr_Occurred()) PyErr_SetString(type, text);
  throw PythonError("");
}

}  // namespace zelvo_python
%}

// A director's Python object is the constructor's first argument: not an
// object of the module, converted as it is.
%typemap(check) PyObject *self "";

%define ZELVO_DIRECTOR_EXCEPT(CLASS)
%feature("director:except") %{
  if ($error != NULL) zelvo_python::raise_python_error("Error detected when calling '" #CLASS ".$symname'");
%}
%enddef

// ---------------------------------------------------------------- arguments and results

// The bunch handed to track and btrack: a borrowed proxy of the core's bunch
// itself (changes reach the tracked beam), valid during the call only; kept
// and used afterwards it raises ReferenceError.
%{
namespace zelvo_python {
class LentBunch {
 public:
  LentBunch() = default;
  ~LentBunch() {
    if (owner_ == NULL) return;
    InterpreterLock lock;
    ((SwigPyObject*)owner_)->ptr = NULL;
    Py_DECREF(owner_);
  }
  LentBunch(LentBunch const&) = delete;
  LentBunch& operator=(LentBunch const&) = delete;
  // A new proxy of the bunch, or null with a Python error.
  PyObject* lend(Bunch6d& bunch) {
    owner_ = SWIG_NewPointerObj(SWIG_as_voidptr(&bunch), SWIGTYPE_p_Bunch6d, SWIG_POINTER_NOSHADOW);
    if (owner_ == NULL) return NULL;
    return new_refs(owner_, Bunch6d_lent, 0, 1, false);
  }
  PyObject* lend(Bunch6dT& bunch) {
    owner_ = SWIG_NewPointerObj(SWIG_as_voidptr(&bunch), SWIGTYPE_p_Bunch6dT, SWIG_POINTER_NOSHADOW);
    if (owner_ == NULL) return NULL;
    return new_refs(owner_, Bunch6dT_lent, 0, 1, false);
  }

 private:
  PyObject* owner_ = NULL;
};
}  // namespace zelvo_python
%}
%typemap(directorin, noblock=1) Bunch6d & bunch (zelvo_python::LentBunch lent) {
  $input = lent.lend($1);
  if ($input == NULL) zelvo_python::raise_python_error("the bunch could not be handed to Python");
}

// The field of get_field: (E, B), a tuple or list of two items, each
// converted to a one-dimensional float array of at least three numbers
// (values after the third are ignored).  Not a pair, or items that do not
// convert: TypeError for the script ("Return value must be a tuple (Numpy
// array, Numpy array)." for the first).
%{
#include "support/director_results.hpp"
%}
%typemap(directorout, noblock=1) std::pair< StaticVector< 3 >, StaticVector< 3 > > {
  PyObject* zelvo_field = (PyObject*)$input;
  if ((!PyTuple_Check(zelvo_field) && !PyList_Check(zelvo_field)) || PySequence_Size(zelvo_field) != 2)
    zelvo_python::raise_result_error(PyExc_TypeError, "Return value must be a tuple (Numpy array, Numpy array).");
  if (!zelvo_python::field_vector(PySequence_Fast_GET_ITEM(zelvo_field, 0), &$result.first[0]) ||
      !zelvo_python::field_vector(PySequence_Fast_GET_ITEM(zelvo_field, 1), &$result.second[0]))
    throw zelvo_python::PythonError("Error detected when calling 'UserField.get_field'");
}

// The element handed to visit: the most-derived proxy (the Python object
// itself for an element written in Python).
%typemap(directorin, noblock=1) std::shared_ptr< Element > never_chosen {
  $input = zelvo_python::most_derived_element_proxy($1);
  if ($input == NULL) zelvo_python::raise_python_error("the element could not be handed to Python");
}
// The element of a typed visit (a volume, a sector bend, a screen, a
// sextupole, a multipole, a quadrupole, a time-dependent field): an owning
// proxy of the visited class (a Corrector, visited as a Multipole, comes as a
// Multipole) sharing ownership of the element with its container, like the
// element of the shared form, so that one kept by the script stays valid
// after the container and every other proxy are gone.  An element held by no
// shared pointer throws std::bad_weak_ptr, as the shared form does.
%{
namespace zelvo_python {
template <class T>
PyObject* visited_proxy(T* visited, swig_type_info* holder) {
  std::shared_ptr<T> shared = std::static_pointer_cast<T>(visited->shared_from_this());
  return SWIG_NewPointerObj(new std::shared_ptr<T>(std::move(shared)), holder, SWIG_POINTER_OWN);
}
}  // namespace zelvo_python
%}
%define ZELVO_VISITED_OWNED(T)
%typemap(directorin, noblock=1) T * visited {
  $input = zelvo_python::visited_proxy< T >($1, $descriptor(std::shared_ptr< T > *));
  if ($input == NULL) zelvo_python::raise_python_error("the element could not be handed to Python");
}
%enddef
ZELVO_VISITED_OWNED(Volume)
ZELVO_VISITED_OWNED(SBend)
ZELVO_VISITED_OWNED(Screen)
ZELVO_VISITED_OWNED(Sextupole)
ZELVO_VISITED_OWNED(Multipole)
ZELVO_VISITED_OWNED(Quadrupole)
ZELVO_VISITED_OWNED(TimeDependent_Field)

// The shared-pointer form of UserVisitor.visit is the director's only:
// UserVisitor_visit takes elements and lattices as the other two forms.
%typemap(typecheck, precedence=1100) std::shared_ptr< Element > never_chosen "$1 = 0;"
%typemap(in, noblock=1) std::shared_ptr< Element > never_chosen {
  %argument_fail(SWIG_TypeError, "Element *", $symname, $argnum);
}

// ---------------------------------------------------------------- construction and clones

%wrapper %{
extern "C++" {
namespace zelvo_python {
// A director whose clone is a director copy forwarding to the same Python
// object and holding a reference of its own (released with the copy).  The
// director the script made holds none: its Python object owns it, and lives
// as long as the script, a clone or a container (element_proxies.i) needs it.
template <class Director, class Core>
class Clonable : public Director, public HoldsItsPythonObject {
 public:
  Clonable(PyObject* self, double length_m) : Director(self, length_m) {}
  // A copy of the core part of 'original' (its Element settings, its length,
  // clones of its effects) forwarding to its Python object, and owning one
  // reference to it.  The copied director part carries the original's
  // ownership flag: with the flag clear, disowning the copy takes the
  // reference; with the flag set (an original that keeps its object itself)
  // disowning takes none and the reference is taken here.  Call with the
  // interpreter lock held.
  Clonable(Clonable const& original) : Director(original), HoldsItsPythonObject(), copy_(true) {
    PyObject* self = this->swig_get_self();
    const Py_ssize_t references = Py_REFCNT(self);
    this->swig_disown();
    if (Py_REFCNT(self) == references) this->swig_incref();
  }
  Clonable& operator=(Clonable const&) = delete;
  bool holds_its_python_object() const override { return copy_; }
  std::shared_ptr<Element> clone() const override {
    InterpreterLock lock;
    return std::make_shared<Clonable>(*this);
  }

 private:
  const bool copy_ = false;  // a clone, holding its own reference
};

// Whether obj is an instance of the proxy class of 'holder' (a Python
// subclass being built); false with no error otherwise.
inline bool is_instance_of_proxy_class(PyObject* obj, swig_type_info* holder) {
  SwigPyClientData* data = holder != NULL ? (SwigPyClientData*)holder->clientdata : NULL;
  if (data == NULL || data->klass == NULL) return false;
  const int is = PyObject_IsInstance(obj, data->klass);
  if (is < 0) PyErr_Clear();
  return is == 1;
}

// A director bound to an object that is no instance being built (the module
// function called directly) keeps that object alive at once: nothing ties
// the object to the director's proxy.
template <class D>
D* bound(D* director, PyObject* self, swig_type_info* holder) {
  if (!is_instance_of_proxy_class(self, holder)) director->swig_disown();
  return director;
}

template <class Director, class Core>
Core* new_user_class(PyObject* self, double length_m, swig_type_info* holder) {
  if (self != Py_None) return bound(new Clonable<Director, Core>(self, length_m), self, holder);
  return new Core(length_m);
}
}  // namespace zelvo_python
}
%}

%feature("action") UserElement::UserElement(double) %{
  result = zelvo_python::new_user_class<SwigDirector_UserElement, UserElement>(arg1, arg2, SWIGTYPE_p_std__shared_ptrT_UserElement_t);
%}
%feature("action") UserElement::UserElement() %{
  result = zelvo_python::new_user_class<SwigDirector_UserElement, UserElement>(arg1, 0.0, SWIGTYPE_p_std__shared_ptrT_UserElement_t);
%}
%feature("action") UserField::UserField(double) %{
  result = zelvo_python::new_user_class<SwigDirector_UserField, UserField>(arg1, arg2, SWIGTYPE_p_std__shared_ptrT_UserField_t);
%}
%feature("action") UserVisitor::UserVisitor() %{
  if (arg1 != Py_None)
    result = zelvo_python::bound(new SwigDirector_UserVisitor(arg1), arg1, SWIGTYPE_p_std__shared_ptrT_UserVisitor_t);
  else
    result = new UserVisitor();
%}
%feature("action") UserField::UserField() %{
  result = zelvo_python::new_user_class<SwigDirector_UserField, UserField>(arg1, 0.0, SWIGTYPE_p_std__shared_ptrT_UserField_t);
%}

// ---------------------------------------------------------------- released proxies

// A script may release the proxy of its UserElement or UserField
// (delete_UserField) while a container still holds the element, which goes
// on forwarding to the same Python object.  The methods that object's class
// does not define are found on the proxy's base, whose module function is
// called with the object itself: during a forwarded call that object stands
// for the director making the call (ForwardedCall), so such a base call
// still reaches it.  (Outside forwarded calls a released proxy is refused
// with the argument error, as every released proxy is.)
%header %{
namespace zelvo_python {
template <class T>
struct ReleasedDirector<T, typename std::enable_if<std::is_base_of<UserElement, T>::value ||
                                                   std::is_base_of<UserField, T>::value>::type> {
  static std::shared_ptr<T> find(PyObject* self) {
    Element const* director = ForwardedCall::director_of(self);
    return director != nullptr ? std::dynamic_pointer_cast<T>(std::const_pointer_cast<Element>(director->weak_from_this().lock()))
                               : std::shared_ptr<T>();
  }
};
}  // namespace zelvo_python
%}

// ---------------------------------------------------------------- copies
//
// copy.copy and copy.deepcopy are refused with TypeError.  The C++ object of
// an instance is bound to that one Python object (a subclass's director
// forwards every call to it): the copy protocol, which copies the Python
// attributes only, would give the copy the same C++ object, forwarding to the
// original.  Rebuilding a C++ object for the copy would need the subclass's
// own construction, which the protocol does not know.  A new instance is
// made by calling the class; clone() gives an element's core copy.
%define ZELVO_NOT_COPIED(CLASS, HINT)
%extend CLASS {
  %pythoncode %{
    def __copy__(self):
        """Refused: raises TypeError (see __deepcopy__)."""
        raise TypeError("cannot copy this " + type(self).__name__ + " with copy.copy or copy.deepcopy: "
                        "its C++ object forwards to this very Python object; " + HINT)

    def __deepcopy__(self, memo):
        """Refused: raises TypeError, as copy.copy does.  The C++ object of
        an instance forwards to that one Python object, which a copy of its
        attributes cannot rebuild; make a new instance instead (memo, the
        copy module's table, is not used)."""
        raise TypeError("cannot copy this " + type(self).__name__ + " with copy.copy or copy.deepcopy: "
                        "its C++ object forwards to this very Python object; " + HINT)
  %}
}
%enddef
ZELVO_NOT_COPIED(UserElement, "make a new one, or use clone() for a copy of the element forwarding to the same object")
ZELVO_NOT_COPIED(UserField, "make a new one, or use clone() for a copy of the element forwarding to the same object")
ZELVO_NOT_COPIED(UserVisitor, "make a new one")
ZELVO_NOT_COPIED(UserEffect, "make a new one")

// ---------------------------------------------------------------- classes

ZELVO_SHARED_CLASS(UserElement)
ZELVO_SHARED_CLASS(UserField)
ZELVO_SHARED_CLASS(UserVisitor)

%feature("director") UserElement;
%feature("director") UserField;
%feature("director") UserVisitor;
// Forwarded: the operations declared in the classes below, nothing inherited.
%feature("nodirector") UserElement::set_nsteps;
%feature("nodirector") UserElement::set_tt_nsteps;
%feature("nodirector") UserElement::set_sc_nsteps;
%feature("nodirector") UserElement::set_cfx_nsteps;
%feature("nodirector") UserElement::get_field;
%feature("nodirector") UserField::set_nsteps;
%feature("nodirector") UserField::set_tt_nsteps;
%feature("nodirector") UserField::set_sc_nsteps;
%feature("nodirector") UserField::set_cfx_nsteps;
%feature("nodirector") UserField::get_field(VectorNd const &, VectorNd const &, VectorNd const &, VectorNd const &) const;
%feature("nodirector") UserVisitor::visit(Element *);
%feature("nodirector") UserVisitor::visit(Lattice *);

ZELVO_DIRECTOR_EXCEPT(UserElement)
// A map of whole bunches: track(bunch) forward, btrack(bunch) backward, each
// bunch in order, then S moves by +-length (m).  The defaults write "must be
// overridden" on the error stream.
%feature("docstring") UserElement "
An element written in Python: subclass it and define track(bunch) (and
btrack(bunch) for backward tracking) to map whole bunches; after each the
bunch's S moves by the length.  The bunch handed to them is the one being
tracked (change it in place), valid during the call only.  Methods run
under the interpreter lock on whichever thread the core calls them; an
exception they raise reaches the script.";
class UserElement : public Element {
 public:
  %feature("docstring") UserElement "UserElement(length_m=0): an element of length length_m [m]; call it from the subclass's __init__.";
  UserElement(double length_m = 0);
  virtual ~UserElement();
  %feature("docstring") set_width "Sets the full transverse width w_m [m] (a Python subclass may override it).";
  virtual void set_width(double w_m);
  %feature("docstring") set_height "Sets the full transverse height h_m [m] (a Python subclass may override it).";
  virtual void set_height(double h_m);
  %feature("docstring") get_width "Returns the full transverse width [m] (a Python subclass may override it).";
  virtual double get_width() const;
  %feature("docstring") get_height "Returns the full transverse height [m] (a Python subclass may override it).";
  virtual double get_height() const;
  %feature("docstring") get_length "Returns the length [m] (a Python subclass may override it).";
  virtual double get_length() const;
  %feature("docstring") track "Maps the Bunch6d bunch forward through the element, in place (override it; the base prints that it must be overridden).";
  virtual void track(Bunch6d & bunch);
  %feature("docstring") btrack "Maps the Bunch6d bunch backward through the element, in place (override it; the base prints that it must be overridden).";
  virtual void btrack(Bunch6d & bunch);
};

ZELVO_DIRECTOR_EXCEPT(UserField)
// A field element: get_field(x, y, z [mm], t [mm/c]) -> (E [V/m], B [T]);
// the default is zero everywhere (a drift of the length, m).
%feature("docstring") UserField "
A field element written in Python: subclass it and define get_field(x, y,
z, t) returning (E, B), which the core integrates particle by particle like
any field element (on every worker thread, one call at a time under the
interpreter lock).  Positions in mm (z from the entrance), time in mm/c,
E in V/m, B in T.";
class UserField : public GenericField {
 public:
  %feature("docstring") UserField "UserField(length_m=0): a field element of length length_m [m]; call it from the subclass's __init__.";
  UserField(double length_m = 0);
  virtual ~UserField();
  %feature("docstring") set_width "Sets the full transverse width w_m [m] (a Python subclass may override it).";
  virtual void set_width(double w_m);
  %feature("docstring") set_height "Sets the full transverse height h_m [m] (a Python subclass may override it).";
  virtual void set_height(double h_m);
  %feature("docstring") get_width "Returns the full transverse width [m] (a Python subclass may override it).";
  virtual double get_width() const;
  %feature("docstring") get_height "Returns the full transverse height [m] (a Python subclass may override it).";
  virtual double get_height() const;
  %feature("docstring") get_length "Returns the length [m] (a Python subclass may override it).";
  virtual double get_length() const;
  %feature("docstring") set_length "Sets the length L_m [m].";
  virtual void set_length(double L_m);
  %feature("docstring") get_field "
The field at x_mm, y_mm, z_mm [mm] (z from the entrance) and t_mm [mm/c]:
override it to return (E, B), two sequences of three numbers, E [V/m]
and B [T]; any other result ends the call (the tracking) with TypeError.
Called with arrays, the core evaluates every point.
Returns [E, B] [V/m, T]: the base gives zero everywhere.";
  virtual std::pair< StaticVector< 3 >, StaticVector< 3 > > get_field(double x_mm, double y_mm, double z_mm,
                                                                      double t_mm) const;
  virtual std::pair< MatrixNd, MatrixNd > get_field(VectorNd const & x_mm, VectorNd const & y_mm,
                                                    VectorNd const & z_mm, VectorNd const & t_mm) const;
};

// visit from the object a director stands for (a subclass without visit,
// or an override calling the base) runs the default: the message.
%feature("action") UserVisitor::visit(Element *) %{
  if (zelvo_python::is_base_call(arg1, swig_obj[0])) arg1->UserVisitor::visit(arg2->shared_from_this());
  else arg1->visit(arg2);
%}
%feature("action") UserVisitor::visit(Lattice *) %{
  if (zelvo_python::is_base_call(arg1, swig_obj[0])) arg1->UserVisitor::visit(arg2->shared_from_this());
  else arg1->visit(arg2);
%}
%{
namespace zelvo_python {
template <class T>
bool is_base_call(T* object, PyObject* self) {
  Swig::Director* director = dynamic_cast<Swig::Director*>(object);
  return director != nullptr && director->swig_get_self() == self;
}
}  // namespace zelvo_python
%}

ZELVO_DIRECTOR_EXCEPT(UserVisitor)
%apply Element * visited { Element * element };
%apply Lattice * visited { Lattice * lattice };
// A walker: every element visited (and each lattice itself) reaches the
// Python method visit(element); should_stop() is asked before each entry.
// stop_at(element) makes should_stop() true once that element was visited.
%feature("docstring") UserVisitor "
A visitor written in Python: subclass it and define visit(element), which
receives each visited element as its own class (the lattice itself first),
and optionally should_stop().";
class UserVisitor : public Visitor {
 public:
  %feature("docstring") UserVisitor "UserVisitor(): call it from the subclass's __init__.";
  UserVisitor();
  virtual ~UserVisitor();
  %feature("docstring") visit "Called with each visited element (a lattice too), as its own class: override it (the base prints that it must be overridden).";
  virtual void visit(Element * element);
  virtual void visit(Lattice * lattice);
  virtual void visit(std::shared_ptr< Element > never_chosen);
  %feature("docstring") should_stop "True when the walk should end before the next entry: override it, or use stop_at.";
  virtual bool should_stop() const;
  %feature("docstring") stop_at "Makes should_stop() true once the element e has been visited.";
  void stop_at(std::shared_ptr< Element > const & e);
};

// ---------------------------------------------------------------- UserEffect
//
// compute_force(bunch, S_mm, dS_mm) (s-based) and compute_force(bunchT,
// dt_mm) (time-based) of a Python subclass receive a borrowed bunch of the
// selected particles (valid during the call; to be read: when every particle
// is selected it is the tracked bunch itself) and return (force, bunch), a
// list [force, bunch] or the force alone: an array (N, 3) or (3,) of forces
// in MeV/m, one row per particle received, and a bunch of new particles.  A
// result of another kind, a force of other dimensions, columns or rows ("in
// UserEffect() the returned force must be a 3-column matrix with as many
// rows as particles in the bunch"), a second item that is no bunch, or a
// force that is not numbers ends the call with TypeError (the step is not
// applied).  A force without rows, as the base's default returns after its
// message, gives the core's message and no force.  An exception of the method reaches the script
// that started the call (from any thread), the worker parts joined.
//
// Lifetime: the effect an element, lattice or volume holds is a clone that
// keeps the Python object alive while it exists; the object the script
// made keeps no reference to itself, so it is freed once the script and
// every container have let go (disown_UserEffect makes it keep itself).

// The bunch of compute_force (the tracked bunch itself when the selector
// takes all of it) is lent like the bunch of track, and marked in use for the
// call: a method that would resize or replace its records through the lent
// proxy is refused with RuntimeError.
%typemap(directorin, noblock=1) Bunch6d const & bunch (zelvo_python::LentBunch lent, zelvo_python::InUse in_use),
                                Bunch6dT const & bunch (zelvo_python::LentBunch lent, zelvo_python::InUse in_use) {
  if (!in_use.take(&$1, this)) zelvo_python::raise_python_error("the bunch could not be handed to Python");
  $input = lent.lend(const_cast< $1_basetype & >($1));
  if ($input == NULL) zelvo_python::raise_python_error("the bunch could not be handed to Python");
}

%{
namespace zelvo_python {
// The (force, bunch) that a Python compute_force returned for the 'received'
// particles handed to it, as the core takes it.  Results that cannot be used
// throw a TypeError carried to the script.
template <class Bunch>
std::pair<MatrixNd, Bunch> force_result(PyObject* result, std::size_t received, swig_type_info* bunch_type,
                                        char const* expected, char const* second) {
  std::pair<MatrixNd, Bunch> taken{MatrixNd(), Bunch(0)};
  const bool pair = (PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 2) ||
                    (PyList_Check(result) && PyList_GET_SIZE(result) == 2);
  if (!pair && !is_array(result)) raise_result_error(PyExc_TypeError, expected);
  if (!numpy_to_force_rows(pair ? PySequence_Fast_GET_ITEM(result, 0) : result, taken.first))
    throw PythonError("Error detected when calling 'UserEffect.compute_force'");
  // Nothing received, nothing to give a force to: any rows are taken.  A
  // force without rows (what the base's default returns, after its message)
  // is left to the core, which reports it and gives no force.
  if (received > 0 && !taken.first.empty() && taken.first.rows() != received)
    raise_result_error(PyExc_TypeError,
                       "in UserEffect() the returned force must be a 3-column matrix with as many rows as particles "
                       "in the bunch");
  if (pair) {
    void* bunch = nullptr;
    if (!SWIG_IsOK(SWIG_ConvertPtr(PySequence_Fast_GET_ITEM(result, 1), &bunch, bunch_type, 0)) || bunch == nullptr)
      raise_result_error(PyExc_TypeError, second);
    taken.second = *static_cast<Bunch const*>(bunch);
  }
  return taken;
}

// The result of a forwarded compute_force goes straight to the caller: the
// director made by the binding returns its result by copy, which for a force
// matrix of millions of rows costs more than the conversion; its override
// (UserEffectDirector) opens a slot that the result conversion fills instead.
template <class Pair>
struct ResultSlot {
  ResultSlot() : previous(active()) { active() = this; }
  ~ResultSlot() { active() = previous; }
  ResultSlot(ResultSlot const&) = delete;
  ResultSlot& operator=(ResultSlot const&) = delete;
  static ResultSlot*& active() {
    static thread_local ResultSlot* slot = nullptr;
    return slot;
  }
  Pair value;
  ResultSlot* const previous;
};
template <class Pair>
void deliver(Pair& c_result, Pair&& value) {
  if (ResultSlot<Pair>* slot = ResultSlot<Pair>::active())
    slot->value = std::move(value);
  else
    c_result = std::move(value);
}

// The effects whose forwarded compute_force runs on this thread now: a
// method of the Python object that calls UserEffect_compute_force on itself
// in a shortened form is then a base call.
inline std::vector<void const*>& effects_forwarding() {
  static thread_local std::vector<void const*> active;
  return active;
}
inline bool is_forwarding(void const* effect) {
  for (void const* e : effects_forwarding())
    if (e == effect) return true;
  return false;
}
}  // namespace zelvo_python
%}
%typemap(directorout, noblock=1) std::pair< MatrixNd, Bunch6d > {
  zelvo_python::deliver($result, zelvo_python::force_result< Bunch6d >((PyObject*)$input, bunch.size(),
      $descriptor(Bunch6d *), "Expected a tuple of (NumPy array, Bunch6d)", "Second element of the tuple must be a Bunch6d."));
}
%typemap(directorout, noblock=1) std::pair< MatrixNd, Bunch6dT > {
  zelvo_python::deliver($result, zelvo_python::force_result< Bunch6dT >((PyObject*)$input, bunch.size(),
      $descriptor(Bunch6dT *), "Expected a tuple of (NumPy array, Bunch6dT)", "Second element of the tuple must be a Bunch6dT."));
}

%wrapper %{
extern "C++" {
namespace zelvo_python {
// The director of a Python subclass of UserEffect.  Its clone forwards to
// the same Python object and holds a reference of its own (released with
// the clone); the director the script made holds none, so the Python object
// lives as long as the script or a container needs it, and no longer.
class UserEffectDirector : public SwigDirector_UserEffect {
 public:
  explicit UserEffectDirector(PyObject* self) : SwigDirector_UserEffect(self) {}
  UserEffectDirector(PyObject* self, UserEffect const& core) : SwigDirector_UserEffect(self) {
    UserEffect::operator=(core);
    swig_disown();  // the copy's own reference
  }
  std::shared_ptr<CollectiveEffect> clone() const override {
    InterpreterLock lock;
    return std::make_shared<UserEffectDirector>(swig_get_self(), *this);
  }
  std::pair<MatrixNd, Bunch6d> compute_force(Bunch6d const& bunch, double S_mm, double dS_mm) override {
    Forwarding mark(static_cast<UserEffect const*>(this));
    ResultSlot<std::pair<MatrixNd, Bunch6d> > slot;
    SwigDirector_UserEffect::compute_force(bunch, S_mm, dS_mm);  // its own result stays empty
    return std::move(slot.value);
  }
  std::pair<MatrixNd, Bunch6dT> compute_force(Bunch6dT const& bunch, double dt_mm) override {
    Forwarding mark(static_cast<UserEffect const*>(this));
    ResultSlot<std::pair<MatrixNd, Bunch6dT> > slot;
    SwigDirector_UserEffect::compute_force(bunch, dt_mm);
    return std::move(slot.value);
  }
  using UserEffect::compute_force;

 private:
  struct Forwarding {
    explicit Forwarding(void const* effect) { effects_forwarding().push_back(effect); }
    ~Forwarding() { effects_forwarding().pop_back(); }
  };
};
}  // namespace zelvo_python
}
%}

// UserEffect is abstract: only a Python subclass makes one.
%feature("action") UserEffect::UserEffect() %{
  if (arg1 == Py_None) {
    SWIG_SetErrorMsg(PyExc_RuntimeError, "accessing abstract class or protected constructor");
    SWIG_fail;
  }
  result = zelvo_python::bound(new zelvo_python::UserEffectDirector(arg1), arg1, SWIGTYPE_p_std__shared_ptrT_UserEffect_t);
%}
// The full forms called on the Python object itself (a subclass without
// compute_force, or an override calling the base) run the default: the
// message and an empty result.  The shortened forms reach the Python method,
// unless they are called from within it.
%feature("action") UserEffect::compute_force(Bunch6d const &, double, double) %{
  if (zelvo_python::is_base_call(arg1, swig_obj[0])) result = arg1->UserEffect::compute_force(*arg2, arg3, arg4);
  else result = arg1->compute_force(*arg2, arg3, arg4);
%}
%feature("action") UserEffect::compute_force(Bunch6dT const &, double) %{
  if (zelvo_python::is_base_call(arg1, swig_obj[0])) result = arg1->UserEffect::compute_force(*arg2, arg3);
  else result = arg1->compute_force(*arg2, arg3);
%}
%feature("action") UserEffect::compute_force(Bunch6d const &, double) %{
  if (zelvo_python::is_base_call(arg1, swig_obj[0]) && zelvo_python::is_forwarding(arg1))
    result = arg1->UserEffect::compute_force(*arg2, arg3, 0.0);
  else
    result = arg1->compute_force(*arg2, arg3, 0.0);
%}
%feature("action") UserEffect::compute_force(Bunch6d const &) %{
  if (zelvo_python::is_base_call(arg1, swig_obj[0]) && zelvo_python::is_forwarding(arg1))
    result = arg1->UserEffect::compute_force(*arg2, 0.0, 0.0);
  else
    result = arg1->compute_force(*arg2, 0.0, 0.0);
%}
%feature("action") UserEffect::compute_force(Bunch6dT const &) %{
  if (zelvo_python::is_base_call(arg1, swig_obj[0]) && zelvo_python::is_forwarding(arg1))
    result = arg1->UserEffect::compute_force(*arg2, 0.0);
  else
    result = arg1->compute_force(*arg2, 0.0);
%}

ZELVO_SHARED_CLASS(UserEffect)
%feature("director") UserEffect;
ZELVO_DIRECTOR_EXCEPT(UserEffect)

%feature("docstring") UserEffect
"UserEffect(): the base of a collective effect written in Python.

A subclass calls UserEffect.__init__(self) and defines
  compute_force(self, bunch, S_mm, dS_mm)   for s-based tracking
  compute_force(self, bunch, dt_mm)         for time-based tracking
(one method serves both, told apart by its arguments).  bunch holds the
particles the element's selector accepts (a Bunch6d or Bunch6dT lent for
the call), S_mm and dS_mm are the position and length of the step (mm),
dt_mm the time step (mm/c).  It returns (F, created): F an (N, 3) array of
forces in MeV/m, one row per particle received, in order (or a (3,) array
for one particle), and created a bunch of new particles that tracking
appends after the kick (Bunch6d(0) for none); F alone adds no particles.
A result of another kind or an F of another shape ends the tracking with
TypeError.  Attach it with add_collective_effect, like any effect.";
%feature("docstring") UserEffect::compute_force
"compute_force(bunch[, S_mm[, dS_mm]]) or compute_force(bunchT[, dt_mm])

Calls the effect's own compute_force on the bunch (omitted steps 0).
S_mm, dS_mm [mm]: the position and length of an s-based step.
dt_mm [mm/c]: the time step of a time-based bunch.
Called by a subclass on itself with every argument (or from its own
compute_force in any form) it runs the base: a message that compute_force
must be overridden, and [an empty array, an empty bunch].
Returns [F, created]: F [MeV/m] a new (N, 3) float64 array of forces and
created a new bunch of the particles the effect made.";

class UserEffect : public CollectiveEffect {
 public:
  UserEffect();
  virtual ~UserEffect();
  virtual std::pair< MatrixNd, Bunch6d > compute_force(Bunch6d const & bunch, double S_mm = 0, double dS_mm = 0);
  virtual std::pair< MatrixNd, Bunch6dT > compute_force(Bunch6dT const & bunch, double dt_mm = 0);
};
%feature("director:except", "");
