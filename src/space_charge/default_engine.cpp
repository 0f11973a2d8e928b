/*
 * Hands the startup code a factory for the default space-charge engine.
 */
#include "space_charge/default_engine.hpp"

#include "runtime/startup.hpp"
#include "space_charge/space_charge_pic.hpp"

namespace ZLV {

// Each call builds a separate engine with its own meshes.
std::shared_ptr<SpaceCharge> make_default_SC_engine() { return std::make_shared<SpaceCharge_PIC_FreeSpace>(32, 32, 32); }

void register_default_SC_engine() { set_default_SC_engine_factory(&make_default_SC_engine); }

}  // namespace ZLV
