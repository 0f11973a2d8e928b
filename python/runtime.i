// Process-wide settings, physical constants and the global random generator.

%{
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "runtime/startup.hpp"
%}

// A thread count is at least 1 and at most max_number_of_threads (the
// hardware concurrency): more only share the cores, and a start of many
// threads can fail under an address-space limit.  The core's setter lets the
// workers beyond the new count exit.
%typemap(varin) size_t number_of_threads {
  if (!PyLong_Check($input)) {
    SWIG_exception_fail(SWIG_TypeError, "in variable 'ZLV::number_of_threads' of type 'size_t'");
  }
  int zelvo_overflow = 0;
  const long long zelvo_count = PyLong_AsLongLongAndOverflow($input, &zelvo_overflow);
  if (zelvo_count == -1 && PyErr_Occurred()) SWIG_fail;
  if (zelvo_overflow != 0 || zelvo_count < 0) {
    PyErr_Format(PyExc_OverflowError,
                 "in variable 'ZLV::number_of_threads': the thread count must be a positive integer up to "
                 "max_number_of_threads (%zu), not %S",
                 ZLV::max_number_of_threads, $input);
    SWIG_fail;
  }
  if (zelvo_count == 0) {
    SWIG_exception_fail(SWIG_ValueError, "in variable 'ZLV::number_of_threads': the thread count must be at least 1");
  }
  if ((unsigned long long)zelvo_count > ZLV::max_number_of_threads) {
    PyErr_Format(PyExc_ValueError,
                 "in variable 'ZLV::number_of_threads': the thread count must be at most max_number_of_threads (%zu)",
                 ZLV::max_number_of_threads);
    SWIG_fail;
  }
  const std::uint64_t zelvo_errors_before = ZLV::error_line_count();  // the refusal's reason follows
  try {
    ZLV::set_number_of_threads((size_t)zelvo_count);
  } catch (...) {
    zelvo_python::set_core_error(zelvo_errors_before);
    SWIG_fail;
  }
}


// The installed space-charge engine.  Reading gives a new SpaceCharge proxy
// that shares the engine's ownership, so it stays valid after another engine
// is installed; writing takes any engine proxy and keeps a share of it while
// it is installed.  None is refused (every space-charge kick calls it).
%typemap(varout, noblock=1) std::shared_ptr< SpaceCharge > SC_engine {
  if (!ZLV::SC_engine) {
    $result = SWIG_Py_Void();
  } else {
    std::shared_ptr< SpaceCharge > *zelvo_share = new std::shared_ptr< SpaceCharge >(ZLV::SC_engine);
    $result = SWIG_NewPointerObj(SWIG_as_voidptr(zelvo_share), SWIG_TypeQuery("std::shared_ptr< SpaceCharge > *"), SWIG_POINTER_OWN);
  }
}
%typemap(varin, noblock=1) std::shared_ptr< SpaceCharge > SC_engine {
  {
    void *zelvo_argp = 0;
    int zelvo_newmem = 0;
    const int zelvo_res = $input == Py_None ? SWIG_ERROR
        : SWIG_ConvertPtrAndOwn($input, &zelvo_argp, SWIG_TypeQuery("std::shared_ptr< SpaceCharge > *"), 0, &zelvo_newmem);
    if (!SWIG_IsOK(zelvo_res) || !zelvo_argp) {
      SWIG_exception_fail(SWIG_TypeError, "in variable 'ZLV::SC_engine' of type 'SpaceCharge *'");
    }
    std::shared_ptr< SpaceCharge > *zelvo_holder = %reinterpret_cast(zelvo_argp, std::shared_ptr< SpaceCharge > *);
    std::shared_ptr< SpaceCharge > zelvo_engine = *zelvo_holder;
    if (zelvo_newmem & SWIG_CAST_NEW_MEMORY) delete zelvo_holder;
    if (!zelvo_engine) {
      SWIG_exception_fail(SWIG_TypeError, "in variable 'ZLV::SC_engine' of type 'SpaceCharge *'");
    }
    // A call running without the interpreter lock may be using the engine.
    if (ZLV::calls_without_host_lock() > 0) {
      SWIG_exception_fail(SWIG_RuntimeError, "in variable 'ZLV::SC_engine': a running call may use the engine; it "
                                             "cannot be replaced now");
    }
    ZLV::SC_engine = zelvo_engine;
  }
}

namespace ZLV {

%immutable;
extern const std::string version;
extern size_t max_number_of_threads;
%mutable;
extern size_t number_of_threads;
extern std::shared_ptr< SpaceCharge > SC_engine;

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

%feature("docstring") rng_set "
Replaces the global random generator by a new one of the named GSL type,
started from GSL's default seed: 'taus2', 'mt19937', 'gfsr4', 'ranlxs0',
'ranlxs1', 'ranlxs2', 'mrg', 'ranlux', 'ranlux389', 'ranlxd1' or 'ranlxd2'.
Another name raises ValueError and keeps the current generator.";
void rng_set(char const* name);
%feature("docstring") rng_set_seed "
Seeds the global random generator (samplers, bunch generator, lifetimes,
misalignments and the seeds of the per-thread engines) with seed, an int
from 0 to 2**64 - 1.";
void rng_set_seed(unsigned long seed);
%feature("docstring") rng_get "Returns the name of the global random generator's type, such as 'mt19937'.";
char const* rng_get();

}  // namespace ZLV
