#ifndef ZELVO_ELEMENTS_USER_FIELD_HPP
#define ZELVO_ELEMENTS_USER_FIELD_HPP

// A field element whose field is written by a script: a subclass supplies
// get_field(x, y, z, t) (x, y, z in mm in the element frame, t in mm/c;
// E in V/m, B in T) and GenericField integrates the particles through it
// like through any field element.  Without an override the field is zero
// everywhere: a drift of the element's length.
//
// The length (m) is the constructor's and is what get_length() returns; the
// integration covers it (GenericField reads get_length() once per tracking
// call, on the calling thread).  GenericField's own stored length stays 0:
// set_length is GenericField's and does not change get_length() (a subclass
// may override both).
//
// get_field is called from the worker threads of the integration, so an
// override must be free of side effects on shared state (or guard it).

#include <memory>

#include "elements/generic_field.hpp"

class UserField : public GenericField {
 public:
  explicit UserField(double length_m = 0) : GenericField(0), length(length_m) {}

  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;  // zero E and B
  double get_length() const override { return length; }                                // m
  void accept_(Visitor& v) override;                                                   // visit(Element*)
  void accept_(ConstVisitor& v) const override;                                        // visit(Element const*)
  ~UserField() override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<UserField>(*this); }

  using GenericField::get_field;  // the vector form

 private:
  double length;  // m
};

#endif
