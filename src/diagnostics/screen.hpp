#ifndef ZELVO_DIAGNOSTICS_SCREEN_HPP
#define ZELVO_DIAGNOSTICS_SCREEN_HPP

// A zero-length diagnostic screen of an s-based beamline.  When a beam passes
// it, in either direction, it records a copy of the particles inside its
// windows, one recorded bunch per bunch of the beam, and leaves the beam
// itself untouched.  Each pass replaces the previous record.
//
// Windows: the transverse extent of the element (half_width, half_height in
// mm, set as full widths in m by set_width and set_height) and a time window
// of half width half_time_window (mm/c) around the reference time t0.  A
// particle is recorded when it is alive and
//   |x| <= half_width,  |y| <= half_height,  |t - t0| <= half_time_window
// (edges included).  With all three windows infinite (the default) the
// record is a copy of the whole beam, lost particles and bunch data
// included; otherwise each recorded bunch holds copies of the particles
// inside, in their order, at the S of its bunch, with the other bunch data
// of a new bunch.
//
// t0 (TimeDependent_Field) is taken from the N-weighted mean time of the
// alive particles of the first bunch of the first beam that reaches the
// screen while it is unset; a set t0, or the t0 of the element it is
// synchronized with, is used as it is.  A beam without bunches changes
// neither the record nor t0.

#include <limits>
#include <memory>

#include "beam/beam.hpp"
#include "beam/bunch6d.hpp"
#include "elements/time_dependent_field.hpp"

class Screen : public TimeDependent_Field {
 public:
  Screen() : TimeDependent_Field(0) {}

  using TimeDependent_Field::track0_finalize;
  using TimeDependent_Field::track0_initialize;

  // Records the beam as above and returns an empty table; the beam is not
  // changed, the direction not used.
  TransportTable track_beam(Beam& beam, bool backward) override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  ~Screen() override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<Screen>(*this); }

  // dt_mm is the full width of the time window (mm/c).
  void set_time_window(double dt_mm) { half_time_window = dt_mm / 2; }
  double get_time_window() const { return 2 * half_time_window; }  // mm/c

  // A copy of the first recorded bunch; a bunch without particles when
  // nothing is recorded.
  Bunch6d get_bunch() const { return recorded.empty() ? Bunch6d(0) : recorded.front(); }
  // The record itself, owned by the screen: the next pass replaces what it
  // holds.
  Beam const& get_beam() const { return recorded; }
  Beam& get_beam() { return recorded; }

 private:
  // Recorded bunch `to` becomes the particles of `from` inside the windows,
  // with t measured from t_ref_mm.
  void record_inside(Bunch6d const& from, Bunch6d& to, double t_ref_mm) const;

  Beam recorded;
  double half_time_window = std::numeric_limits<double>::infinity();  // mm/c
};

#endif
