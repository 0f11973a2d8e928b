#ifndef ZELVO_EFFECTS_WAKEFIELD_1D_HPP
#define ZELVO_EFFECTS_WAKEFIELD_1D_HPP

// A wakefield given by tables: a transverse wake W_transv (V/pC/m/mm) and a
// longitudinal wake W_long (V/pC/m), point i at the distance i hz behind the
// source (hz in m).  Mesh is the table type: Mesh1d_LINT reads the tables by
// linear interpolation (scripts know it as Wakefield_1d), Mesh1d_CINT by the
// cubic B-spline (Wakefield_1d_CINT); both give 0 outside the table and ahead
// of the source (s > 0), point 0 at s = 0.
//
// One bunch: binned along its length (t of a Bunch6d, Z of a Bunch6dT), its
// charge and dipole moments convolved with the tables sampled at the node
// distances (WakeConvolution), read back as forces in MeV/m.  Every bin
// feels its own charge through point 0 in full, so a table should hold
// W(0+)/2 there (a charge sees half its own wake at zero distance; the true
// W(0+) overstates the loss by about 1/nbins).  A particle of charge Q gets
// -Q V/10^6 from a potential V: a positive W_long decelerates a particle of
// the source's sign, a positive W_transv pushes it away from the source's
// offset.  A bunch of one particle gets
// -Q q W_long(0)/10^6 and no transverse force.  An s-based train of two or more
// bunches: each bunch acts as a point charge at its centroid on the particles
// of the others arriving after it (train_wake), and no bunch feels its own
// wake; time-based trains are bunch by bunch (each its own wake).
//
// The step and the position passed in enter no formula.  Every returned bunch
// is empty.  Prints nothing, throws only for set_nbins counts that cannot be
// held in memory.  One object serves one force computation at a time.

#include <cstddef>
#include <memory>
#include <valarray>
#include <vector>

#include "effects/effect_frame.hpp"
#include "effects/train_wake.hpp"
#include "effects/wake_convolution.hpp"
#include "numerics/mesh1d.hpp"

template <class Mesh>
class Wakefield_1d : public CollectiveEffectOf<Wakefield_1d<Mesh>> {
 public:
  // No wake: both tables 4 zero points, hz = 0 until set_hz.
  explicit Wakefield_1d(std::size_t nbins = 63);
  // Transverse table only (the longitudinal one 4 zero points).
  Wakefield_1d(Mesh1d const& W_transv, double hz_m, std::size_t nbins = 63);
  Wakefield_1d(Mesh1d const& W_transv, Mesh1d const& W_long, double hz_m, std::size_t nbins = 63);

  ~Wakefield_1d() override;

  void set_nbins(std::size_t nbins) { wake_.set_nbins(nbins); }
  std::size_t get_nbins() const { return wake_.get_nbins(); }
  void set_hz(double hz_m) { hz = hz_m; }  // m, stored unchanged
  double get_hz() const { return hz; }

  // The tables at the signed distance s_m (m) from the source: 0 for s > 0.
  double w_long(double s_m) const { return s_m > 0 ? 0.0 : read(W_long, -s_m); }      // V/(pC m)
  double w_transv(double s_m) const { return s_m > 0 ? 0.0 : read(W_transv, -s_m); }  // V/(pC m mm)

  using CollectiveEffect::compute_force;
  Beam compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                     ParticleSelector const& selector) override;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                         ParticleSelector const& selector) override;

 private:
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double step, ParticleSelector const& selector);
  // A table at the distance d_m >= 0 behind the source; point 0 at d = 0
  // whatever hz is, 0 where d/hz is not a point index of the table.
  double read(Mesh const& table, double d_m) const { return table(d_m == 0 ? 0.0 : d_m / hz); }

  Mesh W_transv, W_long;
  double hz = 0;  // m
  WakeConvolution wake_;
  std::vector<TrainCentroid> centroids;
};

extern template class Wakefield_1d<Mesh1d_LINT>;
extern template class Wakefield_1d<Mesh1d_CINT>;

#endif
