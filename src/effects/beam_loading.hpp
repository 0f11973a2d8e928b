#ifndef ZELVO_EFFECTS_BEAM_LOADING_HPP
#define ZELVO_EFFECTS_BEAM_LOADING_HPP

// Beam loading of a multi-cell accelerating structure: the field that the
// beam itself induces in the structure, and (on request) the deviation of the
// structure's unloaded field from its final value while it fills.
//
// The structure is given by its number of cells, its RF frequency f and phase
// advance per cell psi, and three profiles from entrance (first node) to exit
// (last node): the quality factor Q, the shunt impedance per length over Q,
// R = r/Q (Ohm/m), and the group velocity g = vg/c.  The cell length is
// Lcell = psi/k with k = omega/c = 2 pi f/c (1/mm); the structure is sampled on
// nsub = 5 intervals per cell (N = 5 ncells intervals of dz = Lcell/5 mm; time
// steps are dz too, in mm/c).  A group velocity that is positive everywhere
// makes a travelling-wave structure, one that is zero everywhere a
// standing-wave structure.
//
// Energy balance of the travelling wave: with the stored energy per length
// W = G^2/(omega R) and the power flow P = vg W,
//   dW/dt + dP/dz = -omega W/Q - I G,
// which for the gradient G (V/m; t in mm/c, z in mm) reads
//   dG/dt + g dG/dz = G (g R'/(2R) - g'/2 - k/(2Q)) - k R I/2.       (1)
// Its steady state (solve_pde_steady) is integrated by explicit steps along
// z, its transient (solve_pde_transient, a train of bunches; and the wake of
// a point charge) by the first-order upwind scheme with dt = dz, G = 0 at the
// entrance.
//
// Two modes, fixed by the constructor:
//   wake mode    the beam-induced field is the structure's wake function
//                (V/m per pC, sample d at a delay of d dz), applied inside
//                each bunch by convolution with its charge profile and
//                between the bunches of a train by summing the wakes of the
//                bunches ahead.  A point charge leaves W(0+) = omega R/
//                (2 (1 - g)) just behind it and sees half of that, the self
//                term held in sample 0 (the fundamental theorem of beam
//                loading: the energy it loses is the energy it leaves);
//   steady mode  the beam-induced field is the steady-state gradient of a
//                given average current.
// The forces (MeV/m, longitudinal only) are described beside compute_force.
//
// Compensation (set_unloaded_gradient for a travelling wave fed with a
// shaped power pulse, set_early_injection for a standing wave filling with
// its decay time) adds Q (G_unloaded(z, t) - G_unloaded(z, end)) to the
// force: the field is lower than the RF element's full field while the
// structure fills.  The cell peaks of the RF element's on-axis field fix the
// structure's entrance z0 and its cell-averaged field G_final.
//
// Failures: a constructor that cannot build the structure prints the reason
// and "something went wrong initializing the beam loading field." on
// ZLV::error() and throws ZLV::INPUT_ERROR (std::bad_alloc when memory runs
// out); the solvers and setters refuse bad input with their reason and
// ZLV::INPUT_ERROR, leaving the effect and the RF field as they were.

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "effects/effect_frame.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/vector_nd.hpp"

class RF_Field;

class BeamLoading : public CollectiveEffectOf<BeamLoading> {
 public:
  // ------------------------------------------------------------ construction
  // Wake mode.  ncells >= 1 cells, freq_Hz > 0, ph_adv_rad > 0; profiles of
  // at least one node each (one node: a constant), each spread evenly over
  // the structure; nbins: the charge bins become the smallest power of two
  // above nbins (16 gives 32, 0 gives 1).
  BeamLoading(std::size_t ncells, double freq_Hz, double ph_adv_rad, Mesh1d const& Q, Mesh1d const& r_Q,
              Mesh1d const& vg, std::size_t nbins = 16);
  // Steady mode: as above, then the steady state of the average current
  // n f q e (n charges of q e per bunch, f bunches per second) is solved.
  BeamLoading(std::size_t ncells, double freq_Hz, double ph_adv_rad, Mesh1d const& Q, Mesh1d const& r_Q,
              Mesh1d const& vg, double n, double f_Hz, double q, std::size_t nbins = 16);
  BeamLoading(BeamLoading const&) = default;
  BeamLoading(BeamLoading&&) = default;
  BeamLoading& operator=(BeamLoading const&) = default;
  BeamLoading& operator=(BeamLoading&&) = default;
  ~BeamLoading() override = default;

