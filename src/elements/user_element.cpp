/*
 * Runs a subclass's bunch map over a beam, one bunch at a time, and shifts each bunch's S once its
 * map returns.
 */
#include "elements/user_element.hpp"

#include "beam/beam.hpp"
#include "elements/transport_table.hpp"
#include "elements/visitor.hpp"
#include "runtime/failure.hpp"

UserElement::~UserElement() = default;

TransportTable UserElement::track_beam(Beam& beam, bool backward) {
  for (Bunch6d& bunch : beam) {
    if (backward) {
      btrack(bunch);
      // S moves only after the map, so btrack still reads the value from before the step; if it
      // throws, earlier bunches keep their shift.
      bunch.S -= get_length();
    } else {
      track(bunch);
      bunch.S += get_length();
    }
  }
  return TransportTable();
}

void UserElement::accept_(Visitor& v) { v.visit(static_cast<Element*>(this)); }
void UserElement::accept_(ConstVisitor& v) const { v.visit(static_cast<Element const*>(this)); }

void UserElement::track(Bunch6d&) { ZLV::report_error("track(Bunch6d) must be overridden in UserElement subclass"); }
void UserElement::btrack(Bunch6d&) { ZLV::report_error("btrack(Bunch6d) must be overridden in UserElement subclass"); }
