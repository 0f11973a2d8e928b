#ifndef ZELVO_BEAM_TRAIN_HPP
#define ZELVO_BEAM_TRAIN_HPP

// The repeating append shared by Beam (spacing in time, mm/c) and BeamT
// (spacing along Z, mm): n spaced copies of one bunch, each appended with the
// train's own append(bunch, spacing).
//
// The whole train is sized once before the first copy, so a count that
// cannot be held fails at once with std::bad_alloc (the reason printed)
// instead of growing until the system ends the process.  The loop can be
// interrupted between copies (ZLV::check_interrupt); on an interrupt or any
// other exception the copies made so far are removed again, so the train is
// as it was before the call.

#include <cstddef>
#include <iterator>
#include <type_traits>

#include "beam/work_bounds.hpp"

namespace ZLV {

template <class Train, class Bunch>
void append_spaced_copies(Train& train, std::size_t n, Bunch const& bunch, double spacing, char const* caller) {
  using Record = std::decay_t<decltype(bunch.get_particle(0))>;
  if (n == 0) return;
  // A bunch of this very train would move when the train is resized.
  Bunch kept;
  Bunch const* source = &bunch;
  if (!train.empty() && source >= train.data() && source < train.data() + train.size()) {
    kept = bunch;
    source = &kept;
  }
  // A copy holds the particle list and the lost list of the bunch.
  const std::size_t records = source->size() + source->get_lost_particles().size();
  require_memory(n, sizeof(Bunch) + records * sizeof(Record), caller, "bunches");
  require_memory(train.size() + n, sizeof(Bunch), caller, "bunches");
  const std::size_t before = train.size();
  train.reserve(before + n);
  try {
    InterruptPacer pace(std::size_t{1} << 16);
    for (std::size_t i = 0; i < n; ++i) {
      train.append(Bunch(*source), spacing);
      pace.done(records + 1);
    }
  } catch (...) {
    train.erase(train.begin() + static_cast<std::ptrdiff_t>(before), train.end());
    throw;
  }
}

}  // namespace ZLV

#endif
