#ifndef ZELVO_ELEMENTS_TIME_DEPENDENT_FIELD_HPP
#define ZELVO_ELEMENTS_TIME_DEPENDENT_FIELD_HPP

// A field element whose field depends on the time relative to a reference
// time t0 (mm/c): the time at which the element's phase origin is reached.
// t0 is unset, set to a value, or synchronized with another time-dependent
// element, whose t0 is then used.  RF elements, screens and the laser derive
// from it.
//
// The plain class sets an unset t0 at its first field evaluation to the time
// of that evaluation (the latch): whichever evaluation takes the class-wide
// mutex first wins, and t0 is not changed again until unset_t0.  Subclasses
// that compute a field of their own override get_field and do not latch.
//
// Synchronization chains never close on themselves: synchronize_with refuses
// a target whose chain leads back to this element, and an empty target.  An
// element holds its target only while synchronized, so the chains of shared
// ownership are acyclic too.

#include <atomic>
#include <memory>
#include <mutex>

#include "elements/generic_field.hpp"

class TimeDependent_Field : public GenericField {
 public:
  enum T0State : int { T0_UNSET = 0, T0_SET = 1, T0_SYNCHRONIZED = 2 };

  explicit TimeDependent_Field(double length_m = 0) : GenericField(length_m) {}
  // The GenericField copy, then the t0 state, value and synchronization
  // target (shared with the original).
  TimeDependent_Field(TimeDependent_Field const& o);

  using GenericField::get_field;

  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  bool needs_autophase() const override { return t0_is_unset(); }
  // An unset t0 is taken from the beam at the first tracking call (or the
  // first field evaluation): only a set or synchronized t0 lets the element
  // move each particle on its own.
  std::type_info const& tracked_alone_class() const override { return typeid(TimeDependent_Field); }
  bool tracks_alone_now() const override { return !t0_is_unset() && GenericField::tracks_alone_now(); }
  // An unset t0 becomes the reference particle's t (mm/c).
  void autophase(Particle const& reference) override;
  ~TimeDependent_Field() override = default;
  std::shared_ptr<Element> clone() const override { return std::make_shared<TimeDependent_Field>(*this); }
  // The latch, then the zero field of the base.
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;

  // Unset, t0 = 0; a synchronization target is released.
  virtual void unset_t0();
  virtual bool t0_is_synchronized() const { return state() == T0_SYNCHRONIZED; }
  virtual bool t0_is_set() const { return state() == T0_SET; }
  virtual bool t0_is_unset() const { return state() == T0_UNSET; }

  // Set to t0_mm; a synchronization target is released.
  void set_t0(double t0_mm);
  // Uses other's t0 from now on (shared ownership of other).  other being
  // this element changes nothing.  An empty pointer, or an element whose
  // synchronization chain leads back to this one (get_t0 would never end),
  // is reported on ZLV::error() and throws ZLV::INPUT_ERROR with nothing
  // changed.
  void synchronize_with(std::shared_ptr<TimeDependent_Field> const& other);
  // The t0 of the element at the end of the synchronization chain (this one
  // unless synchronized), whatever its state; mm/c.
  double get_t0() const;
  // The element this one is synchronized with; empty unless synchronized.
  std::shared_ptr<TimeDependent_Field> const& get_t0_sync() const { return t0_sync; }

  // Guards the automatic setting of t0, for all instances.
  static std::mutex mutex;

 protected:
  int state() const { return t0_state.load(std::memory_order_acquire); }

 private:
  // Written on the calling thread, or by the latch (from a const field
  // evaluation) under the mutex; the value is stored before the state that
  // publishes it.
  mutable std::atomic<int> t0_state{T0_UNSET};
  mutable std::atomic<double> t0{0.0};  // mm/c
  std::shared_ptr<TimeDependent_Field> t0_sync;
};

#endif
