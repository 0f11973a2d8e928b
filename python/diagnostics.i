// Diagnostics: the beam position monitor and the screen.
//
// Bpm: a ConstantField element (length in m) that measures the centroid and
// the total charge of the first bunch at each pass; get_reading returns
// (x mm, y mm, t mm/c) as a (3,) array with Gaussian noise of the position
// resolution (mm) and the time resolution (mm/c) drawn from the module's
// generator, the positions multiplied by the scaling factors.  A Bpm proxy
// is accepted by every ConstantField, GenericField and Element function.
//
// Screen: a zero-length element that records the particles inside its
// transverse and time windows at each pass.  get_bunch returns a copy of the
// first recorded bunch; get_beam a view of the whole record (a Beam proxy
// that shows what the screen holds when it is used, and writes go to the
// record).  The view keeps its screen alive: it still shows the last record
// after every other reference to the screen is gone, and never reaches freed
// memory.  A Screen proxy is accepted by the functions of its bases.

%{
#include <memory>

#include "diagnostics/bpm.hpp"
#include "diagnostics/screen.hpp"
#include "elements/time_dependent_field.hpp"
%}

ZELVO_SHARED_CLASS(Bpm)
ZELVO_SHARED_CLASS(Screen)

%apply StaticVector< 3 > FLAT { StaticVector< 3 > get_reading };

%feature("docstring") Bpm "
A beam position monitor: at each pass it measures the centroid (x, y, t)
and the total charge of the first bunch; readings carry Gaussian noise of
its resolutions (the module's generator) and are multiplied by its scaling
factors.  Lattices use monitors for orbit correction.";
class Bpm : public ConstantField {
 public:
  // Length in m, resolution in mm, time resolution in mm/c.
  %feature("docstring") Bpm "Bpm(length_m=0, resolution_mm=0, resolution_t_mm=0): a monitor of length length_m [m], position resolution resolution_mm [mm] and time resolution resolution_t_mm [mm/c].";
  Bpm(double length_m = 0, double const resolution_mm = 0, double const resolution_t_mm = 0);
  virtual ~Bpm();

  %feature("docstring") get_reading "Returns the last reading (x, y, t) as a (3,) array [mm, mm, mm/c], with the noise of the resolutions.";
  StaticVector< 3 > get_reading() const;
  %feature("docstring") get_reading_t "Returns the time of the last reading [mm/c], with the noise of the time resolution.";
  double get_reading_t() const;
  %feature("docstring") set_resolution "Sets the position resolution resolution_mm [mm] (rms of the noise).";
  void set_resolution(double resolution_mm);
  %feature("docstring") set_resolution_t "Sets the time resolution resolution_t_mm [mm/c] (rms of the noise).";
  void set_resolution_t(double resolution_t_mm);
  // One factor for both planes, or sx and sy; a negative sy takes sx.
  %feature("docstring") set_scaling_factor "Sets the factors sx, sy [1] that multiply the horizontal and vertical readings (sy negative: sx for both).";
  void set_scaling_factor(double sx, double sy = -1);
  %feature("docstring") get_resolution "Returns the position resolution [mm].";
  double get_resolution() const;
  %feature("docstring") get_resolution_t "Returns the time resolution [mm/c].";
  double get_resolution_t() const;
  %feature("docstring") get_total_charge "Returns the charge of the first bunch at the last pass [e].";
  double get_total_charge() const;  // e
};

%{
namespace zelvo_python {

void* record_of_screen(void* holder, std::size_t) {
  return &(*static_cast<std::shared_ptr<Screen>*>(holder))->get_beam();
}

// The record of a screen, reached through a holder of the screen that only
// the view's references own.
const RefKind record_of_Screen = {&SWIGTYPE_p_std__shared_ptrT_Screen_t, &SWIGTYPE_p_zelvo_python__BeamRef,
                                  &SWIGTYPE_p_Beam, nullptr, record_of_screen, "beam", "screen"};

// A Beam proxy of the screen's record holding a shared reference to the
// screen of its own.  Null with a Python error.
PyObject* screen_record_view(Screen const* screen) {
  std::shared_ptr<Screen> owner =
      std::static_pointer_cast<Screen>(std::const_pointer_cast<Element>(screen->shared_from_this()));
  std::shared_ptr<Screen>* holder = new std::shared_ptr<Screen>(std::move(owner));
  PyObject* keeper =
      SWIG_NewPointerObj(holder, SWIGTYPE_p_std__shared_ptrT_Screen_t, SWIG_POINTER_OWN | SWIG_POINTER_NOSHADOW);
  if (keeper == NULL) {
    delete holder;
    return NULL;
  }
  PyObject* view = new_refs(keeper, record_of_Screen, 0, 1, false);
  Py_DECREF(keeper);
  return view;
}

}  // namespace zelvo_python
%}

%typemap(out, noblock=1) Beam const & get_beam {
  (void)$1;
  $result = zelvo_python::screen_record_view(arg1);
  if (!$result) SWIG_fail;
}

// A time-dependent field (time_dependent_field.i): its t0 functions take a
// Screen.
%feature("docstring") Screen "
A zero-length screen: at each pass it records the particles inside its
transverse aperture and its time window, bunch by bunch.";
class Screen : public TimeDependent_Field {
 public:
  %feature("docstring") Screen "Screen(): a screen without time window (every particle is recorded).";
  Screen();
  virtual ~Screen();

  %feature("docstring") get_bunch "Returns a copy of the first bunch recorded at the last pass (an empty Bunch6d when none was).";
  Bunch6d get_bunch() const;
  %feature("docstring") get_beam "Returns the whole record of the last pass as a Beam that shows what the screen holds (it keeps the screen alive).";
  Beam const & get_beam() const;
  // dt is the full width of the time window, mm/c.
  %feature("docstring") set_time_window "Sets the full width dt_mm [mm/c] of the time window of the recorded particles.";
  void set_time_window(double dt_mm);
};

%clear Beam const & get_beam;
