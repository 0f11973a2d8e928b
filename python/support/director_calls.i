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
