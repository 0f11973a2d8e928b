/*
 * A size request is tested against physical memory by one shared division, and only a failed test
 * builds the message and throws std::bad_alloc. Separately, the pacer adds up work and polls for
 * an interrupt when its quota is reached.
 */
#include "beam/work_bounds.hpp"

#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include <unistd.h>

#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"

namespace ZLV {

namespace {

std::string gigabytes(double bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
  return text;
}

}  // namespace

std::size_t memory_bound_bytes() {
  static const std::size_t bound = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::size_t{1} << 40;
    const auto p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(page_size);
    return p > std::numeric_limits<std::size_t>::max() / s ? std::numeric_limits<std::size_t>::max() : p * s;
  }();
  return bound;
}

bool fits_in_memory(std::size_t count, std::size_t item_bytes) {
  // Dividing the bound avoids a product that could wrap: with a bound of 100 bytes and items of
  // 30, 3 fit and 4 do not.
  return item_bytes == 0 || count <= memory_bound_bytes() / item_bytes;
}

void require_memory(std::size_t count, std::size_t item_bytes, char const* what, char const* items) {
  if (fits_in_memory(count, item_bytes)) return;
  fail_with(std::string(what) + ": " + std::to_string(count) + " " + items + " of " + std::to_string(item_bytes) +
                " bytes need " + gigabytes(static_cast<double>(count) * static_cast<double>(item_bytes)) +
                ", more than the " + gigabytes(static_cast<double>(memory_bound_bytes())) +
                " of memory of this machine",
            std::bad_alloc());
}

void InterruptPacer::done(std::size_t work) {
  pending_ += work;
  if (pending_ < every_) return;
  // Cleared before the check, so the count restarts even if the check throws; work beyond every_
  // is dropped, so one large call gives one check.
  pending_ = 0;
  check_interrupt();
}

}  // namespace ZLV
