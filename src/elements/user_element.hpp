#ifndef ZELVO_ELEMENTS_USER_ELEMENT_HPP
#define ZELVO_ELEMENTS_USER_ELEMENT_HPP

// An element that maps each bunch of a beam as a whole, written by a script:
// a subclass supplies track(bunch) and btrack(bunch), and the element calls
// them for each bunch in order, then moves that bunch's S by +L (forward) or
// -L (backward), L in m.  It has no step schedule of its own: no
// space-charge or collective kicks, no aperture check and no table rows
// inside it (the lattice around it still does its own).  It is never tracked
// particle by particle.
//
// track_beam calls track/btrack on the calling thread, one bunch after the
// other.  An exception thrown by track or btrack ends the call as it is.

#include <memory>

#include "elements/element.hpp"

class UserElement : public Element {
 public:
  explicit UserElement(double length_m = 0) : length(length_m) {}

  TransportTable track_beam(Beam& beam, bool backward) override;  // an empty table
  void accept_(Visitor& v) override;                               // visit(Element*)
  void accept_(ConstVisitor& v) const override;                    // visit(Element const*)
  ~UserElement() override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<UserElement>(*this); }
  double get_length() const override { return length; }  // m

  // The bunch map of a pass forward and backward.  The defaults report on
  // ZLV::error() that a subclass must override them and leave the bunch as
  // it is.
  virtual void track(Bunch6d& bunch);
  virtual void btrack(Bunch6d& bunch);

 private:
  double length;  // m
};

#endif
