#ifndef ZELVO_BEAM_BEAM_T_HPP
#define ZELVO_BEAM_BEAM_T_HPP

// A train of time-based bunches: an ordered list of Bunch6dT values, tracked
// by the volume.  The position of a bunch in the list is its bunch number.  A
// plain value type with the operations of a standard vector; every bunch
// added is a copy owned by the beam.
//
// Spacings are distances along Z, mm: a negative spacing places the bunch
// behind the one before for a beam moving toward +Z.

#include <cstddef>
#include <vector>

#include "beam/beam.hpp"
#include "beam/bunch6dt.hpp"
#include "numerics/frame.hpp"

class BeamT : public std::vector<Bunch6dT> {
 public:
  BeamT() = default;
  // A beam of one unshifted copy of the bunch.
  explicit BeamT(Bunch6dT const& bunch) { push_back(bunch); }
  // n copies of the bunch, each appended with append(copy, dz_mm): a train
  // with the spacing dz_mm (mm) along Z.  n = 0 gives an empty beam.
  BeamT(std::size_t n, Bunch6dT const& bunch, double dz_mm) { append(n, bunch, dz_mm); }
  // Every bunch of the s-based beam, in order, as Bunch6dT(bunch, NaN,
  // false): on the plane Z = 1000 S of its own position S (m), emission times
  // equal to the particle times, bunch time the earliest alive t.  No spacing
  // shift.
  explicit BeamT(Beam const& beam);
  // Every bunch of the s-based beam, in order, as Bunch6dT(bunch, frame,
  // backward): on the plane z = 0 of the placed frame, momenta and spins
  // turned by its rotation.  Each bunch stays where the conversion put it:
  // the particles' own times already hold the bunch spacing, and any shift
  // would move a bunch off the frame's plane.
  BeamT(Beam const& beam, Frame const& frame, bool backward = false);

  // A copy of the bunch at the end, unshifted.
  void append(Bunch6dT const& bunch) { push_back(bunch); }
  // The bunch (a copy: the caller's is unchanged) at the end, with the Z of
  // its alive particles shifted so that their mean Z is dz_mm (mm) beyond the
  // mean Z of the alive particles of the current last bunch (0 when that one
  // has none).  Times, momenta, the bunch time and particles that are not
  // alive are unchanged.  An empty beam takes the bunch unshifted.
  void append(Bunch6dT bunch, double dz_mm);
  // n fresh copies, each appended as above, continuing from the current last
  // bunch.  The train is sized once: a count whose copies cannot be held in
  // the machine's memory prints the reason and throws std::bad_alloc at once.
  // Interruptible between copies (ZLV::check_interrupt); on an interrupt or
  // any other failure the beam is left as it was.
  void append(std::size_t n, Bunch6dT const& bunch, double dz_mm);

  // Beam file: the bunch count and one bunch record per bunch (see
  // Bunch6dT::save).  save truncates the file and is true only when every
  // byte was written and the file closed cleanly; load is true when the file
  // held one complete beam record, which then replaces the bunches, and
  // otherwise prints the reason on ZLV::error() and leaves the beam unchanged.
  // Alive records that no tracking can move (a damaged file) are pointed out
  // once for all bunches, as Bunch6d::load does.
  // Beam files share this layout and carry no mark of their kind, so one
  // loads here without a word; a bunch file is refused (damaged).
  bool save(char const* filename) const;
  bool load(char const* filename);
};

// One beam record on a binary stream; the reader replaces the beam only when
// the whole record arrived.
OStream& operator<<(OStream& stream, BeamT const& beam);
IStream& operator>>(IStream& stream, BeamT& beam);

#endif