  // Samples the profiles on the structure mesh and derives the filling time
  // (integral of dz/g), the decay time tau = 2 Q_min/k and, in wake mode, the
  // wake function.  All or nothing: on failure the effect is unchanged.
  void prepare_mesh(std::size_t ncells, double freq_Hz, double ph_adv_rad, Mesh1d const& Q, Mesh1d const& r_Q,
                    Mesh1d const& vg, std::size_t nbins);

  // ---------------------------------------------------------------- solvers
  // G_steady for the current I q scale (A): G(0) = 0, explicit steps of (1)
  // without the time derivative.  Travelling-wave structures only.
  void solve_pde_steady(double I, double q, double scale = 1);
  // G (mesh points x time steps dz) for nbunches bunches of n q elementary
  // charges, one every 1/f_bunch_Hz seconds, each spread over one RF period;
  // the window ends after the train has crossed the structure, or after one
  // filling time.
  void solve_pde_transient(double n, double f_bunch_Hz, std::size_t nbunches, double q = 1);

  // ----------------------------------------------------------- compensation
  // The unloaded gradient of the structure fed with the power P_W (W), one
  // sample every dt_P_mm (mm/c), the first bunch arriving tinj_mm (mm/c)
  // after the start of the pulse; field: the RF element whose cells fix z0
  // and G_final (its reference time is set to 0 while it is sampled when it
  // was unset, and unset again).  Compensation on.  A standing-wave
  // structure only gets the warning "Compensation technique not available
  // for SW structures. Try set_early_injection." and a zero table.
  void set_unloaded_gradient(std::vector<double> const& P_W, double dt_P_mm, double tinj_mm, RF_Field const& field);
  // Filling of a standing-wave structure with its decay time tau: the first
  // bunch arrives tinj_mm (mm/c) after the start of filling, when the field
  // is (1 - exp(-tinj/tau)) G_final.  Compensation on.  Both refuse an RF
  // field longer than 1e6 m, whose cells would be looked for without end.
  void set_early_injection(double const& tinj_mm, RF_Field const& field);

  // ---------------------------------------------------------------- settings
  void set_z0(double z0_m) { z0 = z0_m * 1000.0; }  // the structure's entrance along the element, m
  void enable_short_range() { short_range = true; }
  void disable_short_range() { short_range = false; }

  // ----------------------------------------------------------------- queries
  VectorNd get_vg() const { return vg; }      // g at each mesh point (units of c)
  VectorNd get_Q() const { return Q; }        // quality factor at each mesh point
  VectorNd get_r_Q() const { return r_Q; }    // r/Q at each mesh point, Ohm/m
  VectorNd get_dr_Q() const { return dr_Q; }  // d(r/Q)/dz, Ohm/m per mm
  VectorNd get_dvg() const { return dvg; }    // dg/dz, 1/mm
  Mesh2d get_G() const { return G; }                    // transient gradient, V/m, points x steps
  Mesh2d get_G_unloaded() const { return G_unloaded; }  // unloaded gradient, V/m, points x steps
  Mesh1d get_G_steady() const { return G_steady; }      // steady gradient, V/m, per point
  Mesh1d get_G_final() const { return G_final; }        // cell-averaged |Ez| of the RF element, V/m
  Mesh1d get_wake_function() const { return wake_function; }  // V/m per pC, sample d at delay d dz
  double get_Lcell() const { return Lcell / 1000.0; }          // m
  double get_dt() const { return Lcell / static_cast<double>(nsub); }  // mm/c (= mm, the mesh step)
  double get_z0() const { return z0 / 1000.0; }                        // m
  double get_z1() const { return length / 1000.0 + z0 / 1000.0; }      // m
  double get_tfill() const { return tfill; }                           // mm/c
  double get_tau() const { return tau5 / 5.0; }                        // field decay time 2 Q_min/k, mm/c
  double get_t_ref() const { return t_ref; }  // arrival of the first bunch seen, mm/c (NaN before)
  double get_tinj() const { return tinj; }    // mm/c
  std::size_t get_bin_mask() const { return bin_mask; }  // charge bins minus one
  bool is_wake_mode() const { return wake_mode; }
  bool get_compensation() const { return compensation; }
  bool get_short_range() const { return short_range; }

