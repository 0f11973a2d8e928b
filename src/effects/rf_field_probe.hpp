#ifndef ZELVO_EFFECTS_RF_FIELD_PROBE_HPP
#define ZELVO_EFFECTS_RF_FIELD_PROBE_HPP

// Sampling the field of an RF element outside tracking (beam-loading set-up).
// An element whose reference time is unset would latch t0 at the first
// evaluation, or warn at every one; its field with t0 unset is that of
// t0 = 0.  While a probe lives, such an element has t0 = 0 set, and it is
// unset again when the probe ends, on every path (exceptions included), so
// the caller's element ends as it began.  Calling thread only.

#include "rf/rf_field.hpp"

class RF_FieldProbe {
 public:
  explicit RF_FieldProbe(RF_Field const& field)
      : element(const_cast<RF_Field&>(field)), was_unset(field.t0_is_unset()) {
    if (was_unset) element.set_t0(0.0);
  }
  ~RF_FieldProbe() {
    if (was_unset) element.unset_t0();
  }
  RF_FieldProbe(RF_FieldProbe const&) = delete;
  RF_FieldProbe& operator=(RF_FieldProbe const&) = delete;

 private:
  RF_Field& element;
  const bool was_unset;
};

#endif
