#ifndef ZELVO_ELEMENTS_VISITOR_HPP
#define ZELVO_ELEMENTS_VISITOR_HPP

// Walkers over the elements of a beamline.  A walk starts at an element's
// accept_; each element calls the visit overload of its own kind, so a
// visitor can treat some kinds specially and every other element through the
// generic visit(Element*).  The typed overloads forward to visit(Element*) by
// default; visit(Lattice*) does not, so a visitor that overrides only the
// generic overload sees the elements of a lattice but not the lattice itself.
// Each default is defined beside its kind (the magnets, the screen, the
// volume in their own rooms), so that this room needs none of them.
//
// A container walks its entries in order and asks should_stop() before each
// one (not before its own visit): walk_entries below.  A nested lattice runs
// the same walk, so the walk is depth-first in beamline order.
//
// Visitor receives non-const pointers (it may change the elements),
// ConstVisitor const ones.  Walks run on the calling thread; a visitor must
// not be shared between concurrent walks.

#include <memory>

class Element;
class Lattice;
class Multipole;
class Sextupole;
class Quadrupole;
class SBend;
class Screen;
class TimeDependent_Field;
class Volume;

class Visitor {
 public:
  virtual ~Visitor();
  virtual void visit(Element*) {}
  virtual void visit(Lattice*) {}
  virtual void visit(Volume* v);  // visit(Element*); the volume only, not its placements
  virtual void visit(Screen* e);  // visit(Element*)
  virtual void visit(Sextupole* e);  // visit(Element*)
  virtual void visit(Multipole* e);  // visit(Element*); correctors too
  virtual void visit(SBend* e);       // visit(Element*)
  virtual void visit(Quadrupole* e);  // visit(Element*)
  virtual void visit(TimeDependent_Field* e);  // visit(Element*)
  virtual bool should_stop() const { return false; }
};

class ConstVisitor {
 public:
  virtual ~ConstVisitor();
  virtual void visit(Element const*) {}
  virtual void visit(Lattice const*) {}
  virtual void visit(Volume const* v);  // visit(Element const*); the volume only
  virtual void visit(Screen const* e);  // visit(Element const*)
  virtual void visit(Sextupole const* e);  // visit(Element const*)
  virtual void visit(Multipole const* e);  // visit(Element const*); correctors too
  virtual void visit(SBend const* e);       // visit(Element const*)
  virtual void visit(Quadrupole const* e);  // visit(Element const*)
  virtual void visit(TimeDependent_Field const* e);  // visit(Element const*)
  virtual bool should_stop() const { return false; }
};

// The visitor meant for subclassing from Python: every element visit becomes
// one call of visit(std::shared_ptr<Element>) with a shared pointer taken from
// the element's own shared self-reference (an element held by no shared
// pointer throws std::bad_weak_ptr).  stop_at(e) ends the walk right after
// e has been visited: should_stop() becomes true once visit reached e.
class UserVisitor : public Visitor {
 public:
  using Visitor::visit;
  ~UserVisitor() override = default;
  void visit(Element* e) override;
  void visit(Lattice* l) override;  // the lattice itself, like any element
  bool should_stop() const override { return stop; }
  // Default: reports on ZLV::error() that a subclass must override it.
  virtual void visit(std::shared_ptr<Element> e);

  // Remembers e (not owned) as the stop element and clears the stop flag.
  void stop_at(std::shared_ptr<Element> const& e) {
    stop_element = e.get();
    stop = false;
  }

 protected:
  // Called after each visit; sets the flag when the stop element was reached.
  void reached(Element const* e) {
    if (e != nullptr && e == stop_element) stop = true;
  }

 private:
  Element const* stop_element = nullptr;
  bool stop = false;
};

// The element a visited lattice or volume is, for the walks of the rooms
// that know these kinds by name only (a visit hands over the typed
// pointer).  Defined with each kind.
Element const& visited_element(Lattice const& l);
Element const& visited_element(Volume const& v);

// The walk of a container over its entries: before each entry the visitor's
// should_stop() is asked and ends the walk when true; otherwise the entry's
// element accepts the visitor.  element_of(entry) returns the element as a
// reference (const for a ConstVisitor walk).
template <class VisitorType, class Iterator, class ElementOf>
void walk_entries(VisitorType& v, Iterator first, Iterator last, ElementOf&& element_of) {
  for (; first != last; ++first) {
    if (v.should_stop()) return;
    element_of(*first).accept_(v);
  }
}

#endif
