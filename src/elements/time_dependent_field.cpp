/*
 * Keeps the reference time as a state, a value and an optional link to another element. A field
 * evaluation or autophase fills in an unset time, while set_t0 and unset_t0 overwrite it and drop
 * the link. get_t0 follows the links and reads the value of the last element.
 */
#include "elements/time_dependent_field.hpp"

#include "elements/visitor.hpp"
#include "runtime/failure.hpp"

std::mutex TimeDependent_Field::mutex;

TimeDependent_Field::TimeDependent_Field(TimeDependent_Field const& o)
    : GenericField(o), t0_state(o.state()), t0(o.t0.load()), t0_sync(o.t0_sync) {}

void TimeDependent_Field::accept_(Visitor& v) { v.visit(this); }
void TimeDependent_Field::accept_(ConstVisitor& v) const { v.visit(this); }

// The visitors' default for this kind: the generic visit.
void Visitor::visit(TimeDependent_Field* e) { visit(static_cast<Element*>(e)); }
void ConstVisitor::visit(TimeDependent_Field const* e) { visit(static_cast<Element const*>(e)); }

void TimeDependent_Field::autophase(Particle const& reference) {
  if (t0_is_unset()) set_t0(reference.t);
}

Element::Field TimeDependent_Field::get_field(double x_mm, double y_mm, double z_mm, double t_mm) const {
  if (state() == T0_UNSET) {
    std::lock_guard<std::mutex> lock(mutex);
    // Another thread may have latched its time while this one waited for the mutex; without this
    // second test it would be overwritten.
    if (state() == T0_UNSET) {
      t0.store(t_mm, std::memory_order_relaxed);
      t0_state.store(T0_SET, std::memory_order_release);
    }
  }
  return GenericField::get_field(x_mm, y_mm, z_mm, t_mm);
}

// Leaving the synchronized state releases the target: only followed links
// hold their targets, and those never close a loop, so no element can keep
// itself alive through a chain.
void TimeDependent_Field::set_t0(double t0_mm) {
  t0.store(t0_mm, std::memory_order_relaxed);
  t0_state.store(T0_SET, std::memory_order_release);
  t0_sync.reset();
}

void TimeDependent_Field::unset_t0() {
  t0.store(0.0, std::memory_order_relaxed);
  t0_state.store(T0_UNSET, std::memory_order_release);
  t0_sync.reset();
}

void TimeDependent_Field::synchronize_with(std::shared_ptr<TimeDependent_Field> const& other) {
  if (!other)
    ZLV::fail("TimeDependent_Field::synchronize_with() needs an element to synchronize with, not an empty pointer");
  // The loop below compares only link targets, so it would miss a direct link to itself.
  if (other.get() == this) return;
  // With A linked to B and B to C, C.synchronize_with(A) steps from A to B, finds C as B's target
  // and fails before anything is stored.
  for (TimeDependent_Field const* e = other.get(); e->t0_is_synchronized(); e = e->t0_sync.get()) {
    if (e->t0_sync.get() == this)
      ZLV::fail("TimeDependent_Field::synchronize_with() would make a synchronization chain that comes back to this "
                "element");
  }
  // The link is stored before the state, because get_t0 dereferences it once the state reads
  // synchronized.
  t0_sync = other;
  t0_state.store(T0_SYNCHRONIZED, std::memory_order_release);
}

double TimeDependent_Field::get_t0() const {
  TimeDependent_Field const* e = this;
  while (e->t0_is_synchronized()) e = e->t0_sync.get();
  return e->t0.load(std::memory_order_relaxed);
}
