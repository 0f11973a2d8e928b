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

%feature("docstring") TimeDependent_Field "
The base of the time-dependent field elements (RF cavities and structures,
field maps, screens): a reference time t0 [mm/c] that is unset, set, or
synchronized with another element's.  The plain class is an element of
zero field with a length and a reference time; an unset t0 is set at its
first field evaluation, to that evaluation's time.";
class TimeDependent_Field : public GenericField {
 public:
  %feature("docstring") TimeDependent_Field "TimeDependent_Field(length_m=0): an element of zero field of length length_m [m].";
  TimeDependent_Field(double length_m = 0);
  virtual ~TimeDependent_Field();

  // The t0 that counts (mm/c): this element's, or that of the element at the
  // end of its synchronization chain; 0 while that one is unset.
  %feature("docstring") get_t0 "Returns the reference time that counts [mm/c]: this element's, or that at the end of its synchronization chain (0 while unset).";
  double get_t0() const;
  // State set, t0 in mm/c; a synchronization ends.
  %feature("docstring") set_t0 "Sets the reference time t0_mm [mm/c]; a synchronization ends.";
  void set_t0(double t0_mm);
  // State unset, t0 = 0.
  %feature("docstring") unset_t0 "Unsets the reference time (t0 = 0 until the next field evaluation sets it).";
  virtual void unset_t0();
  // Uses other's t0 from now on (and keeps other alive); with the element
  // itself nothing changes.
  %feature("docstring") synchronize_with "Uses the reference time of the time-dependent element other from now on (and keeps it alive); a chain leading back to this element is refused.";
  void synchronize_with(std::shared_ptr< TimeDependent_Field > other);
  // The element's own state.
  %feature("docstring") t0_is_synchronized "True when the reference time follows another element.";
  virtual bool t0_is_synchronized() const;
  %feature("docstring") t0_is_set "True when the reference time was set.";
  virtual bool t0_is_set() const;
  %feature("docstring") t0_is_unset "True when the reference time is unset.";
  virtual bool t0_is_unset() const;
};

%clear std::shared_ptr< TimeDependent_Field > other;
