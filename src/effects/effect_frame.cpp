/*
 * Turns an effect's owner pointer into a reference, failing with a message on null.
 */
#include "effects/effect_frame.hpp"

#include <string>

#include "runtime/failure.hpp"

namespace ZLV {

Element const& require_owner(CollectiveEffect const& effect, char const* who) {
  Element const* owner = effect.get_owner();
  if (owner == nullptr)
    ZLV::fail(std::string(who) +
              " needs the element it is attached to (add it to an element, a lattice or a volume first)");
  // Not a copy: the reference is valid only while the element lives.
  return *owner;
}

}  // namespace ZLV
