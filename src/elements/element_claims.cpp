#include "elements/element_claims.hpp"

#include <string>

#include "elements/element.hpp"
#include "elements/placed_elements.hpp"
#include "elements/visitor.hpp"
#include "runtime/failure.hpp"

namespace {

// A lattice or a volume, by the element's own visit; null for any other
// element.  The walk ends after that first visit (a lattice's entries are
// not visited).
class Container : public ConstVisitor {
 public:
  using ConstVisitor::visit;
  void visit(Element const*) override { seen(nullptr); }
  void visit(Lattice const*) override { seen("lattice"); }
  void visit(Volume const*) override { seen("volume"); }
  bool should_stop() const override { return visited; }
  char const* kind = nullptr;

 private:
  void seen(char const* k) {
    if (!visited) kind = k;
    visited = true;
  }
  bool visited = false;
};

std::string described(Element const& e) {
  Container container;
  e.accept_(container);
  if (container.kind != nullptr) return container.kind;
  return e.get_name().empty() ? std::string("element") : "element '" + e.get_name() + "'";
}

thread_local ElementClaims const* innermost_claims = nullptr;  // alive on this thread
thread_local ElementClaims const* lent_claims = nullptr;       // for the next claims made (Lend)

}  // namespace

ElementClaims::ElementClaims(char const* caller) : caller_(caller), lender_(lent_claims), outer_(innermost_claims) {
  lent_claims = nullptr;  // the loan is this one's while it lives
  innermost_claims = this;
  if (lender_ != nullptr) lender_->borrower_.store(this, std::memory_order_release);
}

ElementClaims::~ElementClaims() {
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
    if (taken_.rend() - it > static_cast<std::ptrdiff_t>(Element::walk_ahead))
      it[Element::walk_ahead]->prefetch_for_walk(2);
    Element const& e = **it;
    if (--e.claim_depth == 0) e.claim_owner.store(nullptr, std::memory_order_release);
  }
  if (lender_ != nullptr) lender_->borrower_.store(nullptr, std::memory_order_release);
  innermost_claims = outer_;
  lent_claims = lender_;
}

ElementClaims::Lend::Lend() : saved_(lent_claims) { lent_claims = innermost_claims; }
ElementClaims::Lend::~Lend() { lent_claims = saved_; }

bool ElementClaims::held_by_lender(ElementClaims const* owner) const {
  for (ElementClaims const* c = lender_; c != nullptr; c = c->lender_)
    if (c == owner) return true;
  return false;
}

void ElementClaims::take(Element const& e) {
  // A claim made is always recorded: room for it first, growing the list
  // geometrically (room for one more each time would copy the list at every
  // claim, quadratic in the entries of the tree).
  if (taken_.size() == taken_.capacity()) taken_.reserve(2 * taken_.size() + 16);
  ElementClaims const* expected = nullptr;
  if (!e.claim_owner.compare_exchange_strong(expected, this, std::memory_order_acq_rel) && expected != this) {
    if (held_by_lender(expected)) return;  // held for this call by the lender, which outlives this
    ZLV::fail(std::string(caller_) + ": the " + described(e) +
              " is in use by another running call; an element is tracked by one call at a time");
  }
  taken_.push_back(&e);
  ++e.claim_depth;
}

FieldReading::FieldReading(Element const& e) {
  try {
    read(e);
  } catch (...) {
    release();
    throw;
  }
}

FieldReading::~FieldReading() { release(); }

void FieldReading::release() {
  for (std::size_t k = 0; k < read_.size(); ++k) {
    if (k + Element::walk_ahead < read_.size()) read_[k + Element::walk_ahead]->prefetch_for_walk(2);
    read_[k]->field_readers.fetch_sub(1, std::memory_order_acq_rel);
  }
  read_.clear();
}

// The walk of a field evaluation: every element of a lattice's tree (the
// lattice's own walk) and, for a volume, the elements placed in it, each
// read in turn before the elements it sums.
class FieldReading::Reader : public ConstVisitor {
 public:
  explicit Reader(FieldReading& reading) : reading_(reading) {}
  using ConstVisitor::visit;
  void visit(Element const* e) override { reading_.mark(*e); }
  void visit(Lattice const* l) override { reading_.mark(visited_element(*l)); }
  void visit(Volume const* v) override {
    reading_.mark(visited_element(*v));
    for (std::shared_ptr<Element> const& placed : placed_elements_of(*v).placed_elements(false)) placed->accept_(*this);
  }

 private:
  FieldReading& reading_;
};

void FieldReading::mark(Element const& e) {
  read_.push_back(&e);
  e.field_readers.fetch_add(1, std::memory_order_acq_rel);
}

void FieldReading::read(Element const& e) {
  Reader reader(*this);
  e.accept_(reader);
}

bool Element::in_use() const {
  return claim_owner.load(std::memory_order_acquire) != nullptr ||
         field_readers.load(std::memory_order_acquire) > 0;
}

bool Element::in_use_by_running_loop() const {
  if (field_readers.load(std::memory_order_acquire) > 0) return true;
  // The holder cannot end meanwhile: it releases its claims on its calling
  // thread, which runs core code only while the host asking here waits.
  ElementClaims const* owner = claim_owner.load(std::memory_order_acquire);
  return owner != nullptr && owner->in_loop();
}
