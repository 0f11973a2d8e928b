#ifndef ZELVO_EFFECTS_WAKE_CONVOLUTION_HPP
#define ZELVO_EFFECTS_WAKE_CONVOLUTION_HPP

// The wake potentials of one bunch on itself, shared by the short-range,
// long-range and tabulated wakes.
//
// Binning.  The selected particles are deposited by cloud in cell on c nodes
// along the bunch, c a power of two: node 0 at the head (the earliest t of a
// Bunch6d, the largest Z of a Bunch6dT), node c - 1 at the tail, spacing
// h = extent/(c - 1).  A particle's node coordinate is u = lag * (c - 1)/extent,
// lag its distance (mm) behind the head.  The moments are the charge
// q = Q N / ZLV::pC (pC) and the dipoles q (x - ox), q (y - oy) (pC mm), with
// the offsets (ox, oy) of the structure (mm) subtracted.
//
// Convolution.  Each moment m is convolved with a wake function W sampled at
// the node distances d_k = k h (the effect fills the samples):
//
//   V[i] = sum_{j <= i} m[j] W(d_{i-j})                               (V/m)
//
// every node feeling itself at distance 0 and every node ahead of it.  Both
// factors fill the lower half of arrays of 2c values whose upper half is zero,
// so the product of their real radix-2 FFTs of length 2c (GSL) is this causal
// linear convolution, free of the wrap-around of a circular one; the head
// node, which feels only itself, keeps the exact m[0] W(0).  The charge
// goes with the longitudinal wake (V/pC/m), the dipoles with one transverse
// wake or with one wake per plane (V/pC/m/mm).
//
// Forces.  A particle of charge Q (e) reads V at u by linear interpolation and
// gets the row (-Q Vx, -Q Vy, -Q Vl)/10^6 MeV/m; rows of unselected particles
// are zero.  A purely transverse wake leaves the third column 0.
//
// Degenerate bunches.  With no extent (one selected particle, or all selected
// particles level) every selected particle sits on node 0 and the node
// distances are all 0: the particles feel the whole selected charge through
// W(0).  A single node (set_nbins(0)) holds every particle at distance 0
// likewise.  A selected particle whose longitudinal coordinate is not finite is
// treated as unselected.
//
// Threads.  The extent, the deposit and the read-back are parallel loops.  The
// deposit goes into per-chunk partial moments whose chunks depend only on the
// particle and node counts, summed chunk after chunk in a fixed order, so the
// potentials and the forces are the same bit for bit at any thread count.  The
// FFTs run on the calling thread.  The work arrays belong to the object,
// which serves one computation at a time; they are sized by set_nbins and
// reused, and the per-particle scratch grows only with the particle count.

#include <cstddef>
#include <vector>

#include "beam/particle_selector.hpp"
#include "effects/effect_frame.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"

class WakeConvolution {
 public:
  enum Moment { CHARGE = 0, DIPOLE_X = 1, DIPOLE_Y = 2 };

  // longitudinal: the charge is convolved (false for a transverse-only wake);
  // separate_planes: the two dipoles have wakes of their own, otherwise both
  // use the horizontal one.
  WakeConvolution(bool longitudinal, bool separate_planes, std::size_t nbins = 63);

  // c = the smallest power of two strictly greater than nbins (63 gives 64
  // nodes, 64 gives 128, 1 gives 2, 0 gives 1).  A count whose buffers cannot
  // be held in memory is refused with the reason and std::bad_alloc, the
  // layout unchanged.
  void set_nbins(std::size_t nbins);
  std::size_t nodes() const { return c_; }                    // c
  std::size_t get_nbins() const { return c_ - 1; }            // c - 1, the index of the last node
  bool is_longitudinal() const { return longitudinal_; }

