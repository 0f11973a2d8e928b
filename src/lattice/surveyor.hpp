#ifndef ZELVO_LATTICE_SURVEYOR_HPP
#define ZELVO_LATTICE_SURVEYOR_HPP

// The path length (m) from the start of a beamline to a given element: a
// read-only visitor that sums the lengths of the elements met before the
// target in walk order (depth first through nested lattices; a volume counts
// with its length like any element).  The walk stops right after the target
// has been visited, so the target's own length is not included; a target
// that is itself a lattice stops the sum at its start.  A target that is not
// in the walked lattice is never met: the sum is the total length and
// found() is false.

#include "elements/visitor.hpp"

class Element;
class Lattice;

class Surveyor : public ConstVisitor {
 public:
  explicit Surveyor(Element const* target) : target(target) {}

  using ConstVisitor::visit;
  void visit(Element const* e) override;
  void visit(Lattice const* l) override;
  bool should_stop() const override { return stop; }

  double get_length() const { return length_sum_m; }  // m
  bool found() const { return stop; }

 private:
  double length_sum_m = 0;
  Element const* target;
  bool stop = false;
};

#endif
