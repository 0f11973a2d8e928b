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

%feature("docstring") BeamLoading
"BeamLoading(Ncells, freq, ph_adv, Q, r_Q, vg[, nbins]) or
BeamLoading(Ncells, freq, ph_adv, Q, r_Q, vg, n, f, q[, nbins])

Beam loading of a multi-cell accelerating structure of Ncells cells (an int)
at the RF frequency freq (Hz) with the phase advance ph_adv per cell (rad):
cell length Lcell = ph_adv c/(2 pi freq), 5 mesh intervals per cell.  Q, r_Q
(Ohm/m) and vg (units of c) are one-dimensional NumPy arrays of the quality
factor, the shunt impedance over Q and the group velocity from entrance to
exit (one value: a constant).  vg > 0 everywhere makes a travelling-wave
structure, vg = 0 everywhere a standing-wave one.  nbins (default 16) sets
the charge bins of a bunch: the smallest power of two above it.

The first form (wake mode) computes the wake function of a point charge and
applies it inside each bunch and between the bunches of a train.  The second
(steady mode) solves the steady state of the average current n f q e (n
charges of q e per bunch, f bunches per second, Hz) and applies that
gradient.  A structure that cannot be modelled raises RuntimeError.";

%feature("docstring") BeamLoading::solve_pde_steady
"solve_pde_steady(I, q[, scale]): the steady-state beam-induced gradient of
the current I q scale (A; scale 1 by default) along the structure, from
the energy balance of the travelling wave (get_G_steady, V/m).  Needs a
travelling-wave structure.  Returns None.";
%feature("docstring") BeamLoading::solve_pde_transient
"solve_pde_transient(n, f_bunch, nbunches[, q]): the transient beam-induced
gradient of a train of nbunches bunches (an int) of n q elementary charges
(q 1 by default), one every 1/f_bunch s (f_bunch in Hz), each spread over one
RF period: get_G, V/m, at the mesh points (rows) and time steps get_dt mm/c
(columns) until the train has crossed the structure or one filling time has
passed.  Returns None.";
%feature("docstring") BeamLoading::set_unloaded_gradient
"set_unloaded_gradient(P, dt_P, tinj, field): the unloaded gradient of a
travelling-wave structure fed with the input power P (W; a NumPy array of
one or two dimensions read row after row, or one number), one sample every
dt_P mm/c, the first bunch arriving tinj mm/c after the start of the pulse.
field, the structure's RF element, gives the entrance z0 (its first cell
peak) and the cell-averaged field.  Compensation is on from then: bunches
feel the field's deficit while the structure fills.  A standing-wave model
gets a warning and no table (use set_early_injection).  Raises RuntimeError
when no cell peak is found in the field; the effect and the field are then
unchanged.  Returns None.";
%feature("docstring") BeamLoading::set_early_injection
"set_early_injection(tinj, field): the filling of a standing-wave structure
with its field decay time tau, the first bunch arriving tinj mm/c after the
start of filling (the field is then (1 - exp(-tinj/tau)) of its final
value).  field: the structure's RF element (cells as for
set_unloaded_gradient).  Compensation is on from then.  Raises RuntimeError
when no cell peak is found; nothing is changed then.  Returns None.";
%feature("docstring") BeamLoading::set_z0
"set_z0(z0): the structure's entrance along the element, z0 in m.  Returns None.";
%feature("docstring") BeamLoading::enable_short_range
"enable_short_range(): the wake of each bunch's own charge acts on it (the
default).  Returns None.";
%feature("docstring") BeamLoading::disable_short_range
"disable_short_range(): no wake of a bunch's own charge.  Returns None.";
%feature("docstring") BeamLoading::get_vg
"get_vg() -> a new (n, 1) array: the group velocity at the mesh points (units of c).";
%feature("docstring") BeamLoading::get_Q
"get_Q() -> a new (n, 1) array: the quality factor at the mesh points.";
%feature("docstring") BeamLoading::get_r_Q
"get_r_Q() -> a new (n, 1) array: r/Q at the mesh points (Ohm/m).";
%feature("docstring") BeamLoading::get_dr_Q
"get_dr_Q() -> a new (n, 1) array: d(r/Q)/dz at the mesh points (Ohm/m per mm).";
%feature("docstring") BeamLoading::get_G
"get_G() -> a new (n, m) array: the transient beam-induced gradient (V/m) at
the mesh points (rows) and time steps get_dt mm/c (columns); 4 x 4 zeros
before solve_pde_transient.";
%feature("docstring") BeamLoading::get_G_unloaded
"get_G_unloaded() -> a new (n, m) array: the unloaded gradient (V/m) while
the structure fills, mesh points by time steps get_dt mm/c; 4 x 4 zeros
before compensation is set.";
%feature("docstring") BeamLoading::get_G_steady
"get_G_steady() -> a new (n, 1) array: the steady-state beam-induced
gradient (V/m) at the mesh points; 4 zeros before it is solved.";
%feature("docstring") BeamLoading::get_wake_function
"get_wake_function() -> a new (n, 1) array: the wake of a point charge in
V/m per pC averaged along the structure, sample d at a delay of d get_dt
mm/c (positive decelerating); 4 zeros in steady mode.";
%feature("docstring") BeamLoading::get_Lcell
"get_Lcell() -> the cell length, m.";
%feature("docstring") BeamLoading::get_dt
"get_dt() -> the mesh step Lcell/5, in mm (and as a time step in mm/c).";
%feature("docstring") BeamLoading::get_z0
"get_z0() -> the structure's entrance along the element, m.";
%feature("docstring") BeamLoading::get_z1
"get_z1() -> the structure's exit, z0 plus its length, m.";
%feature("docstring") BeamLoading::get_tfill
"get_tfill() -> the filling time, the integral of dz/vg over the structure, mm/c
(infinite for a standing-wave structure).";
ZELVO_EFFECT_FORMS_DOCSTRING(BeamLoading)

