#include "runtime/settings.hpp"

#include <cstring>
#include <thread>

#include "runtime/messages.hpp"

namespace {

std::size_t hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

namespace ZLV {

std::size_t max_number_of_threads = hardware_threads();
std::size_t number_of_threads = max_number_of_threads;
gsl_rng* rng = nullptr;
std::shared_ptr<SpaceCharge> SC_engine;
bool quiet = false;
const std::string version = ZELVO_VERSION_STRING;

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
        gsl_rng* fresh = gsl_rng_alloc(e.type);
        if (fresh == nullptr) {
          error() << "cannot allocate random number generator '" << name << "'\n";
          return;
        }
        if (rng != nullptr) gsl_rng_free(rng);
        rng = fresh;
        return;
      }
    }
  }
  error() << "unknown random number generator '" << (name ? name : "") << "'\n";
}

void rng_set_seed(unsigned long seed) {
  if (rng != nullptr) gsl_rng_set(rng, seed);
}

char const* rng_get() { return rng != nullptr ? gsl_rng_name(rng) : ""; }

}  // namespace ZLV
