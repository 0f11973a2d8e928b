#ifndef ZELVO_NUMERICS_FFTW_ALLOCATOR_HPP
#define ZELVO_NUMERICS_FFTW_ALLOCATOR_HPP

// Standard allocator over FFTW's aligned allocation, so that vectors and
// meshes feeding FFT plans are aligned for FFTW's SIMD kernels.

#include <fftw3.h>

#include <cstddef>
#include <limits>
#include <new>

template <class T>
struct fftwAllocator {
  using value_type = T;

  fftwAllocator() noexcept = default;
  template <class U>
  fftwAllocator(fftwAllocator<U> const&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* p = fftw_malloc(n * sizeof(T));
    if (p == nullptr && n != 0) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { fftw_free(p); }

  template <class U>
  struct rebind {
    using other = fftwAllocator<U>;
  };
};

template <class T, class U>
bool operator==(fftwAllocator<T> const&, fftwAllocator<U> const&) { return true; }
template <class T, class U>
bool operator!=(fftwAllocator<T> const&, fftwAllocator<U> const&) { return false; }

#endif
