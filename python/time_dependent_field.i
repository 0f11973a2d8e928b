// The reference time t0 (mm/c) of the time-dependent field elements: unset,
// set to a value, or synchronized with another time-dependent element, whose
// t0 then counts (followed along the chain to the first element that is not
// synchronized).  The functions serve the proxies of every class derived from
// TimeDependent_Field.  The plain class is a field element of zero field
// that carries a length (m, through GenericField) and a reference time; an
// unset t0 is set at its first field evaluation, to that evaluation's time.

%{
#include "elements/time_dependent_field.hpp"
%}

ZELVO_SHARED_CLASS(TimeDependent_Field)

// An element is never synchronized with no element: None is refused with the
// argument's error, like an object of another class.  A chain that would
// lead back to the element is refused by the core (RuntimeError, nothing
// changed).
%typemap(check, noblock=1) std::shared_ptr< TimeDependent_Field > other {
  if (!$1) {
    %argument_fail(SWIG_TypeError, "$type", $symname, $argnum);
  }
}

class TimeDependent_Field : public GenericField {
 public:
  TimeDependent_Field(double length_m = 0);
  virtual ~TimeDependent_Field();

  // The t0 that counts (mm/c): this element's, or that of the element at the
  // end of its synchronization chain; 0 while that one is unset.
  double get_t0() const;
  // State set, t0 in mm/c; a synchronization ends.
  void set_t0(double t0_mm);
  // State unset, t0 = 0.
  virtual void unset_t0();
  // Uses other's t0 from now on (and keeps other alive); with the element
  // itself nothing changes.
  void synchronize_with(std::shared_ptr< TimeDependent_Field > other);
  // The element's own state.
  virtual bool t0_is_synchronized() const;
  virtual bool t0_is_set() const;
  virtual bool t0_is_unset() const;
};

%clear std::shared_ptr< TimeDependent_Field > other;
