#ifndef ZELVO_BEAM_WORK_BOUNDS_HPP
#define ZELVO_BEAM_WORK_BOUNDS_HPP

// Guards of work whose size comes from one argument or from a file: a count
// that cannot be held in memory fails at once instead of growing until the
// system ends the process, and long loops give the host a chance to
// interrupt them (Ctrl-C in a script).

#include <cstddef>

namespace ZLV {

// The physical memory of the machine in bytes (sysconf), the most that one
// request may ask for; 2^40 when the system does not tell.
std::size_t memory_bound_bytes();

// True when count items of item_bytes each fit into memory_bound_bytes()
// (without overflow).
bool fits_in_memory(std::size_t count, std::size_t item_bytes);

// Prints "<what>: <count> <items> of <item_bytes> bytes need ..., more than the
// ... of memory of this machine" on ZLV::error() and throws std::bad_alloc
// unless fits_in_memory(count, item_bytes).
void require_memory(std::size_t count, std::size_t item_bytes, char const* what, char const* items);

// n, once require_memory(n, sizeof(Record), what, "records") has passed: for
// the sizes of record lists (member initialisers, resize).
template <class Record>
std::size_t affordable_records(std::size_t n, char const* what) {
  require_memory(n, sizeof(Record), what, "records");
  return n;
}

// Calls ZLV::check_interrupt() once per `every` units of work (particles,
// bytes, ...) handed to done(): cheap enough for the tightest outer loop.
// Calling thread only.
class InterruptPacer {
 public:
  explicit InterruptPacer(std::size_t every) : every_(every > 0 ? every : 1) {}
  void done(std::size_t work = 1);

 private:
  std::size_t every_;
  std::size_t pending_ = 0;
};

}  // namespace ZLV

#endif
