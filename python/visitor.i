// The element visitors: Visitor (may change what it visits) and ConstVisitor
// (reads only), handed to Lattice.accept, which calls visit with the lattice
// itself and then with each entry (nested lattices depth first), asking
// should_stop() before each entry.  The base classes do nothing when they
// visit and never ask to stop; Visitor is the base of the visitors written
// in Python.  Visitor is a shared class, ConstVisitor a plain object owned
// by its proxy.
//
// visit(element) calls the overload of the element's kind, chosen by its
// proxy class: a lattice, a sector bend, a screen, a sextupole, a multipole (correctors
// too), a quadrupole, a time-dependent field, any other element through visit(Element).  The element
// is lent for the call.  None, or an object that is no element, is refused.
// A volume goes to visit(Volume), after visit(Lattice): itself, not its
// placements (Volume.accept walks those, as Lattice.accept its entries).

%{
#include "elements/visitor.hpp"
%}

// The visited element: a proxy of the overload's class (None fails the type
// test and is refused by the last overload).
%define ZELVO_VISITED(T)
%typemap(typecheck, noblock=1, precedence=SWIG_TYPECHECK_POINTER) T * visited, T const * visited {
  $1 = $input != Py_None && SWIG_CheckState(SWIG_ConvertPtr($input, 0, $descriptor(std::shared_ptr< T > *), 0));
}
%typemap(check, noblock=1) T * visited, T const * visited {
  if (!$1) %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
}
%enddef
ZELVO_VISITED(Element)
ZELVO_VISITED(Lattice)
ZELVO_VISITED(Volume)
ZELVO_VISITED(SBend)
ZELVO_VISITED(Screen)
ZELVO_VISITED(Sextupole)
ZELVO_VISITED(Multipole)
ZELVO_VISITED(Quadrupole)
ZELVO_VISITED(TimeDependent_Field)

%feature("docstring") Visitor "
A walker of lattices and volumes that may change what it visits:
Lattice.accept(visitor) calls visit with the lattice itself and then with
each entry (nested lattices depth first), asking should_stop() before each
entry.  The base does nothing and never stops; subclass UserVisitor to
write one in Python.";
class Visitor {
 public:
  %feature("docstring") Visitor "Visitor(): a visitor that does nothing.";
  Visitor();
  virtual ~Visitor();
  %feature("docstring") visit "Visits the element visited; the form of its kind is chosen (lattice, volume, sector bend, screen, sextupole, multipole, quadrupole, time-dependent field, any other element).  The base does nothing.";
  virtual void visit(Element * visited);
  virtual void visit(Lattice * visited);
  virtual void visit(Volume * visited);
  virtual void visit(SBend * visited);
  virtual void visit(Screen * visited);
  virtual void visit(Sextupole * visited);
  virtual void visit(Multipole * visited);
  virtual void visit(Quadrupole * visited);
  virtual void visit(TimeDependent_Field * visited);
  %feature("docstring") should_stop "True when the walk should end before the next entry (the base: never).";
  virtual bool should_stop() const;
};

%feature("docstring") ConstVisitor "
A walker of lattices and volumes that only reads what it visits, as Visitor
(visit with the lattice itself and then each entry, should_stop() before
each).  The base does nothing and never stops.";
class ConstVisitor {
 public:
  %feature("docstring") ConstVisitor "ConstVisitor(): a visitor that does nothing.";
  ConstVisitor();
  virtual ~ConstVisitor();
  %feature("docstring") visit "Visits the element visited (read only); the form of its kind is chosen.  The base does nothing.";
  virtual void visit(Element const * visited);
  virtual void visit(Lattice const * visited);
  virtual void visit(Volume const * visited);
  virtual void visit(SBend const * visited);
  virtual void visit(Screen const * visited);
  virtual void visit(Sextupole const * visited);
  virtual void visit(Multipole const * visited);
  virtual void visit(Quadrupole const * visited);
  virtual void visit(TimeDependent_Field const * visited);
  %feature("docstring") should_stop "True when the walk should end before the next entry (the base: never).";
  virtual bool should_stop() const;
};
