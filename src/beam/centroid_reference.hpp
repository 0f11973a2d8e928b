#ifndef ZELVO_BEAM_CENTROID_REFERENCE_HPP
#define ZELVO_BEAM_CENTROID_REFERENCE_HPP

// The note of a statistic (get_info, get_phase_space, the particle files)
// whose reference particle, the first record with id 0, cannot be used, so
// that it takes the centroid instead.  It is said only where it is true:
// the record is lost, or (a selector that passes it over) not selected.  A
// bunch without a record of id 0 has the centroid as its reference by
// definition (bunches numbered from 1, as synchrotron radiation's emitters
// need: id 0 keeps the mean loss), and nothing is said, unless the record
// was just removed as lost (see first_id0_state).

#include <string>

namespace ZLV {

enum class MissingReference {
  absent,        // no record has id 0: the centroid, silently
  lost,          // the first record with id 0 is not alive
  not_selected,  // it is alive, but the statistic's selector passes it over
};

// The note of `why` for the statistic `caller` (as "Bunch6d::get_info()"),
// once per call of the host (warning_once_per_call); nothing for absent.
void note_centroid_reference(MissingReference why, std::string const& caller);

// Why a bunch's records leave the reference to the centroid once the
// statistic has not taken its first record with id 0: not alive (lost),
// alive (not_selected: its selector passed it over); with no record of id 0,
// lost when the bunch's last removal of lost particles (`removed`: what
// remove_lost_particles took out) took one, as a lattice does right after
// the element that lost it, else absent.
template <class Records>
MissingReference first_id0_state(Records const& records, Records const& removed) {
  for (auto const& p : records)
    if (p.get_id() == 0) return p.is_valid() ? MissingReference::not_selected : MissingReference::lost;
  for (auto const& p : removed)
    if (p.get_id() == 0) return MissingReference::lost;
  return MissingReference::absent;
}

}  // namespace ZLV

#endif
