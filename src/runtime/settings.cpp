/*
 * Holds the process-wide settings and the functions that change them. The thread counts are taken
 * from the hardware during static initialisation, while the generator and the engine start out
 * empty. A thread count or generator name is checked before any global is touched, so a refused
 * one leaves the old value in place. Seeding acts on the generator installed at that moment, so a
 * seed set before rng_set does not carry over to the new generator.
 */
#include "runtime/settings.hpp"

#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace {

std::size_t hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell; 1 keeps the range accepted by the setter
  // from being empty.
  return n > 0 ? n : 1;
}

}  // namespace

namespace ZLV {

// Must stay above the next two definitions, which read it: initialisation follows their order
// here.
std::size_t max_number_of_threads = hardware_threads();
std::size_t number_of_threads = max_number_of_threads;
const std::size_t thread_count_limit = max_number_of_threads > 128 ? 8 * max_number_of_threads : 1024;
gsl_rng* rng = nullptr;
std::shared_ptr<SpaceCharge> SC_engine;
bool quiet = false;
const std::string version = ZELVO_VERSION_STRING;

void set_number_of_threads(std::size_t n) {
  // More threads than the machine runs at once only share its cores (every
  // loop then waits for descheduled parts), and each costs a stack: under an
  // address-space limit a start of dozens of threads can fail.
  if (n < 1 || n > max_number_of_threads)
    fail("the thread count must lie between 1 and max_number_of_threads (" + std::to_string(max_number_of_threads) +
         "), not " + std::to_string(n));
  if (wait_release_allowed_anywhere() && n != number_of_threads)
    fail("the thread count cannot change while a call that lets other threads run is in progress");
  number_of_threads = n;
  // n is at least 1 here, so the unsigned n - 1 cannot wrap.
  release_idle_workers(n - 1);
}

void rng_set(char const* name) {
  struct Entry {
    char const* name;
    const gsl_rng_type* type;
  };
  const Entry known[] = {
      {"taus2", gsl_rng_taus2},         {"mt19937", gsl_rng_mt19937},   {"gfsr4", gsl_rng_gfsr4},
      {"ranlxs0", gsl_rng_ranlxs0},     {"ranlxs1", gsl_rng_ranlxs1},   {"ranlxs2", gsl_rng_ranlxs2},
      {"mrg", gsl_rng_mrg},             {"ranlux", gsl_rng_ranlux},     {"ranlux389", gsl_rng_ranlux389},
      {"ranlxd1", gsl_rng_ranlxd1},     {"ranlxd2", gsl_rng_ranlxd2},
  };
  if (name != nullptr) {
    for (const Entry& e : known) {
      if (std::strcmp(name, e.name) == 0) {
        // Allocated before the old generator is freed, so a failure throws with the old one still
        // installed.
        gsl_rng* fresh = gsl_rng_alloc(e.type);
        if (fresh == nullptr) throw std::bad_alloc();
        if (rng != nullptr) gsl_rng_free(rng);
        rng = fresh;
        return;
      }
    }
  }
  fail_value(std::string("unknown random number generator '") + (name ? name : "") + "'");
}

void rng_set_seed(unsigned long seed) {
  if (rng != nullptr) gsl_rng_set(rng, seed);
}

char const* rng_get() { return rng != nullptr ? gsl_rng_name(rng) : ""; }

}  // namespace ZLV
