#ifndef ZELVO_RUNTIME_THREAD_KEPT_HPP
#define ZELVO_RUNTIME_THREAD_KEPT_HPP

// A vector whose storage the thread that takes it keeps from one call to the
// next.  The per-entry set-up of a call over a long lattice takes megabytes;
// taken fresh in every call, its pages come from the system again (the
// allocator gives the top of its heap back as it is freed), each faulted in
// and zeroed by the kernel, which costs as much as the set-up itself.
//
// One holder per thread and (T, Tag) at a time: a call begun inside a call
// on the same thread (a nested lattice's, or one from an element written in
// Python) takes a vector of its own.  The holder hands its vector back,
// emptied, on the thread that took it (the destructor); the thread keeps a
// capacity of up to kept_bytes until it ends, and frees a larger one.

#include <cstddef>
#include <vector>

namespace ZLV {

template <class T, class Tag = void>
class ThreadKept {
 public:
  static constexpr std::size_t kept_bytes = std::size_t(64) << 20;

  ThreadKept() {
    Slot& s = slot();
    if (s.held) return;
    s.held = true;
    held_ = &s;
    vector_.swap(s.vector);
    vector_.clear();
  }
  ~ThreadKept() {
    // A holder ended on another thread than the one that took it leaves
    // that thread's slot alone (held: its later holders take storage of
    // their own).
    if (held_ == nullptr || held_ != &slot()) return;
    vector_.clear();
    if (vector_.capacity() * sizeof(T) <= kept_bytes) held_->vector.swap(vector_);
    held_->held = false;
  }
  ThreadKept(ThreadKept const&) = delete;
  ThreadKept& operator=(ThreadKept const&) = delete;

  // Empty when taken, with the capacity the thread kept.
  std::vector<T>& get() { return vector_; }

 private:
  struct Slot {
    std::vector<T> vector;
    bool held = false;
  };
  static Slot& slot() {
    static thread_local Slot s;
    return s;
  }
  std::vector<T> vector_;
  Slot* held_ = nullptr;
};

}  // namespace ZLV

#endif
