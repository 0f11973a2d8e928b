#ifndef ZELVO_ELEMENTS_DRIFT_HPP
#define ZELVO_ELEMENTS_DRIFT_HPP

// A field-free region of length L (m): a ConstantField whose fields stay
// zero, so particles move on straight lines (x += L x', t += 1000 L / beta_z)
// and are lost only at the aperture.  Lattices read from twiss tables use it
// for drifts, markers, instruments and elements they do not model.

#include <memory>

#include "elements/constant_field.hpp"

class Drift : public ConstantField {
 public:
  explicit Drift(double length_m = 0) : ConstantField(length_m) {}

  ~Drift() override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Drift>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(Drift); }
};

#endif
