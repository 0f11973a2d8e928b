// Beam loading of accelerating structures: BeamLoading (a travelling-wave
// or standing-wave structure given by its profiles along the length, s- and
// time-based forces on bunches and trains) and BeamLoadingSW (the cells of a
// standing-wave RF element filling and loading in a Volume, time-based).
// Both are collective effects: attach them to an element, a lattice or a
// volume (add_collective_effect) or ask them for their forces.
//
// Units: lengths of the setters and getters in m (z0, the cell length),
// times in mm/c, frequencies in Hz, gradients in V/m, r/Q in Ohm/m, the
// group velocity in units of c; forces in MeV/m.

%{
#include "effects/beam_loading.hpp"
#include "effects/beam_loading_sw.hpp"
%}

ZELVO_SHARED_CLASS(BeamLoading)
ZELVO_SHARED_CLASS(BeamLoadingSW)

// ---------------------------------------------------------------- BeamLoading

%feature("docstring") BeamLoading "
Beam loading of a multi-cell accelerating structure: the field the beam
induces in it and, once compensation is set, the deficit of the field while
the structure fills.  The structure is given by its number of cells, its RF
frequency [Hz], its phase advance per cell [rad] and profiles from entrance
to exit of the quality factor Q [1], the shunt impedance over Q r_Q [Ohm/m]
and the group velocity vg [c]: positive everywhere for a travelling-wave
structure, zero everywhere for a standing-wave one.  Cell length
Lcell = phase advance c/(2 pi f), 5 mesh intervals per cell.  In wake mode
the wake of a point charge acts inside each bunch and between the bunches
of a train: a charge q [pC] leaves q W(0+) [V/m] just behind it,
W(0+) = 2 pi f r_Q/(2 (1 - vg)) 1e-12 V/m/pC, and loses q W(0+)/2 per metre
(the fundamental theorem of beam loading); a time-based train keeps
feeling the wakes of the bunches that have left the structure (in a Volume,
the element) until the run's time goes back or the number of bunches
changes.  In steady mode the steady-state gradient of an average current
acts.  A collective effect: attach it to an element, a lattice or a volume.";

ZELVO_EFFECT_FORMS_DOCSTRING(BeamLoading)
%nodefaultctor BeamLoading;

class BeamLoading : public CollectiveEffect {
 public:
  %feature("docstring") BeamLoading "
BeamLoading(Ncells, freq_Hz, ph_adv_rad, Q, r_Q, vg[, nbins]): wake mode.
BeamLoading(Ncells, freq_Hz, ph_adv_rad, Q, r_Q, vg, n, f_Hz, q[, nbins]):
steady mode for the average current n f_Hz q e (n charges of q e per
bunch, f_Hz bunches per second).
Ncells: the number of cells (an int).
freq_Hz [Hz]: the RF frequency.  ph_adv_rad [rad]: the phase advance per cell.
Q [1], r_Q [Ohm/m], vg [c]: one-dimensional NumPy arrays of the profiles,
first value at the entrance (one value: a constant).
n [1]: charges per bunch; f_Hz [Hz]: the bunch frequency; q [e]: the charge
of one of them.
nbins: the charge bins of a bunch become the smallest power of two above it
(16 by default: 32 bins).
A structure that cannot be modelled raises RuntimeError.";
  BeamLoading(size_t Ncells, double freq_Hz, double ph_adv_rad, Mesh1d const & Q, Mesh1d const & r_Q,
              Mesh1d const & vg, size_t nbins = 16);
  BeamLoading(size_t Ncells, double freq_Hz, double ph_adv_rad, Mesh1d const & Q, Mesh1d const & r_Q,
              Mesh1d const & vg, double n, double f_Hz, double q, size_t nbins = 16);
  virtual ~BeamLoading();

