// TrackingOptions: the settings of one time-domain tracking run of a Volume
// (volume/tracking_options.hpp): integration algorithm and tolerances, the
// signed time step and the end times, the event intervals, the emission
// phase, the particles of the table rows and the snapshot files.  Times in
// mm/c.  A shared class: a proxy owns one std::shared_ptr holder.  Each member
// is an attribute of the proxy, stored unchanged (no check of range or
// meaning; the volume interprets the names when it tracks).
//
// A Volume is a TrackingOptions (its second base): these attributes on a
// volume proxy read and change the options that volume uses when it tracks
// without explicit options.  While a run of that volume is going on (another
// Python thread, or a method written in Python called by the run), changing
// them is refused with RuntimeError.

%{
#include "volume/tracking_options.hpp"
#include "volume/volume.hpp"

namespace zelvo_python {
// RuntimeError and true when 'object' is a Volume proxy whose volume is
// tracking and 'symname' is a setter (its name ends in "_set").
inline bool refuse_options_change_while_tracking(PyObject* object, char const* symname) {
  const std::size_t n = std::strlen(symname);
  if (n < 4 || std::strcmp(symname + n - 4, "_set") != 0 || object == NULL || object == Py_None) return false;
  void* holder = 0;
  static swig_type_info* const volume_holder = SWIG_TypeQuery("std::shared_ptr< Volume > *");
  if (volume_holder == NULL || !SWIG_IsOK(SWIG_ConvertPtr(object, &holder, volume_holder, 0)) || holder == 0)
    return false;
  Volume const* volume = static_cast<std::shared_ptr<Volume>*>(holder)->get();
  if (volume == nullptr || !volume->is_tracking()) return false;
  PyErr_Format(PyExc_RuntimeError,
               "in method '%s': the Volume is tracking in a running call and its options cannot be changed now",
               symname);
  return true;
}
}  // namespace zelvo_python
%}

ZELVO_SHARED_CLASS(TrackingOptions)

// (allowexcept: a member's set and get wrappers take the %exception code.)
%define ZELVO_OPTION(NAME)
%feature("allowexcept") TrackingOptions::NAME;
%exception TrackingOptions::NAME {
  if (zelvo_python::refuse_options_change_while_tracking(swig_obj[0], "$symname")) SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_OPTION(odeint_algorithm)
ZELVO_OPTION(odeint_epsabs)
ZELVO_OPTION(odeint_epsrel)
ZELVO_OPTION(backtrack_at_entrance)
ZELVO_OPTION(verbosity)
ZELVO_OPTION(dt_mm)
ZELVO_OPTION(t_max_mm)
ZELVO_OPTION(t_min_mm)
ZELVO_OPTION(tt_dt_mm)
ZELVO_OPTION(tt_select)
ZELVO_OPTION(sc_dt_mm)
ZELVO_OPTION(cfx_dt_mm)
ZELVO_OPTION(emission_nsteps)
ZELVO_OPTION(emission_range)
ZELVO_OPTION(wp_dt_mm)
ZELVO_OPTION(wp_basename)
ZELVO_OPTION(wp_gzip)

class TrackingOptions {
 public:
  std::string odeint_algorithm;  // "analytic", "leapfrog", "rk2", "rk4", "rkf45", "rkck", "rk8pd", "msadams", "yoshida4"
  double odeint_epsabs;          // absolute tolerance of the adaptive integrators
  double odeint_epsrel;          // relative tolerance
  bool backtrack_at_entrance;    // drift the active particles so that the leading one lies on s0
  int verbosity;                 // > 0: progress line and messages
  double dt_mm;                  // signed time step, mm/c; negative: backward, 0: no tracking
  double t_max_mm;               // end of a forward run, mm/c
  double t_min_mm;               // end of a backward run, mm/c
  double tt_dt_mm;               // interval of transport-table rows, mm/c (0: none)
  std::string tt_select;         // "active", "all_in_volume", "active_in_volume"; else all alive particles
  double sc_dt_mm;               // interval of space-charge kicks, mm/c (0: none)
  double cfx_dt_mm;              // interval of collective-effect kicks, mm/c (0: none)
  size_t emission_nsteps;        // event steps over the spread of emission times
  double emission_range;         // length of the emission phase in spreads of the emission times
  double wp_dt_mm;               // interval of particle snapshot files, mm/c (0: none)
  std::string wp_basename;       // snapshot files: <basename>.<8-digit counter>.txt
  bool wp_gzip;                  // compress the snapshot files (gzip -9, ".gz" appended)

  // The defaults: "rk2", 0.001, 0, false, 0, +inf, +inf, -inf, 0, "all", 0,
  // 0, 10, 10.0, 0, "watch_beam", false.
  TrackingOptions();
  ~TrackingOptions();
};
