// The calls through which the core can reach a method written in Python on
// the workers of its parallel loops (a UserField's get_field): tracking a
// lattice or a view (and what tracks it: autophase, the response matrix,
// orbit correction), running a volume, and the field of an element at many
// points.  While such a call waits for its workers it gives the interpreter
// lock up (ZLV::AllowWaitRelease), so that each worker can take it for its
// calls into Python.  The same calls on elements without any Python method
// are long calls that run no Python: they give the lock up from their first
// parallel loop to their end (WithoutInterpreterLock), so that other Python
// threads go on meanwhile, as during NumPy's long operations.  Every other
// call keeps the lock from start to end.  The arguments are held and marked
// in use by the wrapper for the whole call; the elements the call holds (or,
// for a field, reads) count as read by a running loop throughout, so that
// their changes are refused.
//
// Meanwhile other Python threads, and the methods written in Python that the
// call runs, may call into the module.  What they may not do:
// - track what the call tracks: the core takes a tracking call's elements
//   for its duration (elements/element_claims.hpp) and refuses a second call
//   with RuntimeError, so a field that tracks its own lattice, or a second
//   thread tracking the same lattice, is refused like any such call;
// - change an element the call's workers may be reading (common.i, the
//   element's own methods), or the entries and placements of the lattices
//   and volumes the call holds (below);
// - start such a call once the interpreter exits (module_support.hpp).

%{
#include <optional>
#include <typeinfo>

#include "elements/collective_effect.hpp"
#include "elements/element_claims.hpp"
#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "lattice/lattice_view.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"

namespace zelvo_python {

// Whether the element, or an element inside it (a lattice, a volume), is
// backed by a Python object or holds an effect that is.
bool reaches_python(Element const* element);

// Before the core keeps an element the script handed over by reference: an
// element written in Python is handed over as its keeping pointer
// (element_proxies.i), which keeps its Python object alive while the core
// holds it, so that the core never calls into a Python object the script
// dropped, and lets it go with the container.  False with MemoryError set
// when the pointer cannot be made.
bool hand_over(std::shared_ptr<Element>& element);

}  // namespace zelvo_python
%}

%header %{
namespace zelvo_python {
namespace {
// Whether an object of T's dynamic type is written in Python.  The answer
// is that of the type alone: the cross-cast (a walk of the class tree that
// compares type names) is asked once per type and thread, and a tracking
// call over a ring's thousands of entries of a few types reads the answer.
template <class T>
bool is_director(T const* object) {
  struct Known {
    std::type_info const* type;
    bool director;
  };
  constexpr std::size_t kept = 8;
  thread_local Known known[kept] = {};
  thread_local std::size_t next = 0;
  std::type_info const* type = &typeid(*object);
  for (Known const& k : known)
    if (k.type == type) return k.director;
  const bool director = dynamic_cast<Swig::Director const*>(object) != nullptr;
  known[next] = {type, director};
  next = (next + 1) % kept;
  return director;
}

// An element written in Python, or one that holds an effect written in
// Python (UserEffect).
bool is_or_holds_director(Element const* e) {
  if (is_director(e)) return true;
  for (std::shared_ptr<CollectiveEffect> const& effect : e->get_collective_effects())
    if (is_director(effect.get())) return true;
  return false;
}

class FindsDirector : public ConstVisitor {
 public:
  using ConstVisitor::visit;
  void visit(Element const* e) override { found = found || is_or_holds_director(e); }
  void visit(Lattice const* l) override { found = found || is_or_holds_director(l); }
  // A volume is visited itself only: its placements are looked at here.
  void visit(Volume const* v) override {
    found = found || is_or_holds_director(v);
    for (Volume::Placement const& p : v->get_element_placements()) {
      if (found) return;
      if (p.element) p.element->accept_(*this);
    }
  }
  bool should_stop() const override { return found; }
  bool found = false;
};
}  // namespace

bool reaches_python(Element const* element) {
  if (element == nullptr) return false;
  if (is_or_holds_director(element)) return true;
  FindsDirector finder;
  element->accept_(finder);
  return finder.found;
}

bool hand_over(std::shared_ptr<Element>& element) {
  try {
    element = keeping_pointer(element);
    return true;
  } catch (std::bad_alloc const&) {
    PyErr_NoMemory();
    return false;
  }
}

// The lock is given up only while waiting, and only for calls that can reach
// Python; a field evaluation also reads its elements for the call (no other
// thread changes them meanwhile).
class ReachingPython {
 public:
  // False with RuntimeError (MemoryError) set when the call cannot start.
  bool start(Element const* element, bool reads_fields, char const* symname) {
    const bool python = reaches_python(element);
    runs_without_lock_ = turn_.start(!python);
    if (!python) {
      try {
        if (reads_fields && element != nullptr) reading_.emplace(*element);
      } catch (std::bad_alloc const&) {
        PyErr_NoMemory();
        return false;
      }
      return true;
    }
    if (interpreter_ending()) {
      PyErr_Format(PyExc_RuntimeError,
                   "in method '%s': the interpreter is exiting; a call that runs methods written in Python cannot "
                   "start now",
                   symname);
      return false;
    }
    try {
      if (reads_fields) reading_.emplace(*element);
    } catch (std::bad_alloc const&) {
      PyErr_NoMemory();
      return false;
    }
    allow_.emplace();
    return true;
  }
  // Whether the call may give the interpreter lock up for its loops.
  bool runs_without_lock() const { return runs_without_lock_; }

 private:
  LongCallTurn turn_;
  bool runs_without_lock_ = false;
  std::optional<FieldReading> reading_;
  std::optional<ZLV::AllowWaitRelease> allow_;
};
}  // namespace zelvo_python
%}

