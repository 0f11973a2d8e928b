#include "diagnostics/screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "elements/visitor.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

Screen::~Screen() = default;

namespace {

// Copies one record with stores that bypass the cache where the machine has
// them (SSE2): the record is not read again soon, so the cache lines need not
// be fetched first, and copying costs what a block copy of the bunch costs.
// Such stores are ordered for other threads by finish_streaming(), which
// every part calls before it ends.
inline void copy_streaming(Particle& to, Particle const& from) {
  static_assert(std::is_trivially_copyable<Particle>::value, "records are copied as bytes");
#if defined(__SSE2__)
  static_assert(sizeof(Particle) % sizeof(__m128i) == 0, "a record is a whole number of 16-byte words");
  if (reinterpret_cast<std::uintptr_t>(&to) % sizeof(__m128i) == 0) {
    __m128i const* src = reinterpret_cast<__m128i const*>(&from);
    __m128i* dst = reinterpret_cast<__m128i*>(&to);
    for (std::size_t k = 0; k < sizeof(Particle) / sizeof(__m128i); ++k) _mm_stream_si128(dst + k, _mm_loadu_si128(src + k));
    return;
  }
#endif
  to = from;
}

inline void finish_streaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace

void Screen::accept_(Visitor& v) { v.visit(this); }
void Screen::accept_(ConstVisitor& v) const { v.visit(this); }

// The visitors' default for this kind: the generic visit.
void Visitor::visit(Screen* e) { visit(static_cast<Element*>(e)); }
void ConstVisitor::visit(Screen const* e) { visit(static_cast<Element const*>(e)); }

TransportTable Screen::track_beam(Beam& beam, bool /*backward*/) {
  if (beam.empty()) return {};
  if (&beam == &recorded) {  // the screen's own record passes it again
    Beam copy(beam);
    return track_beam(copy, false);
  }
  if (t0_is_unset()) set_t0(beam.front().get_t_mean());
  constexpr double unlimited = std::numeric_limits<double>::infinity();
  if (half_width == unlimited && half_height == unlimited && half_time_window == unlimited) {
    recorded = beam;  // every particle, lost ones too, and the bunch data
    return {};
  }
  const double t_ref = get_t0();
  recorded.resize(beam.size());
  for (std::size_t b = 0; b < beam.size(); ++b) record_inside(beam[b], recorded[b], t_ref);
  return {};
}

// A parallel compaction, in rounds over blocks of the bunch small enough to
// stay in the cache between their two passes: each part counts the particles
// of its share of the block that it records, the counts give each part the
// place of its first record, and each part then copies its own, in order.
// The record is the same for any thread count.  The recorded bunch keeps its
// storage from one pass to the next (it is cut to the records at the end).
void Screen::record_inside(Bunch6d const& from, Bunch6d& to, double t_ref_mm) const {
  const double hw = half_width, hh = half_height, ht = half_time_window;
  auto inside = [=](Particle const& p) {
    return p.is_valid() && std::fabs(p.x) <= hw && std::fabs(p.y) <= hh && std::fabs(p.t - t_ref_mm) <= ht;
  };
  if (!to.get_lost_particles().empty()) to = Bunch6d();  // a new bunch has no lost list
  to.set_coasting(0);
  to.S = from.S;

  const std::size_t n = from.size();
  if (to.size() < n) to.resize(n);  // room for every particle
  constexpr std::size_t block_per_part = 8192;  // particles: 1 MiB, in a core's cache
  const std::size_t block = block_per_part * std::max<std::size_t>(1, ZLV::number_of_threads);
  // first[part + 1] = records of the part in this block; parts that do not
  // run add none.
  std::vector<std::size_t> first(ZLV::number_of_threads + 1);
  std::size_t written = 0;
  for (std::size_t start = 0; start < n; start += block) {
    const std::size_t m = std::min(block, n - start);
    std::fill(first.begin(), first.end(), 0);
    ZLV::parallel_for(m, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t count = 0;
      for (std::size_t i = start + begin; i < start + end; ++i) count += inside(from.get_particle(i)) ? 1 : 0;
      first[part + 1] = count;
    });
    for (std::size_t part = 1; part < first.size(); ++part) first[part] += first[part - 1];
    ZLV::parallel_for(m, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::size_t j = written + first[part];
      for (std::size_t i = start + begin; i < start + end; ++i) {
        Particle const& p = from.get_particle(i);
        if (inside(p)) copy_streaming(to.get_particle(j++), p);
      }
      finish_streaming();
    });
    written += first.back();
  }
  to.resize(written);
}
