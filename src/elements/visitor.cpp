#include "elements/visitor.hpp"

#include "elements/element.hpp"
#include "magnets/multipole.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "diagnostics/screen.hpp"
#include "magnets/sextupole.hpp"
#include "elements/time_dependent_field.hpp"
#include "lattice/lattice.hpp"
#include "runtime/failure.hpp"
#include "volume/volume.hpp"

void Visitor::visit(Volume* v) { visit(static_cast<Element*>(v)); }
void Visitor::visit(Screen* e) { visit(static_cast<Element*>(e)); }
void Visitor::visit(Sextupole* e) { visit(static_cast<Element*>(e)); }
void Visitor::visit(Multipole* e) { visit(static_cast<Element*>(e)); }
void Visitor::visit(SBend* e) { visit(static_cast<Element*>(e)); }
void Visitor::visit(Quadrupole* e) { visit(static_cast<Element*>(e)); }
void Visitor::visit(TimeDependent_Field* e) { visit(static_cast<Element*>(e)); }

void ConstVisitor::visit(Volume const* v) { visit(static_cast<Element const*>(v)); }
void ConstVisitor::visit(Screen const* e) { visit(static_cast<Element const*>(e)); }
void ConstVisitor::visit(Sextupole const* e) { visit(static_cast<Element const*>(e)); }
void ConstVisitor::visit(Multipole const* e) { visit(static_cast<Element const*>(e)); }
void ConstVisitor::visit(SBend const* e) { visit(static_cast<Element const*>(e)); }
void ConstVisitor::visit(Quadrupole const* e) { visit(static_cast<Element const*>(e)); }
void ConstVisitor::visit(TimeDependent_Field const* e) { visit(static_cast<Element const*>(e)); }

void UserVisitor::visit(Element* e) {
  visit(e->shared_from_this());
  reached(e);
}

void UserVisitor::visit(Lattice* l) { UserVisitor::visit(static_cast<Element*>(l)); }

void UserVisitor::visit(std::shared_ptr<Element>) {
  ZLV::report_error("UserVisitor::visit(Element ) must be overridden in UserVisitor subclass");
}
