// The calls through which the core can reach a method written in Python on
// the workers of its parallel loops (a UserField's get_field): tracking a
// lattice or a view, and the field of an element at many points.  While such
// a call waits for its workers it gives the interpreter lock up
// (ZLV::AllowWaitRelease), so that each worker can take it for its calls
// into Python; every other call, and these on elements without any Python
// method, keep the lock from start to end.  The arguments are held and
// marked in use by the wrapper for the whole call.

%{
#include <optional>

#include "elements/visitor.hpp"
#include "lattice/lattice.hpp"
#include "lattice/lattice_view.hpp"
#include "runtime/parallel_for.hpp"
#include "volume/volume.hpp"

namespace zelvo_python {

// Whether the element, or an element inside it (a lattice), is backed by a
// Python object.
bool reaches_python(Element const* element);

// Before the core keeps an element the script handed over by reference: an
// element written in Python takes a reference to its Python object (it is
// disowned), so that the core never calls into a Python object the script
// dropped.
void hand_over(Element* element);

}  // namespace zelvo_python
%}

%header %{
namespace zelvo_python {
namespace {
class FindsDirector : public ConstVisitor {
 public:
  using ConstVisitor::visit;
  void visit(Element const* e) override { found = found || dynamic_cast<Swig::Director const*>(e) != nullptr; }
  // A volume is visited itself only: its placements are looked at here.
  void visit(Volume const* v) override {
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
  if (dynamic_cast<Swig::Director const*>(element) != nullptr) return true;
  FindsDirector finder;
  element->accept_(finder);
  return finder.found;
}

void hand_over(Element* element) {
  if (Swig::Director* director = dynamic_cast<Swig::Director*>(element)) director->swig_disown();
}

// The lock is given up only while waiting, and only for calls that can reach Python.
class WaitReleaseFor {
 public:
  explicit WaitReleaseFor(Element const* element) {
    if (reaches_python(element)) allow_.emplace();
  }

 private:
  std::optional<ZLV::AllowWaitRelease> allow_;
};
}  // namespace zelvo_python
%}

%define ZELVO_MAY_REACH_PYTHON(METHOD, ELEMENT)
%exception METHOD {
  zelvo_python::WaitReleaseFor zelvo_wait_release(ELEMENT);
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_MAY_REACH_PYTHON(Element::get_field, arg1)
ZELVO_MAY_REACH_PYTHON(UserField::get_field, arg1)
ZELVO_MAY_REACH_PYTHON(Lattice::track, arg1)
ZELVO_MAY_REACH_PYTHON(Lattice::btrack, arg1)
ZELVO_MAY_REACH_PYTHON(Lattice::get_field, arg1)
ZELVO_MAY_REACH_PYTHON(Lattice_view::track, arg1->get_lattice().get())

// Methods written in Python run in the middle of a walk or a tracking call
// (a visitor's visit, an element's track), which hold the lattice's list of
// entries: a change of the list then, of that lattice or of one it is nested
// in, is refused with RuntimeError, as is any change while another Python
// thread's call holds the lattice.
%{
namespace zelvo_python {
inline bool refuse_lattice_change(Lattice const* lattice, void const* call, char const* symname) {
  for (int depth = 0; lattice != nullptr && depth < 64; ++depth) {
    if (used_by_another_call(lattice, call)) {
      PyErr_Format(PyExc_RuntimeError,
                   "in method '%s': the Lattice is in use by a running call and its entries cannot be changed now",
                   symname);
      return true;
    }
    lattice = lattice->get_parent_lattice().get();
  }
  return false;
}
}  // namespace zelvo_python
%}
%define ZELVO_CHANGES_LATTICE(METHOD, LATTICE)
%exception METHOD {
  if (zelvo_python::refuse_lattice_change(LATTICE, swig_obj, "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_CHANGES_LATTICE(Lattice::append, arg1)
ZELVO_CHANGES_LATTICE(Lattice::append_ref, arg1)
ZELVO_CHANGES_LATTICE(Lattice::insert, arg1)
ZELVO_CHANGES_LATTICE(Lattice::insert_ref, arg1)
ZELVO_CHANGES_LATTICE(Lattice::__assign__, arg1)
ZELVO_CHANGES_LATTICE(Element::remove, arg1->get_parent_lattice().get())
ZELVO_CHANGES_LATTICE(Element::replace_with, arg1->get_parent_lattice().get())
ZELVO_CHANGES_LATTICE(Element::insert, arg1->get_parent_lattice().get())
ZELVO_CHANGES_LATTICE(Element::insert_ref, arg1->get_parent_lattice().get())
ZELVO_CHANGES_LATTICE(Element::insert_after, arg1->get_parent_lattice().get())
ZELVO_CHANGES_LATTICE(Element::insert_ref_after, arg1->get_parent_lattice().get())
