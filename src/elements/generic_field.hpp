#ifndef ZELVO_ELEMENTS_GENERIC_FIELD_HPP
#define ZELVO_ELEMENTS_GENERIC_FIELD_HPP

// An element tracked by integrating the equations of motion through its own
// field: a subclass supplies get_field(x, y, z, t) (E in V/m, B in T at x, y,
// z mm in the element frame, t mm/c) and GenericField supplies track0.
//
// The independent variable is the position s (m) along the element's axis;
// the state is (x, y [mm], t [mm/c], Px, Py, Pz [MeV/c], change of the
// remaining lifetime [mm/c], Sx, Sy, Sz) and the equations of motion are the Lorentz force,
//   dP/ds = Q (E + c beta x B)/(1e6 beta_z)     (MeV/c per m),
//   dx/ds = 1000 Px/Pz, dt/ds = 1000/beta_z, dtau/ds = -1000/(gamma beta_z),
// and the Thomas-BMT precession of the spin when the particle's anomalous
// magnetic moment G is a number (J. D. Jackson, Classical Electrodynamics,
// 3rd ed., eq. 11.170):
//   dS/ds = Q/(1e6 m beta_z) S x Omega,
//   Omega = (G + 1/gamma) cB - G gamma/(gamma + 1) (beta.cB) beta - (G + 1/(gamma + 1)) beta x E.
//
// A field-free element (field_is_zero(): a Drift, a ConstantField whose
// fields are 0, the plain GenericField) is moved by the exact drift map
// (beam/drift_map.hpp) whatever the algorithm: the straight line that any
// integrator would follow to rounding, at the cost of one drift.  Its
// losses are those of the integration: a particle found outside the
// aperture at the end of a step is lost at the start of that step.
//
// Algorithms (Parallel_ODE_Solver, default "rk2" with absolute tolerance
// 1e-3 and relative tolerance 0): "analytic" pushes each step through the
// field at the step's start taken as uniform (track_in_uniform_B,
// track_in_uniform_EB: in that frozen field exactly for a pure magnetic
// field, by a second-order Taylor step of the position for a pure electric
// field, the momentum exact, to first order where both act; first order
// overall in a field that varies); "leapfrog" kicks and drifts (kick
// h/2, drift, ..., kick h/2); the others use one GSL driver per thread
// part.  Each kind is its own routine, chosen once per tracking call at
// track0_initialize.
//
// The integration covers the element's get_length() as the tracking call
// read it (tracking_length()), so an element that reports its own length is
// integrated over that length, end-field kicks included.  A length that is
// not a number or longer than max_integration_length_m (1000 km) is refused
// at track0_initialize, before any particle moves.
//
// A particle is lost, with S_lost = the s reached (m, along the element), when
// it leaves the aperture, meets a NaN field (Ex is tested) or stops moving
// forward (also where a driver gives up at the turning point, beta_z below
// 1e-3 of its value at the start of the stretch).  A field that throws makes the track_beam call fail (its exception
// is carried past GSL's code).  An integrator failure of any other kind makes the whole
// track_beam call fail with "an error occurred integrating the equations of
// motion, consider increasing 'nsteps'".  Pc is recomputed from the
// integrated momentum only when an electric field was met; a purely magnetic
// field keeps it exactly.
//
// Optional end-field kicks (enable_end_fields) give the linear transverse
// kick of the fringe of the longitudinal fields Ez and Bz found just inside
// each end: for a particle at (x, y),
//   dx' = -+ Q/(2e6 Pz) (Ez x / beta_z - c Bz y),  dy' = -+ Q/(2e6 Pz) (Ez y / beta_z + c Bz x)   (mrad),
// the upper sign entering the field, the lower leaving it (Busch's theorem
// for the magnetic part: the canonical momentum P + Q A is kept across the
// fringe, A = Bz (-y, x)/2).

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include <gsl/gsl_odeiv2.h>

#include "elements/element.hpp"
#include "numerics/parallel_ode_solver.hpp"

