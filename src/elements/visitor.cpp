#include "elements/visitor.hpp"

#include "elements/element.hpp"
#include "runtime/failure.hpp"

// The default visit of each kind (forwarding to the generic visit) is
// defined beside the kind, in its own room; the destructors here hold the
// visitors' virtual tables.
Visitor::~Visitor() = default;
ConstVisitor::~ConstVisitor() = default;

void UserVisitor::visit(Element* e) {
  visit(e->shared_from_this());
  reached(e);
}

void UserVisitor::visit(std::shared_ptr<Element>) {
  ZLV::report_error("UserVisitor::visit(Element ) must be overridden in UserVisitor subclass");
}
