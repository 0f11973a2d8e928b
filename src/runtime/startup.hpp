#ifndef ZELVO_RUNTIME_STARTUP_HPP
#define ZELVO_RUNTIME_STARTUP_HPP

// Start-up of the core for a host program ("python" from the module).
//
// Prints the banner unless ZELVO_NOSPLASH or ZELVO_NO_SPLASH is present, sets
// up ZLV::rng from GSL's environment (GSL_RNG_TYPE, GSL_RNG_SEED), initialises
// FFTW's threads, installs the default space-charge engine when one is
// available, registers the exit handler once, switches GSL's error handler off,
// lowers ZLV::number_of_threads to ZELVO_NUMBER_OF_THREADS when that asks for
// fewer, and runs the version check unless ZELVO_NO_UPDATE_CHECK is "1".
// Running it again (a second import) replaces the generator without leaking.

#include <memory>
#include <string>

class SpaceCharge;

void init_zelvo(std::string const& host);

namespace ZLV {

// The banner text, as printed by init_zelvo.
std::string banner();

// The thread count that ZELVO_NUMBER_OF_THREADS asks for: the whole number at
// the start of 'value' (blanks and one sign allowed, trailing text ignored),
// if it lies in (0, current); otherwise 'current'.
std::size_t requested_threads(char const* value, std::size_t current);

// Factory of the default space-charge engine, registered by the space-charge
// subsystem; init_zelvo leaves ZLV::SC_engine empty while there is none.
using EngineFactory = std::shared_ptr<SpaceCharge> (*)();
void set_default_SC_engine_factory(EngineFactory factory);

}  // namespace ZLV

#endif