class GenericField : public Element, public Parallel_ODE_Solver {
 public:
  static constexpr double max_integration_length_m = 1e6;

  explicit GenericField(double length_m = 0) : length(length_m) {}
  // The element copy, then the solver settings, the end-field switch and the
  // length; the copy builds its own integration state when it is tracked.
  GenericField(GenericField const& o);
  GenericField& operator=(GenericField const&) = delete;

  using Element::get_field;
  using Element::track0_finalize;
  using Element::track0_initialize;

  void track0_initialize(Beam& beam, bool backward) override;
  void track0_finalize(Beam& beam, bool backward) override;
  void track0(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const override;
  // The generic schedule; the per-call integration state is released on
  // every path, a failing one included.
  TransportTable track_beam(Beam& beam, bool backward) override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  ~GenericField() override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<GenericField>(*this); }
  double get_length() const override { return length; }  // m
  virtual void set_length(double L_m) { length = L_m; }

  // True when the field is zero everywhere and at all times, so that the
  // exact drift replaces the integration.  Only the plain GenericField
  // knows it here (its field is the zero of the base); a subclass whose
  // field can be zero says so.
  virtual bool field_is_zero() const;
  // Each particle is moved on its own (Element::tracks_each_particle_alone)
  // without end-field kicks, which take the bunch's mean time (field-free
  // elements give none).
  std::type_info const& tracked_alone_class() const override { return typeid(GenericField); }
  bool tracks_alone_now() const override;
  void abandon_particle_map() override;
  // A field-free element of the plain classes (GenericField, ConstantField,
  // Drift, whose track0 is this one) without an aperture is the exact drift
  // (MapKind::drift, MapKind::marker for the length 0), tracked over a chunk
  // by one tight loop; any other element by the base.
  MapKind particle_map_kind() const override;
  bool map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const override;
  // One read of the settings for the walk of a container; a plain class
  // whose call sets up nothing but the exact drift over its length (one
  // step, no effects, aperture, end-field kicks or notices) is `plain`.
  WalkFacts walk_facts() const override;
  // begin_particle_map and end_particle_map of an element that walk_facts
  // just found plain (no host code ran since), over its length L_m (m) and
  // of that kind: the state the hooks would leave, without them.
  void begin_plain_map(double L_m, MapKind kind);
  void end_plain_map();
  // The drift and the marker over columns, and the field-free steps of a
  // class whose track0 is this one's through an aperture; any other call by
  // the base.
  bool maps_columns() const override { return map_kind != MapKind::general || field_free_steps_in_columns(); }
  bool map_columns(RecordColumns& columns, bool backward, unsigned long part) const override;
  // map_chunk of a call of MapKind drift or marker over the length L_m (m):
  // the exact drift of the alive records of records[0, n), no aperture;
  // true when any of them was lost.  drift_columns: the same over the
  // entries of columns.
  static bool drift_chunk(Particle* records, std::size_t n, double L_m, bool backward);
  static bool drift_columns(RecordColumns& columns, double L_m, bool backward);

  void enable_end_fields() { end_fields = true; }
  void disable_end_fields() { end_fields = false; }
  bool get_end_fields() const { return end_fields; }

 protected:
  // The whole call of a field-free element without events inside, each
  // particle's field-free steps and the exit aperture in one pass per bunch
  // (the generic schedule's numbers), for a class whose track0 is this one's.
  TransportTable drift_beam(Beam& beam, bool backward);

  // The parameter record of one ODE system: the particle being integrated
  // and whether it has met an electric field.  One cache line or more each:
  // the parts write theirs at every evaluation.
  struct alignas(64) Parameters {
    double mass = 0;  // MeV/c^2
    double Q = 0;     // e
    double G = 0;     // anomalous magnetic moment
    GenericField const* element = nullptr;
    bool no_electric_field = true;
    unsigned evaluations = 0;  // of the equations, for the interrupt checks
    // s_j (m) of the last step schedule of this part: positions_N steps over
    // positions_L (m).
    std::vector<double> positions;
    int positions_N = -1;
    double positions_L = 0;
    // An exception of the field, kept while GSL's code is on the stack and
    // rethrown by track0 once the integrator returned.
    std::exception_ptr error;
  };

