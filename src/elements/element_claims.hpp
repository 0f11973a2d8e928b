#ifndef ZELVO_ELEMENTS_ELEMENT_CLAIMS_HPP
#define ZELVO_ELEMENTS_ELEMENT_CLAIMS_HPP

// The elements a running call works on.
//
// One element is tracked by one call at a time.  A call that tracks a
// lattice takes every element of the lattice's tree (the lattice itself,
// nested lattices and their entries, volumes as elements) for its whole
// duration, and a volume's run takes the elements placed in it.  A call that
// wants an element another running call holds fails, before it changes
// anything, with the message "<caller>: the <element> is in use by another
// running call; an element is tracked by one call at a time" and
// ZLV::INPUT_ERROR.  Such a second call can only come from a host that runs
// while the first call waits for its workers: a second thread of the host,
// or a method written in the host's language that the first call runs (a
// field that tracks the lattice it is in).  The call that holds an element
// may take it again (an element placed twice, a lattice nested twice).
//
// A field evaluation at many points only reads its elements (FieldReading):
// it never fails and excludes no tracking.
//
// Changes from the host.  While the holder of an element runs a parallel
// loop (its workers may read the element's storage), or a field evaluation
// reads it, Element::in_use_by_running_loop() is true and the host refuses
// to change the element.  Between the holder's loops only the holder's
// calling thread runs core code, so a change made then (by a method written
// in the host's language that the call runs between two elements) is safe.
//
// Claims are taken and released on the calling thread of their call.
//
// A container that runs a call of its own for an element it holds (a
// lattice tracking a volume entry: the volume's runs take its placements)
// lends its claims to that element's call (Lend): the claims that call
// makes next on the thread count what the lender holds as their own, so an
// element placed both in the lattice and in the volume is no other call's.
// The loan goes to the first claims made under it only, for their lifetime
// (a host method the inner call runs makes claims of its own).

#include <atomic>
#include <vector>

#include "runtime/parallel_for.hpp"
#include "runtime/thread_kept.hpp"

class Element;
class Lattice;
class Volume;

class ElementClaims {
 public:
  explicit ElementClaims(char const* caller);
  ~ElementClaims();
  ElementClaims(ElementClaims const&) = delete;
  ElementClaims& operator=(ElementClaims const&) = delete;

  // Takes e; fails as above (nothing more is taken, the destructor gives
  // back what was).
  void take(Element const& e);
  // l, and every element of its tree.  Defined in the lattice room.
  void take_tree(Lattice const& l);
  // Every element placed in v (monitors included); not v itself.  Defined in
  // the volume room.
  void take_placements(Volume const& v);

  // Parallel loops of the calling thread running while this lives (the
  // innermost ElementClaims of a thread counts them), also those of the
  // claims it lent to.
  bool in_loop() const {
    if (loops_.load(std::memory_order_acquire) > 0) return true;
    ElementClaims const* borrower = borrower_.load(std::memory_order_acquire);
    return borrower != nullptr && borrower->in_loop();
  }

  // While one lives on a thread, the next ElementClaims made on it (while it
  // lives, and again after it ended) borrows the innermost claims alive on
  // the thread.
  class Lend {
   public:
    Lend();
    ~Lend();
    Lend(Lend const&) = delete;
    Lend& operator=(Lend const&) = delete;

   private:
    ElementClaims const* saved_;
  };

 private:
  bool held_by_lender(ElementClaims const* owner) const;

  char const* caller_;
  ElementClaims const* const lender_;  // the claims this one borrows, or null
  ElementClaims const* const outer_;   // the innermost claims of the thread before this one
  mutable std::atomic<ElementClaims const*> borrower_{nullptr};
  struct TakenTag;
  ZLV::ThreadKept<Element const*, TakenTag> taken_kept_;  // (storage the thread keeps for its next claims)
  std::vector<Element const*>& taken_ = taken_kept_.get();
  std::atomic<int> loops_{0};
  ZLV::CountLoops counting_{loops_};
};

class FieldReading {
 public:
  // e, and (for a lattice or a volume) every element its field sums.
  explicit FieldReading(Element const& e);
  ~FieldReading();
  FieldReading(FieldReading const&) = delete;
  FieldReading& operator=(FieldReading const&) = delete;

 private:
  class Reader;
  void read(Element const& e);
  void mark(Element const& e);
  void release();
  struct ReadTag;
  ZLV::ThreadKept<Element const*, ReadTag> read_kept_;  // (storage the thread keeps for its next reading)
  std::vector<Element const*>& read_ = read_kept_.get();
};

#endif
