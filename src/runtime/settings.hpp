#ifndef ZELVO_RUNTIME_SETTINGS_HPP
#define ZELVO_RUNTIME_SETTINGS_HPP

// Process-wide settings.  They are read and written on the interpreter's
// thread only; none is locked.

#include <cstddef>
#include <memory>
#include <string>

#include <gsl/gsl_rng.h>

class SpaceCharge;

namespace ZLV {

extern std::size_t number_of_threads;      // parts of every parallel loop, >= 1
extern std::size_t max_number_of_threads;  // hardware concurrency; sizes per-worker tables
extern gsl_rng* rng;                       // global generator, calling thread only
extern std::shared_ptr<SpaceCharge> SC_engine;  // process-wide space-charge engine, may be empty
extern bool quiet;                         // while true the message streams discard everything
extern const std::string version;          // release number "major.minor.patch"

// Replaces ZLV::rng by a new generator of the named GSL type ("taus2",
// "mt19937", "gfsr4", "ranlxs0", "ranlxs1", "ranlxs2", "mrg", "ranlux",
// "ranlux389", "ranlxd1", "ranlxd2"), started from GSL's default seed.  An
// unknown name is reported on ZLV::error() and leaves the generator unchanged.
void rng_set(char const* name);
void rng_set_seed(unsigned long seed);  // no-op without a generator
char const* rng_get();                  // GSL's name of the current type, "" without one

}  // namespace ZLV

#endif
