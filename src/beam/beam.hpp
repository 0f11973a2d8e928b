#ifndef ZELVO_BEAM_BEAM_HPP
#define ZELVO_BEAM_BEAM_HPP

// A train of s-based bunches: an ordered list of Bunch6d values, tracked bunch
// by bunch.  The position of a bunch in the list is its bunch number.  A plain
// value type with the operations of a standard vector; every bunch added is a
// copy owned by the beam.
//
// Spacings are in time, mm/c: the alive particles of a spaced bunch are
// centred that much later than those of the bunch before, so a positive
// spacing makes the bunch arrive later at any plane.

#include <cstddef>
#include <vector>

#include "beam/bunch6d.hpp"

class Beam : public std::vector<Bunch6d> {
 public:
  Beam() = default;
  // A beam of one unshifted copy of the bunch.
  explicit Beam(Bunch6d const& bunch) { push_back(bunch); }
  // n copies of the bunch, each appended with append(copy, dt_mm): a train
  // with the spacing dt_mm (mm/c).  n = 0 gives an empty beam.
  Beam(std::size_t n, Bunch6d const& bunch, double dt_mm) { append(n, bunch, dt_mm); }

  // A copy of every bunch for a run that changes it (Bunch6d::copy_for_run).
  static Beam copy_for_run(Beam const& other);

  // A copy of the bunch at the end, unshifted.
  void append(Bunch6d const& bunch) { push_back(bunch); }
  // The bunch (a copy: the caller's is unchanged) at the end, with the t of
  // its alive particles shifted so that their mean t is dt_mm (mm/c) after
  // the mean t of the alive particles of the current last bunch (0 when that
  // one has none).  Particles that are not alive keep their t.  An empty beam
  // takes the bunch unshifted.
  void append(Bunch6d bunch, double dt_mm);
  // n fresh copies, each appended as above, continuing from the current last
  // bunch.  The train is sized once: a count whose copies cannot be held in
  // the machine's memory prints the reason and throws std::bad_alloc at once.
  // Interruptible between copies (ZLV::check_interrupt); on an interrupt or
  // any other failure the beam is left as it was.
  void append(std::size_t n, Bunch6d const& bunch, double dt_mm);

  // Beam file: the bunch count and one bunch record per bunch (see
  // Bunch6d::save).  save truncates the file and is true only when every byte
  // was written and the file closed cleanly; load is true when the file held
  // one complete beam record, which then replaces the bunches, and otherwise
  // prints the reason on ZLV::error() and leaves the beam unchanged.  Alive
  // records that no tracking can move (a damaged file) are pointed out once
  // for all bunches, as Bunch6d::load does.
  // BeamT files share this layout and carry no mark of their kind, so one
  // loads here without a word; a bunch file is refused (damaged).
  bool save(char const* filename) const;
  bool load(char const* filename);
};

// One beam record on a binary stream; the reader replaces the beam only when
// the whole record arrived.
OStream& operator<<(OStream& stream, Beam const& beam);
IStream& operator>>(IStream& stream, Beam& beam);

#endif
