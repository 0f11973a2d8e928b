#ifndef ZELVO_EFFECTS_SHORT_RANGE_WAKEFIELD_HPP
#define ZELVO_EFFECTS_SHORT_RANGE_WAKEFIELD_HPP

// Short-range wakefield of a periodic accelerating structure of iris radius a,
// gap g and period L (m), from the closed forms fitted to the wakes of
// disk-loaded structures (s in m, negative behind the source):
//
//   w_long(s)   = exp(-sqrt(s/s0l)) / (27.816 a^2)                 V/(pC m)
//   w_transv(s) = (1 - (1 + x) e^-x) s0t/a^4 / 6954.06,  x = sqrt(s/s0t)   V/(pC m mm)
//   s0l = -0.41 a^1.8 g^1.6 / L^2.4,   s0t = -0.169 a^1.79 g^0.38 / L^1.17
//
// (27.816 = pi 10^12/(Z0 c) per pC, 6954.06 = 250 times that per mm; both
// lengths are kept negative so that s/s0 >= 0 behind the source).  w_long is
// halved at s = 0 (a charge feels half its own wake) and 0 ahead; w_transv is 0
// at and ahead of the source and negative behind it, so that a trailing
// particle is pushed towards the offset of the charge ahead of it.
//
// Each bunch of a beam feels its own wake only: it is binned along its length
// (t of a Bunch6d, Z of a Bunch6dT), its charge and dipole moments are
// convolved with the two wakes (WakeConvolution) and read back as forces in
// MeV/m.  A bunch of one particle gets its half self-wake -Q q w_long(0)/10^6.
//
// Tapered structure: the vector constructor takes (first, last) cell values of
// a, g, L and a cell count; with two or more cells the geometry is
// interpolated linearly at the position f = S/L_owner along the owner element
// (a Bunch6dT: the mean Z of its selected particles) and the offsets of the
// cell under the bunch, min(ncells - 1, floor(ncells f)) clamped at 0, are
// subtracted from the particle positions.  Cells get random transverse
// offsets (mm) from scatter_cells.
//
// Failures: a vector with fewer than two values, ncells = 0, and a tapered
// structure computing forces without an owner element of positive length are
// refused with the reason and ZLV::INPUT_ERROR.  w_long and w_transv describe
// the geometry of the last force computation.  One object serves one force
// computation at a time (its work arrays are members).

#include <cstddef>
#include <memory>
#include <vector>

#include "effects/effect_frame.hpp"
#include "effects/wake_convolution.hpp"
#include "numerics/vector_nd.hpp"

class ShortRangeWakefield : public CollectiveEffectOf<ShortRangeWakefield> {
 public:
  // One cell of iris radius a_m, gap g_m and period L_m (m).
  ShortRangeWakefield(double a_m = 1, double g_m = 1, double L_m = 1);
  // Tapered: element 0 of each vector the first cell, element 1 the last (m);
  // ncells cells, starting from the geometry of the mean cell.
  ShortRangeWakefield(VectorNd const& a_m, VectorNd const& g_m, VectorNd const& L_m, std::size_t ncells);

  ~ShortRangeWakefield() override;

  // Bins along the bunch: c = the smallest power of two above nbins nodes;
  // get_nbins() gives c - 1.
  void set_nbins(std::size_t nbins) { wake_.set_nbins(nbins); }
  std::size_t get_nbins() const { return wake_.get_nbins(); }
  // New cell offsets from ZLV::rng: every horizontal one (u - 1/2) dx_mm first,
  // then every vertical one (u - 1/2) dy_mm, u uniform in [0, 1).
  void scatter_cells(double dx_mm, double dy_mm);
  std::size_t get_ncells() const { return ncells; }
  std::vector<double> const& get_cell_dx() const { return cell_dx; }  // mm
  std::vector<double> const& get_cell_dy() const { return cell_dy; }  // mm

  double w_long(double s_m) const;    // V/(pC m)
  double w_transv(double s_m) const;  // V/(pC m mm)

  using CollectiveEffect::compute_force;
  // Rows (Fx, Fy, Fz) in MeV/m; the step lengths are not used.  Both return
  // an empty bunch.
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                         ParticleSelector const& selector) override;

 private:
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double S_mm, double step, ParticleSelector const& selector);
  void set_geometry(double a, double g, double L);
  // Geometry and cell of the position S_mm of a tapered structure.
  std::size_t locate(double S_mm);

  double a_first = 0, a_last = 0, g_first = 0, g_last = 0, L_first = 0, L_last = 0;  // m
  std::size_t ncells = 1;
  std::vector<double> cell_dx, cell_dy;  // mm
  double a2 = 1;                         // m^2
  double s0_long = -0.41, s0_transv = -0.169;  // m, negative
  double transv_factor = -0.169;               // s0_transv / a^4, m^-3
  WakeConvolution wake_{true, false};
};

#endif
