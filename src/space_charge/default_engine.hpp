#ifndef ZELVO_SPACE_CHARGE_DEFAULT_ENGINE_HPP
#define ZELVO_SPACE_CHARGE_DEFAULT_ENGINE_HPP

// The default space-charge engine of a started core: a free-space
// particle-in-cell engine of 32 x 32 x 32 nodes.  A host registers it before
// init_zelvo, which then installs it as ZLV::SC_engine.  An explicit call
// (rather than a static initialiser) keeps the registration when the core is
// linked as a static library.

#include <memory>

class SpaceCharge;

namespace ZLV {

std::shared_ptr<SpaceCharge> make_default_SC_engine();
// Registers make_default_SC_engine with set_default_SC_engine_factory.
void register_default_SC_engine();

}  // namespace ZLV

#endif