// Tracking a lattice (or a stretch of it) holds the lattice's tree
// (elements/element_claims.hpp), then sets the call up (per-entry
// preparations that grow with the lattice) before its first loop.  Without
// Python methods the wrapper marks the tree as read by the call
// (FieldReading, which excludes no tracking, so that the core's own claims
// decide as before) and gives the lock up at once: the core's claims and
// set-up run without it too, and every change of the tree from another
// thread is refused from the start, as while a loop runs.
%{
namespace zelvo_python {
class TrackingWithoutLock {
 public:
  TrackingWithoutLock(bool wanted, Lattice const* lattice) {
    if (wanted && lattice != nullptr) reading_.emplace(*lattice);
    unlocked_.emplace(wanted);
    if (reading_) unlocked_->give_up_now();
  }

 private:
  std::optional<FieldReading> reading_;
  std::optional<WithoutInterpreterLock> unlocked_;  // first to end
};
}  // namespace zelvo_python
%}
%define ZELVO_TRACKS_LATTICE(METHOD, LATTICE)
%exception METHOD {
  zelvo_python::ReachingPython zelvo_reaching;
  if (!zelvo_reaching.start(LATTICE, false, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL(zelvo_python::TrackingWithoutLock zelvo_unlocked(zelvo_reaching.runs_without_lock(), LATTICE); $action)
}
%enddef

// (The scope without the lock lives inside the call's try block: it takes
// the lock back before a failure is turned into a Python exception.)
%define ZELVO_MAY_REACH_PYTHON(METHOD, ELEMENT)
%exception METHOD {
  zelvo_python::ReachingPython zelvo_reaching;
  if (!zelvo_reaching.start(ELEMENT, false, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL(zelvo_python::WithoutInterpreterLock zelvo_unlocked(zelvo_reaching.runs_without_lock()); $action)
}
%enddef
%define ZELVO_READS_FIELDS(METHOD, ELEMENT)
%exception METHOD {
  zelvo_python::ReachingPython zelvo_reaching;
  if (!zelvo_reaching.start(ELEMENT, true, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL(zelvo_python::WithoutInterpreterLock zelvo_unlocked(zelvo_reaching.runs_without_lock()); $action)
}
%enddef
ZELVO_READS_FIELDS(Element::get_field, arg1)
ZELVO_READS_FIELDS(UserField::get_field, arg1)
ZELVO_TRACKS_LATTICE(Lattice::track, arg1)
ZELVO_TRACKS_LATTICE(Lattice::btrack, arg1)
ZELVO_MAY_REACH_PYTHON(Lattice::autophase, arg1)
ZELVO_MAY_REACH_PYTHON(Lattice::get_response_matrix, arg1)
ZELVO_MAY_REACH_PYTHON(Lattice::orbit_correction, arg1)
ZELVO_TRACKS_LATTICE(Lattice_view::track, arg1->get_lattice().get())
ZELVO_MAY_REACH_PYTHON(Lattice_view::autophase, arg1->get_lattice().get())

// What a tracking call writes into the elements it holds (the lattice's
// transport table and lost particles, a screen's recorded bunches) and the
// lattice's own step counts, which it reads: refused with RuntimeError while
// the holder's workers may be running, or while it runs without the
// interpreter lock (another Python thread would read storage that the call
// is filling in).
%{
namespace zelvo_python {
inline bool refuse_while_running(Element const* element, PyObject* proxy, char const* symname, char const* what) {
  if (element == nullptr || !element->in_use_by_running_loop()) return false;
  PyErr_Format(PyExc_RuntimeError, "in method '%s': the %s is in use by a running call and %s now", symname,
               Py_TYPE(proxy)->tp_name, what);
  return true;
}
}  // namespace zelvo_python
%}
%define ZELVO_WHILE_RUNNING(METHOD, WHAT)
%exception METHOD {
  if (zelvo_python::refuse_while_running(arg1, swig_obj[0], "$symname", WHAT)) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_WHILE_RUNNING(Lattice::get_transport_table, "its results cannot be read")
ZELVO_WHILE_RUNNING(Lattice::get_lost_particles, "its results cannot be read")
ZELVO_WHILE_RUNNING(Lattice::set_sc_nsteps, "cannot be changed")
ZELVO_WHILE_RUNNING(Lattice::set_cfx_nsteps, "cannot be changed")
ZELVO_WHILE_RUNNING(Screen::get_bunch, "its results cannot be read")
ZELVO_WHILE_RUNNING(Screen::get_beam, "its results cannot be read")

// Methods written in Python run in the middle of a walk or a tracking call
// (a visitor's visit, an element's track), which hold the lattice's list of
// entries or the volume's placements: a change of the list then, of that
// lattice or volume or of a lattice it is nested in, is refused with
// RuntimeError, as is any change while another Python thread's call holds
// it (walks it, or tracks it or a lattice it is part of).  The element-side
// edits (remove, replace_with, the insertions) are refused by the same rule
// for the container they would change.
%{
namespace zelvo_python {
inline bool refuse_lattice_change(Lattice const* lattice, void const* call, char const* symname) {
  for (int depth = 0; lattice != nullptr && depth < 64; ++depth) {
    if (used_by_another_call(lattice, call) || lattice->in_use()) {
      PyErr_Format(PyExc_RuntimeError,
                   "in method '%s': the Lattice is in use by a running call and its entries cannot be changed now",
                   symname);
      return true;
    }
    lattice = lattice->get_parent_lattice().get();
  }
  return false;
}

// RuntimeError and true while the volume is tracking (any caller).
inline bool refuse_while_tracking(Volume const* volume, char const* symname) {
  if (volume == nullptr || !volume->is_tracking()) return false;
  PyErr_Format(PyExc_RuntimeError, "in method '%s': the Volume is tracking in a running call and cannot be used now",
               symname);
  return true;
}

// RuntimeError and true while the volume tracks, or while another running
// call holds it (a walk over its placements, a run of a lattice it is in).
inline bool refuse_placements_change(Volume const* volume, void const* call, char const* symname) {
  if (refuse_while_tracking(volume, symname)) return true;
  if (volume == nullptr || (!used_by_another_call(volume, call) && !volume->in_use())) return false;
  PyErr_Format(PyExc_RuntimeError,
               "in method '%s': the Volume is in use by a running call and its placements cannot be changed now",
               symname);
  return true;
}

// The container an element-side edit changes: its parent lattice, or
// without one its parent volume (Element::remove and replace_with).
inline bool refuse_container_change(Element const* element, void const* call, char const* symname) {
  if (element == nullptr) return false;
  if (std::shared_ptr<Lattice> lattice = element->get_parent_lattice())
    return refuse_lattice_change(lattice.get(), call, symname);
  if (std::shared_ptr<Volume> volume = element->get_parent_volume())
    return refuse_placements_change(volume.get(), call, symname);
  return false;
}
}  // namespace zelvo_python
%}
// The lattice handed to such a change (appended or inserted as one entry, or
// whose entries are taken) is walked by it: its length sums the lengths of
// its entries, which calls the get_length of an element written in Python.
// A shared-pointer argument is not marked in use by its conversion, so the
// change marks it for the call: a method that would change that lattice's
// entries in the middle of the walk is refused like any change of a lattice
// a running call holds.
%{
namespace zelvo_python {
template <class T>
bool mark_walked_lattice(InUse& in_use, std::shared_ptr<T> const& argument, void const* call) {
  Lattice const* lattice = dynamic_cast<Lattice const*>(argument.get());
  return lattice == nullptr || in_use.take(lattice, call);
}
template <class T>
bool mark_walked_lattice(InUse&, T const*, void const*) {  // marked by its conversion
  return true;
}
}  // namespace zelvo_python
%}
// The change itself holds its lattice as a running call does
// (elements/element_claims.hpp) from its check to its end: a method written
// in Python that it runs (that get_length) may let another thread start a
// track of that lattice, which is then refused instead of running over
// entries the change is about to move.
%define ZELVO_CHANGES_LATTICE(METHOD, LATTICE)
%exception METHOD {
  if (zelvo_python::refuse_lattice_change(LATTICE, swig_obj, "$symname")) SWIG_fail;
  zelvo_python::InUse zelvo_walked;
  if (!zelvo_python::mark_walked_lattice(zelvo_walked, arg2, swig_obj)) SWIG_fail;
  ElementClaims zelvo_changing("$symname");
  ZELVO_CORE_CALL(zelvo_changing.take(*LATTICE); $action)
}
%enddef
ZELVO_CHANGES_LATTICE(Lattice::append, arg1)
ZELVO_CHANGES_LATTICE(Lattice::append_ref, arg1)
ZELVO_CHANGES_LATTICE(Lattice::insert, arg1)
ZELVO_CHANGES_LATTICE(Lattice::insert_ref, arg1)
ZELVO_CHANGES_LATTICE(Lattice::__assign__, arg1)
%define ZELVO_CHANGES_CONTAINER(METHOD)
%exception METHOD {
  if (zelvo_python::refuse_container_change(arg1, swig_obj, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_CHANGES_CONTAINER(Element::remove)
ZELVO_CHANGES_CONTAINER(Element::replace_with)
ZELVO_CHANGES_CONTAINER(Element::insert)
ZELVO_CHANGES_CONTAINER(Element::insert_ref)
ZELVO_CHANGES_CONTAINER(Element::insert_after)
ZELVO_CHANGES_CONTAINER(Element::insert_ref_after)

// A walk with accept runs the visitor's methods, written in Python, between
// the entries it walks: those of the lattice and of every lattice nested in
// it, or the placements of the volume and the entries of every lattice among
// them (and nested in those).  The walk holds each of these containers for
// its whole call, as a running call holds its arguments, so that a change of
// their entries or placements from a visit, or from another Python thread
// meanwhile, is refused as above instead of moving the list the walk is
// going through.  A volume met as an entry is visited itself only (its
// placements are not walked) and is not held; a walk of its own
// (Volume.accept from a visit) holds it.
%{
#include <unordered_set>

namespace zelvo_python {
class WalkHolds {
 public:
  // False with MemoryError set when the marks cannot be recorded.
  bool hold(Lattice const* lattice) { return hold_trees(lattice, nullptr); }
  bool hold(Volume const* volume) { return volume == nullptr || hold_trees(nullptr, volume); }

 private:
  bool hold_trees(Lattice const* lattice, Volume const* volume) {
    try {
      std::vector<Lattice const*> pending;
      if (lattice != nullptr) pending.push_back(lattice);
      if (volume != nullptr) {
        if (!marks_.take(volume)) return false;
        for (Volume::Placement const& p : volume->get_element_placements())
          if (auto const* l = dynamic_cast<Lattice const*>(p.element.get())) pending.push_back(l);
      }
      // A lattice nested more than once is held once.
      std::unordered_set<Lattice const*> held;
      while (!pending.empty()) {
        Lattice const* l = pending.back();
        pending.pop_back();
        if (!held.insert(l).second) continue;
        if (!marks_.take(l)) return false;
        for (Lattice::Element_3d const& entry : l->get_entries())
          if (auto const* nested = dynamic_cast<Lattice const*>(entry.element.get())) pending.push_back(nested);
      }
      return true;
    } catch (std::bad_alloc const&) {
      PyErr_NoMemory();
      return false;
    }
  }

  InUseMany marks_;
};
}  // namespace zelvo_python
%}
%define ZELVO_WALK(METHOD)
%exception METHOD {
  zelvo_python::WalkHolds zelvo_walk;
  if (!zelvo_walk.hold(arg1)) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_WALK(Lattice::accept)
ZELVO_WALK(Volume::accept)

// The collective effects of an element are read by reference throughout its
// tracking: the step schedule walks the list while each effect runs, and an
// effect written in Python lets other threads (and itself) run meanwhile.  So
// every change of the list (adding, clearing, an assignment that copies
// another element's effects, the Absorber's switches that rebuild it) is
// refused with RuntimeError while any running call holds the element
// (elements/element_claims.hpp) or the volume is tracking, not only while its
// workers run as for the other setters.
%{
namespace zelvo_python {
inline bool refuse_effects_change(Element const* element, PyObject* proxy, char const* symname) {
  if (element == nullptr) return false;
  Volume const* volume = dynamic_cast<Volume const*>(element);
  if (!element->in_use() && (volume == nullptr || !volume->is_tracking())) return false;
  PyErr_Format(PyExc_RuntimeError, "in method '%s': the %s is in use by a running call and cannot be changed now",
               symname, Py_TYPE(proxy)->tp_name);
  return true;
}
}  // namespace zelvo_python
%}
%define ZELVO_CHANGES_EFFECTS(METHOD)
%exception METHOD {
  if (zelvo_python::refuse_effects_change(arg1, swig_obj[0], "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_CHANGES_EFFECTS(Element::add_collective_effect)
ZELVO_CHANGES_EFFECTS(Element::clear_collective_effects)
ZELVO_CHANGES_EFFECTS(Element::__assign__)
ZELVO_CHANGES_EFFECTS(Absorber::enable_log_term)
ZELVO_CHANGES_EFFECTS(Absorber::disable_log_term)
ZELVO_CHANGES_EFFECTS(Absorber::enable_fruehwirth_model)
ZELVO_CHANGES_EFFECTS(Absorber::disable_fruehwirth_model)
ZELVO_CHANGES_EFFECTS(Absorber::enable_wentzel_model)
ZELVO_CHANGES_EFFECTS(Absorber::disable_wentzel_model)
ZELVO_CHANGES_EFFECTS(Absorber::enable_multiple_coulomb_scattering)
ZELVO_CHANGES_EFFECTS(Absorber::disable_multiple_coulomb_scattering)
ZELVO_CHANGES_EFFECTS(Absorber::enable_energy_straggling)
ZELVO_CHANGES_EFFECTS(Absorber::disable_energy_straggling)
ZELVO_CHANGES_EFFECTS(Absorber::enable_stopping_power)
ZELVO_CHANGES_EFFECTS(Absorber::disable_stopping_power)
