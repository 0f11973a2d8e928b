#ifndef ZELVO_EFFECTS_BEAM_LOADING_SW_HPP
#define ZELVO_EFFECTS_BEAM_LOADING_SW_HPP

// Beam loading of a standing-wave structure in time-based tracking: the
// effect is attached to the RF element (an RF_Field) placed in a Volume and
// sees the beam in that element's frame (Z from its entrance, t the bunch
// time).
//
// The structure is a row of cells of length Lcell = pi/k (half an RF
// wavelength, k = omega/c in 1/mm).  A fractional number of cells makes the
// first cell that fraction of Lcell long; a whole number n gives n full
// cells.  Each cell i carries an amplitude E_i (MV/m) that relaxes towards
// its unloaded value E0_i with the filling time tfill = 2 Q/k and is lowered
// by the current I_i of the bunches crossing it, weighted by a transit-time
// factor TT:
//   E_i <- (1 - dt/tfill) E_i + (dt/tfill) E0_i - I_i k (r/Q) TT dt/2 / 1e6
// per step dt (mm/c).  TT1 (the first cell) and TT2 (a full cell) are
// tabulated at construction by tracking a test particle (mass, charge)
// through the element's own on-axis field Ez: TT = max(0, int q Ez dz /
// int |Ez| dz) over the cell, for 21 initial velocities beta0 = a/20, 21
// entry times offset = 5 (6 b/20 - 3) mm/c and 21 field levels 1 - 0.8 c/20,
// in parallel over the nodes.
//
// The force on a particle (or, for trains, on the bunch's mean particle) in
// cell c is minus the longitudinal Lorentz force of the element's own field
// at it, scaled by 1 - |E_c/E0_c|: the element applies its unloaded field,
// the particle gets E_c/E0_c of that kick.  The cells start at the first
// call (injection, a time tinj after the start of filling) at
// E0 (1 - exp(-tinj/tfill)) and fill from there, so that a charge crossing a
// time t after the start of filling gains 1 - exp(-t/tfill) of the unloaded
// energy, less the loading by the charges before it (and its own).  A
// bunch of one particle takes part like any other.  Unit: MeV/m.
// Time-based beams and bunches only; the s-based forms print that they are
// not available.
//
// Construction refuses (message on ZLV::error(), ZLV::INPUT_ERROR) a field
// without a positive frequency and numbers that are not finite, a quality
// factor, a number of cells or a test-particle mass that is not positive.
// The force computation needs the owner to be an RF_Field: without one it
// prints its reason and throws ZLV::INPUT_ERROR with the state unchanged.

#include <cstddef>
#include <memory>
#include <vector>

#include "effects/effect_frame.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/mesh3d.hpp"

class RF_Field;

class BeamLoadingSW : public CollectiveEffectOf<BeamLoadingSW> {
 public:
  // field: the RF element, read during construction only; Q; r_Q (Ohm/m);
  // ncells (a fraction is the first cell); mass (MeV/c^2) and charge (e) of
  // the test particle; tinj_over_tfill: injection time over filling time.
  BeamLoadingSW(RF_Field const& field, double Q, double r_Q, double ncells, double mass, double charge,
                double tinj_over_tfill);
  BeamLoadingSW(BeamLoadingSW const&) = default;
  BeamLoadingSW& operator=(BeamLoadingSW const&) = default;
  ~BeamLoadingSW() override = default;

  using CollectiveEffect::compute_force;
  // Time-based: a beam of two or more bunches is loaded bunch by bunch (their
  // mean particles), a single bunch particle by particle.
  BeamT compute_force(std::valarray<MatrixNd>& F, BeamT const& beam, double dt_mm,
                      ParticleSelector const& selector = ParticleSelector()) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                         ParticleSelector const& selector = ParticleSelector()) override;
  // s-based: refused with a message, F untouched.
  Beam compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                     ParticleSelector const& selector = ParticleSelector()) override;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector = ParticleSelector()) override;

  Mesh3d get_TT1() const { return TT1; }  // (beta0, offset, level)
  Mesh3d get_TT2() const { return TT2; }
  double get_Lcell() const { return Lcell / 1000.0; }  // m
  double get_tfill() const { return tfill; }           // mm/c
  double get_tinj() const { return tinj; }             // mm/c
  std::size_t get_number_of_cells() const { return n_cell; }
  Mesh1d get_E_cell() const { return E_cell; }    // present amplitudes, MV/m
  Mesh1d get_E0_cell() const { return E0_cell; }  // unloaded amplitudes, MV/m
  // The cell of a position Z (mm): 0 before the entrance, n_cell past the exit.
  int cell_of(double Z_mm) const;

 private:
  // One record of the model: a mean particle or a particle record.
  struct Source {
    double X, Y, Z, Px, Py, Pz, mass, Q, charge;  // charge: Q N (e)
  };
  // One call of the model over n sources (bunch means or particle
  // records): Fz[i] the longitudinal force on source i (MeV/m), part[i]
  // whether it took part.
  template <class SourceAt, class TimeOf>
  void load(std::size_t n, SourceAt&& source, TimeOf&& t_field, double t_first, double dt_mm, RF_Field const& rf,
            std::vector<double>& Fz, std::vector<char>& part);
  void fill_cells(double dt_mm);  // relaxation without current
  void filling_step(std::size_t i, double dt_mm, double dV);

  TMesh3d_CINT<double> TT1, TT2;
  std::size_t n_beta = 21, n_t = 21, n_f = 21;
  TMesh1d_LINT<double> E_cell, E0_cell;  // MV/m
  std::vector<double> bunch_ref;         // rows of (reference time mm/c, beta_z)
  std::size_t bunch_ref_rows = 0;
  bool bunch_ref_present = false;
  double phase_scale = 5.0;  // mm/c
  double t_state = 0;        // mm/c, relative to the element's t0
  std::vector<double> cell_current, cell_current_t, cell_current_beta;
  std::size_t n_cell = 0;
  double first_cell_fraction = 0;  // first cell length / Lcell, in (0, 1]
  double Lcell = 0;                // mm
  double omega = 0;                // 1/mm
  double frequency = 0;            // 1/mm (cycles per mm/c)
  double Q = 0;
  double r_Q = 0;     // Ohm/m
  double phi_rf = 0;  // rad
  double tinj = 0;    // mm/c
  double tfill = 0;   // mm/c
};

#endif