  %feature("docstring") solve_pde_steady "
The steady-state beam-induced gradient of the current I_A q scale along the
structure (see get_G_steady), from the energy balance of the travelling
wave; a travelling-wave structure only.
I_A [A]: the current; q [1] and scale [1]: factors (scale 1 by default).";
  void solve_pde_steady(double const I_A, double const q, double const scale = 1.0);
  %feature("docstring") solve_pde_transient "
The transient beam-induced gradient (see get_G) of a train of nbunches
bunches of n q charges, one every 1/f_bunch_Hz seconds, each spread over
one RF period, until the train has crossed the structure or one filling
time has passed.
n [1]: charges per bunch; f_bunch_Hz [Hz]: the bunch frequency;
q [e]: the charge of one of them (1 by default); nbunches: an int.";
  void solve_pde_transient(double const n, double const f_bunch_Hz, size_t const nbunches, double const q = 1.0);
  %feature("docstring") set_unloaded_gradient "
Compensation of a travelling-wave structure fed with a power pulse: the
unloaded gradient while it fills (see get_G_unloaded), felt by the bunches
from then on.
P_W [W]: the input power, a NumPy array of one or two dimensions read row
after row, or one number; dt_P_mm [mm/c]: the time between its samples;
tinj_mm [mm/c]: the arrival of the first bunch after the start of the pulse.
field: the structure's RF element; its first cell peak is the entrance z0,
its cell-averaged on-axis field the final gradient.
A standing-wave model gets a warning and a zero table (use
set_early_injection).  No cell peak in the field raises RuntimeError, the
effect and the field unchanged.";
  void set_unloaded_gradient(std::vector< double > const & P_W, double dt_P_mm, double tinj_mm, RF_Field const & field);
  %feature("docstring") set_early_injection "
Compensation of a standing-wave structure filling with its field decay time
tau: the first bunch arrives tinj_mm after the start of filling, when the
field is (1 - exp(-tinj_mm/tau)) of its final value.
tinj_mm [mm/c]: the injection time.  field: the structure's RF element (cells
as for set_unloaded_gradient).  No cell peak raises RuntimeError, nothing
changed.";
  void set_early_injection(double const & tinj_mm, RF_Field const & field);
  %feature("docstring") set_z0 "z0_m [m]: the structure's entrance along the element.";
  void set_z0(double z0_m);
  %feature("docstring") enable_short_range "The wake of each bunch's own charge acts on it (the default).";
  void enable_short_range();
  %feature("docstring") disable_short_range "No wake of a bunch's own charge.";
  void disable_short_range();

  %feature("docstring") get_vg "Returns the group velocity at the mesh points, a new (n, 1) array [c].";
  VectorNd get_vg() const;
  %feature("docstring") get_Q "Returns the quality factor at the mesh points, a new (n, 1) array [1].";
  VectorNd get_Q() const;
  %feature("docstring") get_r_Q "Returns r/Q at the mesh points, a new (n, 1) array [Ohm/m].";
  VectorNd get_r_Q() const;
  %feature("docstring") get_dr_Q "Returns d(r/Q)/dz at the mesh points, a new (n, 1) array [Ohm/m/mm].";
  VectorNd get_dr_Q() const;
  %feature("docstring") get_G "
Returns the transient beam-induced gradient, a new (n, m) array [V/m]:
mesh points by time steps of get_dt (4 x 4 zeros before solve_pde_transient).";
  Mesh2d get_G() const;
  %feature("docstring") get_G_unloaded "
Returns the unloaded gradient while filling, a (n, m) array [V/m]:
mesh points by time steps of get_dt (4 x 4 zeros before compensation is
set).";
  Mesh2d get_G_unloaded() const;
  %feature("docstring") get_G_steady "
Returns the steady beam-induced gradient, a (n, 1) array [V/m], at the
mesh points (4 zeros before it is solved).";
  Mesh1d get_G_steady() const;
  %feature("docstring") get_wake_function "
Returns the wake of a point charge, a (n, 1) array [V/m/pC], averaged
along the structure, sample d at a delay of d get_dt [mm/c], positive
decelerating (4 zeros in steady mode).  Sample 0 is the charge's own term
W(0+)/2; just behind the charge the wake is W(0+), twice that.";
  Mesh1d get_wake_function() const;
  %feature("docstring") get_Lcell "Returns the cell length [m].";
  double get_Lcell() const;
  %feature("docstring") get_dt "Returns the mesh step Lcell/5 [mm], also the time step [mm/c].";
  double get_dt() const;
  %feature("docstring") get_z0 "Returns the structure's entrance along the element [m].";
  double get_z0() const;
  %feature("docstring") get_z1 "Returns the structure's exit, z0 plus its length [m].";
  double get_z1() const;
  %feature("docstring") get_tfill "
