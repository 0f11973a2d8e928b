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

%feature("docstring") TrackingOptions "
The settings of a time-domain tracking run of a Volume: integration
algorithm and tolerances, the signed time step and the end times [mm/c],
the intervals of table rows, kicks and snapshots [mm/c], the emission
phase and the snapshot files.  A Volume has its own (it is a
TrackingOptions); a separate one given to track, btrack or autophase acts
for that call only.  Values are stored as given; the volume interprets
them when it tracks.";
class TrackingOptions {
 public:
  %feature("docstring") odeint_algorithm "
Integration algorithm of the run.  Adaptive, with GSL's step control on
odeint_epsabs and odeint_epsrel: 'rk2' (default), 'rk4', 'rkf45', 'rkck',
'rk8pd', 'msadams'.  Fixed steps of dt_mm: 'leapfrog' (kick-drift-kick,
Boris's push: |P| exact in a pure magnetic field, second order in dt),
'yoshida4' (Yoshida's fourth-order composition) and 'analytic' (each step
through the field met at its start taken as uniform).  'analytic' is first
order in dt overall wherever the field changes along the path or in time:
only the motion inside the frozen uniform field is exact (a pure magnetic
field) or nearly so (a pure electric field: the momentum P + qE dt exact,
the position to second order in dt; both fields: first order in dt); it
is exact only in fields that are uniform and static.  Another name makes
track raise ValueError before anything is tracked.";
  std::string odeint_algorithm;
  %feature("docstring") odeint_epsabs "Absolute error tolerance of the adaptive integrators [units of the state: mm, MeV/c] (default 0.001).";
  double odeint_epsabs;
  %feature("docstring") odeint_epsrel "Relative error tolerance of the adaptive integrators [1] (default 0).";
  double odeint_epsrel;
  %feature("docstring") backtrack_at_entrance "True: before the run, the active particles drift back in straight lines so that the leading one lies on the entrance plane s0.";
  bool backtrack_at_entrance;
  %feature("docstring") verbosity "Greater than 0: the run prints its progress line and its messages (default 0).";
  int verbosity;
  %feature("docstring") dt_mm "
Signed time step [mm/c]; negative tracks backward.  The run's step is the
smallest of |dt_mm|, the volume length and the event intervals (tt_dt_mm,
sc_dt_mm, cfx_dt_mm, wp_dt_mm).  The fixed-step algorithms ('leapfrog',
'yoshida4', 'analytic') take it as their step.  For the adaptive ones it
is only their first step: they choose their steps themselves, and their
accuracy follows odeint_epsabs (and odeint_epsrel), not dt_mm; every step
ends on the planes where an element's field starts and stops, so that no
step passes an element unsampled.  +inf (default) lets the run choose: the
fixed steps are then also at most a hundredth of the shortest element with
a field or an aperture (its length in mm, as mm/c), and the adaptive
algorithms carry each particle's own step from one chunk of the run to the
next.";
  double dt_mm;
  %feature("docstring") t_max_mm "Time at which a forward run ends [mm/c], in whichever phase it falls (an emission phase included); +inf (default): when no particle is active nor waiting for emission.";
  double t_max_mm;
  %feature("docstring") t_min_mm "Time at which a backward run ends [mm/c], in whichever phase it falls; -inf (default): likewise backward.";
  double t_min_mm;
  %feature("docstring") tt_dt_mm "Interval between transport-table rows [mm/c]; 0 (default): none during the run.";
  double tt_dt_mm;
  %feature("docstring") tt_select "Particles of the transport-table rows: 'active', 'all_in_volume', 'active_in_volume'; any other value (default 'all') the alive particles.";
  std::string tt_select;
  %feature("docstring") sc_dt_mm "Interval between space-charge kicks [mm/c]; 0 (default): none.  Each kick stands for half the time back to the kick before and half the time on to the next, so the kicks of a run stand for exactly the time it tracks: the first and the last stand for half an interval, or for half the time to the end when the run ends inside an interval.  A particle emitted (or absorbed) within a kick's span takes the kick for its own time in it only: from its emission, when it was emitted after the kick before.";
  double sc_dt_mm;
  %feature("docstring") cfx_dt_mm "Interval between collective-effect kicks [mm/c], weighed like the space-charge kicks (sc_dt_mm); the kick of an element's effects on a particle that enters or leaves the element within the kick's span weighs the part of the span it spends inside.  0 (default): none (a run whose volume or placed elements carry collective effects then warns, once per call, that they are not applied).";
  double cfx_dt_mm;
  %feature("docstring") emission_nsteps "Number of event steps over the spread of emission times during the emission phase (default 10): its table-row and kick intervals are the finer of the ones set and spread/emission_nsteps [mm/c].";
  size_t emission_nsteps;
  %feature("docstring") emission_range "Length of the emission phase in spreads of the emission times [1] (default 10.0).";
  double emission_range;
  %feature("docstring") wp_dt_mm "Interval between particle snapshot files [mm/c]; 0 (default): none.";
  double wp_dt_mm;
  %feature("docstring") wp_basename "Base name of the snapshot files: <basename>.<8-digit counter>.txt (default 'watch_beam'); a snapshot that cannot be written ends the run with OSError.";
  std::string wp_basename;
  %feature("docstring") wp_gzip "True: compress each snapshot file with gzip (level 9, '.gz' appended).";
  bool wp_gzip;

  // The defaults: "rk2", 0.001, 0, false, 0, +inf, +inf, -inf, 0, "all", 0,
  // 0, 10, 10.0, 0, "watch_beam", false.
  %feature("docstring") TrackingOptions "TrackingOptions(): the defaults 'rk2', 0.001, 0, False, 0, inf, inf, -inf, 0, 'all', 0, 0, 10, 10.0, 0, 'watch_beam', False.";
  TrackingOptions();
  ~TrackingOptions();
};
