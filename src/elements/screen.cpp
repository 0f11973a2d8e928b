#include "elements/screen.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "elements/visitor.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

Screen::~Screen() = default;

void Screen::accept_(Visitor& v) { v.visit(this); }
void Screen::accept_(ConstVisitor& v) const { v.visit(this); }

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

// A parallel compaction in two passes over the same partition of the
// particles: each part counts the particles it records, the counts give each
// part the place of its first record, and each part then copies its own in
// order.  The record is the same for any thread count.  The recorded bunch
// keeps its storage from one pass to the next.
void Screen::record_inside(Bunch6d const& from, Bunch6d& to, double t_ref_mm) const {
  const double hw = half_width, hh = half_height, ht = half_time_window;
  auto inside = [=](Particle const& p) {
    return p.is_valid() && std::fabs(p.x) <= hw && std::fabs(p.y) <= hh && std::fabs(p.t - t_ref_mm) <= ht;
  };
  if (!to.get_lost_particles().empty()) to = Bunch6d();  // a new bunch has no lost list
  to.set_coasting(0);
  to.S = from.S;

  const std::size_t n = from.size();
  // first[part + 1] = records of the part; parts that do not run add none.
  std::vector<std::size_t> first(ZLV::number_of_threads + 1, 0);
  ZLV::parallel_for(n, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) count += inside(from.get_particle(i)) ? 1 : 0;
    first[part + 1] = count;
  });
  for (std::size_t part = 1; part < first.size(); ++part) first[part] += first[part - 1];
  to.resize(first.back());
  ZLV::parallel_for(n, [&](std::size_t part, std::size_t begin, std::size_t end) {
    std::size_t j = first[part];
    for (std::size_t i = begin; i < end; ++i) {
      Particle const& p = from.get_particle(i);
      if (inside(p)) to.get_particle(j++) = p;
    }
  });
}
