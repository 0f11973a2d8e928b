// Process-wide settings, physical constants and the global random generator.

%{
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "runtime/startup.hpp"
%}

// A thread count is at least 1 and at most ZLV::thread_count_limit (1024 on
// machines up to 128 hardware threads): more only adds idle threads.  The
// core's setter lets the workers beyond the new count exit.
%typemap(varin) size_t number_of_threads {
  if (!PyLong_Check($input)) {
    SWIG_exception_fail(SWIG_TypeError, "in variable 'ZLV::number_of_threads' of type 'size_t'");
  }
  int zelvo_overflow = 0;
  const long long zelvo_count = PyLong_AsLongLongAndOverflow($input, &zelvo_overflow);
  if (zelvo_count == -1 && PyErr_Occurred()) SWIG_fail;
  if (zelvo_overflow != 0 || zelvo_count < 0) {
    SWIG_exception_fail(SWIG_OverflowError, "in variable 'ZLV::number_of_threads' of type 'size_t'");
  }
  if (zelvo_count == 0) {
    SWIG_exception_fail(SWIG_ValueError, "in variable 'ZLV::number_of_threads': the thread count must be at least 1");
  }
  if ((unsigned long long)zelvo_count > ZLV::thread_count_limit) {
    PyErr_Format(PyExc_ValueError, "in variable 'ZLV::number_of_threads': the thread count must be at most %zu",
                 ZLV::thread_count_limit);
    SWIG_fail;
  }
  try {
    ZLV::set_number_of_threads((size_t)zelvo_count);
  } catch (...) {
    zelvo_python::set_error_from_current_exception(ZLV::error_line_count());
    SWIG_fail;
  }
}

namespace ZLV {

%immutable;
extern const std::string version;
extern size_t max_number_of_threads;
%mutable;
extern size_t number_of_threads;

%immutable;
extern const double clight;
extern const double muonmass;
extern const double protonmass;
extern const double electronmass;
extern const double muonlifetime;
extern const double s;
extern const double ms;
extern const double us;
extern const double ns;
extern const double ps;
extern const double fs;
extern const double C;
extern const double mC;
extern const double uC;
extern const double nC;
extern const double pC;
extern const double electron_anomalous_magnetic_moment;
extern const double proton_anomalous_magnetic_moment;
extern const double muon_anomalous_magnetic_moment;
%mutable;

void rng_set(char const* name);
void rng_set_seed(unsigned long seed);
char const* rng_get();

}  // namespace ZLV
