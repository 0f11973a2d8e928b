#ifndef ZELVO_EFFECTS_LONG_RANGE_WAKEFIELD_HPP
#define ZELVO_EFFECTS_LONG_RANGE_WAKEFIELD_HPP

// Transverse long-range wakefield of the dipole modes of an accelerating
// structure: a sum of damped resonant modes (s in m, negative behind the
// source)
//
//   W(s) = sum_k A_k exp(pi s/(Q_k lambda_k)) sin(2 pi s/lambda_k) P_k   V/(pC m mm)
//
// with lambda_k = c/f1_k (f1 in GHz) and the polarisation factor P = cos(pol)
// horizontally, sin(pol) vertically (pol in degrees from the horizontal; a NaN
// angle acts fully in both planes).  A mode whose A, f1 or Q is NaN, whose Q is
// 0 or whose wavelength is 0 takes no part.
//
// The four tables A, f1, Q and polarization have one row per section of the
// structure (the rows divide [S_start, S_end] (m) into equal parts, or the
// owner element's length when S_end = -1) and one column per mode; each force
// computation uses the row under the position S (mm) it is given.
//
// One bunch (a Bunch6d, or a Beam of one bunch): binned along t, its dipole
// moments convolved with the horizontal and vertical mode sums
// (WakeConvolution); no longitudinal force, and a bin does not act on itself
// (W(0) = 0).  A train of two or more bunches: each bunch acts as a point
// charge at its centroid on the particles of the others arriving after it
// (train_wake), and no bunch feels its own wake.  Time-based bunches are not
// supported: zero forces and the message "Long-range wakefields cannot be used
// with Bunch6dT", once per bunch.
//
// Failures: tables of different shapes are refused at construction (the
// reason and ZLV::INPUT_ERROR); a force computation with S_end = -1 and no
// owner element is refused likewise.  One object serves one force
// computation at a time.

#include <cstddef>
#include <memory>
#include <valarray>
#include <vector>

#include "effects/effect_frame.hpp"
#include "effects/train_wake.hpp"
#include "effects/wake_convolution.hpp"
#include "numerics/matrix_nd.hpp"

class LongRangeWakefield : public CollectiveEffectOf<LongRangeWakefield> {
 public:
  // A in V/(pC m mm), f1 in GHz, Q dimensionless, polarization in degrees
  // (omitted: NaN, both planes); S_start, S_end in m (omitted: 0 and -1, the
  // owner element's length).
  LongRangeWakefield(MatrixNd const& A, MatrixNd const& f1, MatrixNd const& Q, MatrixNd const& polarization,
                     double S_start_m, double S_end_m);
  LongRangeWakefield(MatrixNd const& A, MatrixNd const& f1, MatrixNd const& Q, double S_start_m, double S_end_m);
  LongRangeWakefield(MatrixNd const& A, MatrixNd const& f1, MatrixNd const& Q, MatrixNd const& polarization);
  LongRangeWakefield(MatrixNd const& A, MatrixNd const& f1, MatrixNd const& Q);

  ~LongRangeWakefield() override;

  void set_nbins(std::size_t nbins) { wake_.set_nbins(nbins); }
  std::size_t get_nbins() const { return wake_.get_nbins(); }

  // The structure-averaged, unpolarised wake: the mean over the rows of the
  // mode sums with P = 1 (V/(pC m mm)); 0 for s >= 0, NaN for tables without
  // rows.
  double w_transv(double s_m) const;
  // The horizontal and vertical mode sums of the loaded row (that of the last
  // force computation; row rows/2 after construction).
  double w_x(double s_m) const;
  double w_y(double s_m) const;

  using CollectiveEffect::compute_force;
  Beam compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                     ParticleSelector const& selector) override;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm,
                         ParticleSelector const& selector) override;

 private:
  // One mode of the loaded row, ready for the sums: A P_x, A P_y, the decay
  // pi/(Q lambda) and the wavenumber 2 pi/lambda (1/m).
  struct Mode {
    double Ax, Ay, decay, k;
  };
  static bool make_mode(double A, double f1, double Q, double pol, Mode& mode);
  void load_row(std::size_t row);
  void load_row_at(double S_mm);  // the row under S (mm)
  void mode_sums(double s_m, double& Wx, double& Wy) const;

  MatrixNd A, f1, Q, polarization;
  double S_start = 0, S_end = -1;  // m
  std::size_t loaded_row = 0;
  std::vector<Mode> modes;  // of the loaded row, the modes that take part
  WakeConvolution wake_{false, true};
  std::vector<TrainCentroid> centroids;
};

#endif