  // The forces of one bunch, the steps below in order: F shaped to the
  // bunch (ZLV::shape_force); a bunch of one particle gets only the third
  // column -Q q lone_wake / 10^6 (its own longitudinal wake at distance 0)
  // when selected; otherwise the selected particles are binned with the
  // offsets (mm) subtracted, wake(d_m, W) fills W[0], W[1], W[2] with the
  // longitudinal, horizontal (or common transverse) and vertical wakes at each
  // node distance d_m >= 0 behind the source, and the potentials are read back.
  template <class Bunch, class Wake>
  void compute_forces(MatrixNd& F, Bunch const& bunch, ParticleSelector const& selector, double ox_mm,
                      double oy_mm, double lone_wake, Wake&& wake);

  // ---- one computation, in this order
  // 1. The selected particles: their extent along the bunch and their
  //    moments, offsets (mm) subtracted; returns how many there are.
  template <class Bunch>
  std::size_t measure(Bunch const& bunch, ParticleSelector const& selector, double ox_mm = 0, double oy_mm = 0);
  double extent_mm() const { return extent_mm_; }
  // 2. Deposit of the measured moments on the nodes.
  void bin();
  // 3. The node distance d_k (m, k < c) and the samples to fill, c values
  //    each: the longitudinal wake, the horizontal (or common transverse) one,
  //    the vertical one when the planes are apart.
  double node_distance_m(std::size_t k) const;
  double* longitudinal_samples() { return kernel_[CHARGE].data(); }
  double* horizontal_samples() { return kernel_[DIPOLE_X].data(); }
  double* vertical_samples() { return kernel_[DIPOLE_Y].data(); }
  // 4. The convolutions; afterwards potential(m, i) is V at node i (V/m).
  void convolve();
  double potential(Moment m, std::size_t node) const { return moment_[m][node]; }
  // 5. The force rows of the measured particles into F, already shaped to
  //    one row of three per particle (ZLV::shape_force).  The loop reads the
  //    compact copy made by measure, not the records, and zeroes the rows of
  //    the particles measure did not take.
  void read_back(MatrixNd& F) const;

 private:
  double node_of(double coordinate_mm) const;  // u in [0, c - 1]
  std::size_t chunk_size() const;

  bool longitudinal_, separate_planes_;
  std::size_t c_ = 1;
  // Per bunch: the head's coordinate, the extent, u per mm of lag.
  double head_ = 0, extent_mm_ = 0, u_per_mm_ = 0;
  // Moments, then potentials: 2c values; samples: 2c values, the upper half
  // zero; spectra: 2c complex values, real and imaginary parts interleaved.
  std::vector<double> moment_[3], kernel_[3], moment_spectrum_[3], kernel_spectrum_[3];
  // Per particle, read once from the bunch by measure so that the deposit and
  // the read-back stream 40 bytes instead of the whole record: its position
  // along the bunch (mm; NaN when not selected), its three moments and its
  // charge Q (e).  Per chunk: partial moments, and the extent of its particles.
  std::size_t particles_ = 0;
  std::vector<double> coordinate_, moment_of_[3], charge_;
  std::vector<double> partial_;
  struct ChunkExtent {
    double lo, hi;
    std::size_t count;
  };
  std::vector<ChunkExtent> chunk_extent_;
};

template <class Bunch, class Wake>
void WakeConvolution::compute_forces(MatrixNd& F, Bunch const& bunch, ParticleSelector const& selector, double ox_mm,
                                     double oy_mm, double lone_wake, Wake&& wake) {
  const std::size_t n = bunch.size();
  ZLV::shape_force(F, n);
  if (n == 0) return;
  if (n == 1) {
    ZLV::for_each_force_row(F, bunch, selector, [lone_wake](auto const& p, double* f, std::size_t) {
      f[0] = f[1] = 0.0;
      f[2] = -p.Q * (p.Q * p.N / ZLV::pC) * lone_wake / 1e6;
    });
    return;
  }
  if (measure(bunch, selector, ox_mm, oy_mm) == 0) {
    F.set_all(0.0);
    return;
  }
  bin();
  for (std::size_t k = 0; k < c_; ++k) {
    double W[3] = {0.0, 0.0, 0.0};
    wake(node_distance_m(k), W);
    kernel_[CHARGE][k] = W[0];
    kernel_[DIPOLE_X][k] = W[1];
    kernel_[DIPOLE_Y][k] = W[2];
  }
  convolve();
  read_back(F);
}

#endif