  // One per thread part, live between track0_initialize and track0_finalize;
  // system k points to parameters[k], driver k (of the solver) to system k.
  std::vector<gsl_odeiv2_system> systems;
  mutable std::vector<Parameters> parameters;
  mutable std::atomic<bool> integration_failed{false};
  bool end_fields = false;
  double length;  // m

  // The equations of motion, f(s, Y) -> dY/ds; GSL_EBADFUNC loses the
  // particle, GSL_ERANGE (a state without forward momentum, as a trial stage
  // of a long step of a slow particle can be) asks for a shorter step.
  static int equations_of_motion(double s_m, const double Y[], double dYds[], void* parameters);

 private:
  // The steps j = start, start +- 1, ..., end of N over the length L_m of the
  // tracking call, at s_j = L j / N (m), each of length h = +-L/N.
  struct Stretch {
    int start, end, N, dir;
    double L_m, h_m;
    double const* positions;  // s_j of the N steps (m), or null: computed
    Stretch(int start_step, int end_step, int nsteps, double length_m, double const* table);
    double s(int j) const;
  };
  // Schedules of more steps are not tabulated.
  static constexpr int max_tabulated_steps = 1 << 16;
  static double const* step_positions(Parameters& P, int N, double L_m);
  // One routine per integrator kind; track0 calls the one chosen for the call.
  using Integrator = void (GenericField::*)(Particle&, Stretch const&, Parameters&, unsigned long part) const;
  void integrate_analytic(Particle& p, Stretch const& w, Parameters& P, unsigned long part) const;
  void integrate_leapfrog(Particle& p, Stretch const& w, Parameters& P, unsigned long part) const;
  void integrate_with_driver(Particle& p, Stretch const& w, Parameters& P, unsigned long part) const;
  // The field-free map, in place of an integrator, and the whole call of a
  // field-free element without events inside.
  void drift(Particle& p, int start_step, int end_step, int nsteps) const;
  void drift_between(Particle& p, int start_step, int end_step, int nsteps, double s_start_m, double s_end_m) const;
  bool inside_on_the_way(Particle& p, int start_step, int end_step, int nsteps, double s_start_m, double d) const;
  // Whether the call begun moves its particles by field-free steps with an
  // aperture and the exit test (track0's drift_between, then map_particle's
  // test) with this class's track0 being GenericField's: then map_columns
  // runs them over the columns (aperture_steps_columns).
  bool field_free_steps_in_columns() const {
    return map_kind == MapKind::general && drifts && aperture.is_active() && track0_is_generic();
  }
  // Whether track0 is GenericField's for this object: the plain classes
  // (GenericField, ConstantField, Drift); a class that keeps the base's
  // track0 may say so for itself (by its exact type: a class derived from
  // it may not keep it).
  virtual bool track0_is_generic() const;
  bool aperture_steps_columns(RecordColumns& columns, bool backward, unsigned long part) const;

  // Ends the integration state of a call; keep_drivers keeps the GSL
  // drivers for the next call (drivers_fit tells whether they serve it).
  void release_integration_state(bool keep_drivers = false);
  bool drivers_fit() const;
  void settle_map_kind();
  void end_field_kick(Bunch6d& bunch, bool entrance, bool backward) const;

  // Live between track0_initialize and track0_finalize, never copied.
  Integrator integrator = nullptr;
  double integration_length = 0;  // m, tracking_length() of the call
  bool drifts = false;            // field_is_zero(): the exact drift
  bool kicks_end_fields = false;  // end_fields, unless the field is zero
  MapKind map_kind = MapKind::general;  // particle_map_kind() of the call
  // The settings the drivers held were made with (never copied).
  std::int32_t drivers_algorithm = -1;
  double drivers_epsabs = 0, drivers_epsrel = 0;
};

#endif
