#ifndef ZELVO_RF_ZEROED_PAGES_HPP
#define ZELVO_RF_ZEROED_PAGES_HPP

// The allocator of the large field grids that a parallel loop fills node by
// node (the pillbox cavity's: 166 MB per cell).  Storage comes straight from
// the system (an anonymous mapping), and every byte of it that holds no node
// is zero: the system
// gives zeroed pages, and a node's bytes are zeroed again when it is
// destroyed.  A node made without a value is therefore left as it lies (all
// bits zero: the zero node), so that making a grid of n nodes touches none of
// its pages, and the threads that fill it fault them in side by side rather
// than one thread clearing the whole grid first.  (No huge pages are asked
// for: where the system compacts memory to give them on request, that costs
// more than the faults it saves.)
//
// For node types whose all-zero bytes are their zero value and that are
// trivially copyable (doubles and fixed vectors of doubles).  A failed
// mapping throws std::bad_alloc, as std::allocator does.

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

template <class T>
class ZeroedPages {
 public:
  using value_type = T;

  ZeroedPages() noexcept = default;
  template <class U>
  ZeroedPages(ZeroedPages<U> const&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n == 0 ? 1 : n * sizeof(T);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept { ::munmap(p, n == 0 ? 1 : n * sizeof(T)); }

  // Made without a value: the zero bytes where it lies are its value.
  template <class U>
  void construct(U* p) noexcept {
    static_assert(std::is_trivially_copyable<U>::value, "ZeroedPages holds trivially copyable nodes");
    (void)p;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  void destroy(U* p) noexcept {
    p->~U();
    std::memset(static_cast<void*>(p), 0, sizeof(U));
  }

  template <class U>
  bool operator==(ZeroedPages<U> const&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(ZeroedPages<U> const&) const noexcept {
    return false;
  }
};

#endif
