/*
 * Maps the reason a statistic falls back to the centroid to a warning text that names the calling
 * statistic.
 */
#include "beam/centroid_reference.hpp"

#include "runtime/messages.hpp"

namespace ZLV {

// There is no default case: a reason added to the enum without one here would pass silently.
void note_centroid_reference(MissingReference why, std::string const& caller) {
  switch (why) {
    case MissingReference::absent:
      return;
    case MissingReference::lost:
      warning_once_per_call("as the beam's first particle was lost, " + caller +
                            " will use the beam centroid as reference particle.\n");
      return;
    case MissingReference::not_selected:
      warning_once_per_call("as the beam's first particle is not selected, " + caller +
                            " will use the beam centroid of the selection as reference particle.\n");
      return;
  }
}

}  // namespace ZLV