Returns the filling time, the integral of dz/vg over the structure [mm/c]
(infinite for a standing-wave structure).";
  double get_tfill() const;

  ZELVO_EFFECT_BUNCH_FORMS
  ZELVO_EFFECT_BEAM_FORMS
  ZELVO_EFFECT_BEAMT_FORM
};

// ---------------------------------------------------------------- BeamLoadingSW

%feature("docstring") BeamLoadingSW "
Beam loading of a standing-wave structure in a Volume: attached to the RF
element placed in the volume, it keeps the field amplitude of each cell
(half an RF wavelength long), which fills with the filling time and is
lowered by the current of the bunches crossing it, weighted by transit-time
factors that a test particle gives in the element's own field.  The
element applies its unloaded field; the effect's force [MeV/m] takes away
the part its cell lacks, so a particle gets E_cell/E0_cell of the element's
kick.  The cells start at the first collective step of a run (injection,
tinj after the start of filling) at E0 (1 - exp(-tinj/tfill)) and fill as
1 - exp(-t/tfill), t [mm/c] from the start of filling; a bunch of one
particle takes part like any other.  Time-based beams only: the s-based
forms print that they are not available.";

ZELVO_EFFECT_FORMS_DOCSTRING(BeamLoadingSW)
%nodefaultctor BeamLoadingSW;

class BeamLoadingSW : public CollectiveEffect {
 public:
  %feature("docstring") BeamLoadingSW "
BeamLoadingSW(field, Q, r_Q_Ohm_per_m, Ncells, mass_MeV, charge_e, tinj_over_tfill)
field: the RF element (Pillbox_Cavity, SW_Structure, an RF field map, ...),
read here only (the transit tables take a second or more).
Q [1]: the quality factor (filling time 2 Q c/(2 pi f)).
r_Q_Ohm_per_m [Ohm/m]: the shunt impedance per length over Q.
Ncells [1]: the number of cells; a fraction makes the first cell that
fraction of a cell long.
mass_MeV [MeV/c^2] and charge_e [e]: the test particle of the tables.
tinj_over_tfill [1]: the injection time in filling times.";
  BeamLoadingSW(RF_Field const & field, double Q, double r_Q_Ohm_per_m, double Ncells, double mass_MeV,
                double charge_e, double tinj_over_tfill);
  virtual ~BeamLoadingSW();

  %feature("docstring") get_TT1 "
Returns the transit-time factor of the first cell, a (21, 21, 21) array [1],
by initial velocity beta0 = a/20, entry time 5 (6 b/20 - 3) mm/c and field
level 1 - 0.8 c/20.";
  Mesh3d get_TT1() const;
  %feature("docstring") get_TT2 "
Returns the transit-time factor of a full cell, a (21, 21, 21) array [1]
(zeros for a structure of one cell).";
  Mesh3d get_TT2() const;
  %feature("docstring") get_Lcell "Returns the cell length, half the RF wavelength [m].";
  double get_Lcell() const;
  %feature("docstring") get_tfill "Returns the filling time 2 Q/k, k = 2 pi f/c [mm/c].";
  double get_tfill() const;
  %feature("docstring") get_tinj "Returns the injection time, tinj_over_tfill filling times [mm/c].";
  double get_tinj() const;
  %feature("docstring") get_E_cell "Returns the present field amplitude of each cell, a new (Ncells, 1) array [MV/m].";
  Mesh1d get_E_cell() const;
  %feature("docstring") get_E0_cell "Returns the unloaded amplitude of each cell, a new (Ncells, 1) array [MV/m].";
  Mesh1d get_E0_cell() const;

  ZELVO_EFFECT_BUNCH_FORMS
  ZELVO_EFFECT_BEAM_FORMS
  ZELVO_EFFECT_BEAMT_FORM
};
