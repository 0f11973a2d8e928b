/*
 * Compares addresses and latches stop before adding a length; a lattice adds none of its own.
 */
#include "lattice/surveyor.hpp"

#include "elements/element.hpp"
#include "lattice/lattice.hpp"

void Surveyor::visit(Element const* e) {
  stop = stop || e == target;
  if (!stop) length_sum_m += e->get_length();
}

void Surveyor::visit(Lattice const* l) { stop = stop || static_cast<Element const*>(l) == target; }
