#ifndef ZELVO_RUNTIME_SETTINGS_HPP
#define ZELVO_RUNTIME_SETTINGS_HPP

// Process-wide settings.  They are read and written on the interpreter's
// thread only; none is locked.  A parallel routine reads the thread count once
// per call (ZLV::threads_for_call), so a change made meanwhile applies to the
// next call.

#include <cstddef>
#include <memory>
#include <string>

#include <gsl/gsl_rng.h>

class SpaceCharge;

namespace ZLV {

extern std::size_t number_of_threads;      // parts of every parallel loop, 1 .. max_number_of_threads
extern std::size_t max_number_of_threads;  // hardware concurrency, the largest count the setter takes
// The largest thread count a loop uses when ZLV::number_of_threads is
// written directly from C++ (the setter takes no more than
// max_number_of_threads): 1024, or 8 times the hardware concurrency on
// machines with more than 128 hardware threads.
extern const std::size_t thread_count_limit;
extern gsl_rng* rng;                       // global generator, calling thread only
extern std::shared_ptr<SpaceCharge> SC_engine;  // process-wide space-charge engine, may be empty
extern bool quiet;                         // while true the message streams discard everything
extern const std::string version;          // release number "major.minor.patch"

// Sets ZLV::number_of_threads, and lets the pool's workers beyond the new
// count exit.  A count of 0 or above max_number_of_threads is refused
// (ZLV::fail: the reason on ZLV::error(), ZLV::INPUT_ERROR) with nothing
// changed, and so is a change while a call that gives the host's lock up
// (ZLV::AllowWaitRelease) is running: its per-part resources are sized.
void set_number_of_threads(std::size_t n);

// Replaces ZLV::rng by a new generator of the named GSL type ("taus2",
// "mt19937", "gfsr4", "ranlxs0", "ranlxs1", "ranlxs2", "mrg", "ranlux",
// "ranlux389", "ranlxd1", "ranlxd2"), started from GSL's default seed.  An
// unknown name throws ZLV::ValueError (its reason on ZLV::error()) and leaves
// the generator unchanged.
void rng_set(char const* name);
void rng_set_seed(unsigned long seed);  // no-op without a generator
char const* rng_get();                  // GSL's name of the current type, "" without one

}  // namespace ZLV

#endif