%nodefaultctor BeamLoading;

class BeamLoading : public CollectiveEffect {
 public:
  BeamLoading(size_t Ncells, double freq_Hz, double ph_adv_rad, Mesh1d const & Q, Mesh1d const & r_Q,
              Mesh1d const & vg, size_t nbins = 16);
  BeamLoading(size_t Ncells, double freq_Hz, double ph_adv_rad, Mesh1d const & Q, Mesh1d const & r_Q,
              Mesh1d const & vg, double n, double f_Hz, double q, size_t nbins = 16);
  virtual ~BeamLoading();

  void solve_pde_steady(double const I_A, double const q, double const scale = 1.0);
  void solve_pde_transient(double const n, double const f_bunch_Hz, size_t const nbunches, double const q = 1.0);
  void set_unloaded_gradient(std::vector< double > const & P_W, double dt_P_mm, double tinj_mm, RF_Field const & field);
  void set_early_injection(double const & tinj_mm, RF_Field const & field);
  void set_z0(double z0_m);
  void enable_short_range();
  void disable_short_range();

  VectorNd get_vg() const;
  VectorNd get_Q() const;
  VectorNd get_r_Q() const;
  VectorNd get_dr_Q() const;
  Mesh2d get_G() const;
  Mesh2d get_G_unloaded() const;
  Mesh1d get_G_steady() const;
  Mesh1d get_wake_function() const;
  double get_Lcell() const;
  double get_dt() const;
  double get_z0() const;
  double get_z1() const;
  double get_tfill() const;

  ZELVO_EFFECT_BUNCH_FORMS
  ZELVO_EFFECT_BEAM_FORMS
  ZELVO_EFFECT_BEAMT_FORM
};

// ---------------------------------------------------------------- BeamLoadingSW

%feature("docstring") BeamLoadingSW
"BeamLoadingSW(field, Q, r_Q, Ncells, mass, charge, tinj_over_tfill)

Beam loading of a standing-wave structure in a Volume: attach it to the RF
element field (Pillbox_Cavity, SW_Structure, an RF field map, ...) placed in
the volume.  The structure is a row of Ncells cells of half an RF wavelength
(a fractional Ncells makes the first cell that fraction long) with the
quality factor Q and r/Q (Ohm/m); each cell's field fills with the filling
time 2 Q c/(2 pi f) and is lowered by the current of the bunches crossing
it, weighted by transit-time factors that a test particle of mass (MeV/c^2)
and charge (e) gives in the element's own field (computed here, over a
second or more).  The first bunch arrives tinj_over_tfill filling times
after the start of filling.  Time-based beams only: the s-based forms print
that they are not available.  The field is read here only.";
%feature("docstring") BeamLoadingSW::get_TT1
"get_TT1() -> a new (21, 21, 21) array: the transit-time factor of the first
cell by initial velocity beta0 = a/20, entry-time offset 5 (6 b/20 - 3)
mm/c and field level 1 - 0.8 c/20.";
%feature("docstring") BeamLoadingSW::get_TT2
"get_TT2() -> a new (21, 21, 21) array: the same for a full cell (zeros for
a structure of one cell).";
%feature("docstring") BeamLoadingSW::get_Lcell
"get_Lcell() -> the cell length, half the RF wavelength, m.";
%feature("docstring") BeamLoadingSW::get_tfill
"get_tfill() -> the filling time 2 Q/k (k = 2 pi f/c), mm/c.";
%feature("docstring") BeamLoadingSW::get_tinj
"get_tinj() -> the injection time, tinj_over_tfill times the filling time, mm/c.";
%feature("docstring") BeamLoadingSW::get_E_cell
"get_E_cell() -> a new (Ncells, 1) array: the present field amplitude of each cell, MV/m.";
%feature("docstring") BeamLoadingSW::get_E0_cell
"get_E0_cell() -> a new (Ncells, 1) array: the unloaded amplitude of each cell, MV/m.";
ZELVO_EFFECT_FORMS_DOCSTRING(BeamLoadingSW)

%nodefaultctor BeamLoadingSW;

class BeamLoadingSW : public CollectiveEffect {
 public:
  BeamLoadingSW(RF_Field const & field, double Q, double r_Q_Ohm_per_m, double Ncells, double mass_MeV,
                double charge_e, double tinj_over_tfill);
  virtual ~BeamLoadingSW();

  Mesh3d get_TT1() const;
  Mesh3d get_TT2() const;
  double get_Lcell() const;
  double get_tfill() const;
  double get_tinj() const;
  Mesh1d get_E_cell() const;
  Mesh1d get_E0_cell() const;

  ZELVO_EFFECT_BUNCH_FORMS
  ZELVO_EFFECT_BEAM_FORMS
  ZELVO_EFFECT_BEAMT_FORM
};
