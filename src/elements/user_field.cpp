/*
 * Supplies the fallback field and presents the element to visitors as a plain Element.
 */
#include "elements/user_field.hpp"

#include "elements/visitor.hpp"

UserField::~UserField() = default;

// Position and time are ignored.
Element::Field UserField::get_field(double, double, double, double) const { return {}; }

void UserField::accept_(Visitor& v) { v.visit(static_cast<Element*>(this)); }
void UserField::accept_(ConstVisitor& v) const { v.visit(static_cast<Element const*>(this)); }
