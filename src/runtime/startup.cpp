/*
 * Brings the process-wide settings into their working state for a host program and releases the
 * generator and FFTW's thread data at exit. The engine comes from a factory that has to be
 * registered before init_zelvo runs, otherwise that run leaves the engine as it was. The
 * environment can lower the thread count but not raise it, and the version check comes last, when
 * all else is set up.
 */
#include "runtime/startup.hpp"

#include <fftw3.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_version.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "runtime/settings.hpp"
#include "runtime/update_check.hpp"

namespace {

ZLV::EngineFactory default_engine_factory = nullptr;

// Clearing the pointer keeps later readers of ZLV::rng from using freed memory.
void exit_handler() {
  if (ZLV::rng != nullptr) {
    gsl_rng_free(ZLV::rng);
    ZLV::rng = nullptr;
  }
  fftw_cleanup_threads();
}

}  // namespace

namespace ZLV {

std::string banner() {
  std::ostringstream text;
  text << "\nZelvo, version " << ZLV::version << "\n\n"
       << "Copyright (C) The Zelvo developers.\n\n"
       << "Author and contact:\n"
       << "  The Zelvo developers <zelvo-devel@zelvo.org>\n"
       << "  Beam Dynamics Software Group\n"
       << "  The Zelvo Project\n"
       << "  Online, https://zelvo.org\n"
       << "  Worldwide\n\n"
       << "Zelvo is free software, distributed under the terms of its licence.\n\n"
       << "Zelvo was compiled with GSL-" << GSL_VERSION << " and " << fftw_version << "\n";
  return text.str();
}

std::size_t requested_threads(char const* value, std::size_t current) {
  if (value == nullptr) return current;
  // strtol semantics: leading blanks, one sign, digits; the rest is ignored.
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  // end == value means that no number was found, as in "" or "abc".
  if (end == value || errno == ERANGE || n > INT_MAX || n < INT_MIN) return current;
  const long long limit = current > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<long long>(current);
  // With current = 8, "4 cores" gives 4, while "0", "-2", "8" and "12" all give 8.
  if (n > 0 && n < limit) return static_cast<std::size_t>(n);
  return current;
}

void set_default_SC_engine_factory(EngineFactory factory) { default_engine_factory = factory; }

}  // namespace ZLV

void init_zelvo(std::string const& host) {
  if (std::getenv("ZELVO_NOSPLASH") == nullptr && std::getenv("ZELVO_NO_SPLASH") == nullptr)
    std::cout << ZLV::banner() << std::endl;

  // Has to precede the allocation: it sets gsl_rng_default and the default seed from the
  // environment.
  gsl_rng_env_setup();
  gsl_rng* fresh = gsl_rng_alloc(gsl_rng_default);
  if (ZLV::rng != nullptr) gsl_rng_free(ZLV::rng);
  ZLV::rng = fresh;

  fftw_init_threads();

  if (default_engine_factory != nullptr) ZLV::SC_engine = default_engine_factory();

  static bool exit_handler_registered = false;
  // atexit returns 0 on success, so a failed registration is tried again on the next call.
  if (!exit_handler_registered) exit_handler_registered = std::atexit(exit_handler) == 0;

  gsl_set_error_handler_off();

  // The present count is the upper bound, so a repeated call can only keep or lower it.
  ZLV::number_of_threads = ZLV::requested_threads(std::getenv("ZELVO_NUMBER_OF_THREADS"), ZLV::number_of_threads);

  char const* no_check = std::getenv("ZELVO_NO_UPDATE_CHECK");
  // Exactly "1" skips the check; "10" or "true" does not.
  if (no_check != nullptr && no_check[0] == '1' && no_check[1] == '\0') return;
  check_for_updates(false, 2, host);
}