  // ------------------------------------------------------------------ forces
  // One row per particle (MeV/m), only the longitudinal column non-zero; the
  // bunch is not changed and the returned bunch or beam is empty.  dS and dt
  // do not enter.  The first call that meets a selected bunch fixes t_ref,
  // the arrival of that bunch, from which the filling time is counted.
  //
  // A single bunch at S (mm along the element; structure point m = (S - z0)/dz):
  //   F_z = Q cos(omega (t - t_mean)) (G_steady(m) + G_u(m, t) - G_u(m, end))/1e6
  //         - Q A(t)/1e6,
  // G_steady in steady mode only, the G_u terms only with compensation
  // (G_u read at the time t - t_ref after injection), and A the wake of the
  // bunch's own charge profile (wake mode, short range on).  A train adds,
  // per bunch, the wakes of the bunches ahead; in steady mode a train bunch
  // gets the steady term of a single bunch.  Time-based bunches use Z
  // (mm along the element) for the position and the bunch time for t; a
  // time-based train keeps acting with the wakes of the bunches that have
  // already left the structure (in a volume, once outside the element), from
  // their arrival t - Z_min and charge while inside, until the time goes back
  // or the number of bunches changes (a new run).
  using CollectiveEffect::compute_force;
  Beam compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                     ParticleSelector const& selector) override;
  BeamT compute_force(std::valarray<MatrixNd>& F, BeamT const& beam, double dt_mm,
                      ParticleSelector const& selector) override;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& selector) override;

 private:
  template <class BUNCH>
  BUNCH compute_force_(MatrixNd& F, BUNCH const& bunch, double S_mm, double dS_mm, ParticleSelector const& sel);
  template <class BEAM>
  BEAM compute_force_(std::valarray<MatrixNd>& F, BEAM const& beam, double S_mm, double dS_mm,
                      ParticleSelector const& sel);

  // Cell peaks of the RF element's |Ez| on the axis; fills z0 and G_final
  // into the arguments (nothing of the effect changes).
  void detect_cells(RF_Field const& field, double& z0_mm, Mesh1d& final) const;
  // The wake function of a travelling-wave structure from the impulse
  // response of scheme (1) to one elementary charge at the speed of light.
  Mesh1d travelling_wave_wake(std::vector<double> const& c) const;
  // The wake function sampled on the nbin bins of a bunch of this span
  // (mm/c or mm), then nbin zeros.
  std::vector<double> wake_samples(double span) const;
  // The wake x > 0 steps of dz behind a point charge, V/m per pC: W(0+),
  // twice the self term of sample 0, at x -> 0.
  double wake_behind(double x) const;
  // The coefficients c_i of the upwind step of (1) (1/mm).
  std::vector<double> upwind_coefficients() const;

  // Tables (Mesh2d: one row per mesh point, one column per time step dz).
  Mesh2d G;              // transient beam-induced gradient, V/m
  Mesh2d G_unloaded;     // unloaded gradient while filling, V/m
  Mesh1d G_steady;       // steady-state beam-induced gradient, V/m
  Mesh1d G_final;        // cell average of the RF element's |Ez|, V/m
  Mesh1d wake_function;  // V/m per pC
  // Profiles on the N + 1 mesh points.
  VectorNd vg;    // units of c
  VectorNd dvg;   // 1/mm
  VectorNd r_Q;   // Ohm/m
  VectorNd dr_Q;  // Ohm/m per mm
  VectorNd Q;
  std::size_t nsub = 5;    // mesh intervals per cell
  double ph_adv = 0;       // rad per cell
  double Lcell = 0;        // mm
  double tfill = 0;        // mm/c
  double tau5 = 0;         // five field decay times, mm/c
  double vg_max = 0;       // units of c
  double z0 = 0;           // mm
  double length = 0;       // mm
  double t_window = 0;     // mm/c, window of the last transient computation
  double omega = 0;        // 1/mm
  double t_ref = std::numeric_limits<double>::quiet_NaN();  // mm/c
  double tinj = 0;         // mm/c
  // Where the first bunch lies on the time axis of G_unloaded (mm/c): tinj
  // for a power pulse (its table starts with the pulse), 0 for early
  // injection (its table starts at injection).
  double t_unloaded_injection = 0;
  // Time-based trains: the arrival (t - Z_min, mm/c) and the charge (pC) of
  // every bunch that has been inside the structure during this run (NaN,
  // 0 for the others), and the time of the last call (mm/c).
  std::vector<double> train_arrival, train_charge;
  double train_clock = std::numeric_limits<double>::quiet_NaN();
  bool wake_mode = true;
  bool compensation = false;
  bool short_range = true;
  std::size_t bin_mask = 0;  // charge bins - 1 (a power of two minus one)
};

#endif
