/*
 * Turns tables of damped dipole modes into transverse wake forces. A force computation picks the
 * table row under its position, reduces it to ready-to-sum modes, and hands mode_sums as the
 * kernel to the bunch convolution or the train routine. The loaded modes are shared state that w_x
 * and w_y also read, so their results follow the last row loaded. w_transv goes back to the tables
 * instead and does not depend on that row.
 */
#include "effects/long_range_wakefield.hpp"

#include <cmath>
#include <limits>

#include "elements/element.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

namespace {
// A NaN angle is what make_mode reads as unpolarised, so the constructors without a polarization
// table pass this one.
MatrixNd nan_like(MatrixNd const& A) {
  return MatrixNd(A.rows(), A.columns(), std::numeric_limits<double>::quiet_NaN());
}
bool same_shape(MatrixNd const& a, MatrixNd const& b) { return a.rows() == b.rows() && a.columns() == b.columns(); }
}  // namespace

LongRangeWakefield::LongRangeWakefield(MatrixNd const& A_, MatrixNd const& f1_, MatrixNd const& Q_,
                                       MatrixNd const& polarization_, double S_start_m, double S_end_m)
    : S_start(S_start_m), S_end(S_end_m) {
  // Every table is read by the shape of A: tables that do not fit it would be
  // read outside their storage.
  if (!same_shape(A_, f1_) || !same_shape(A_, Q_) || !same_shape(A_, polarization_))
    ZLV::fail("in LongRangeWakefield(), A, f1, Q, and polarization must be matrices with the same size");
  A = A_;
  f1 = f1_;
  Q = Q_;
  polarization = polarization_;
  // A row yields at most one mode per column, so this covers whichever row is loaded later.
  modes.reserve(A.columns());
  if (A.rows() > 0) load_row(A.rows() / 2);
}

LongRangeWakefield::LongRangeWakefield(MatrixNd const& A_, MatrixNd const& f1_, MatrixNd const& Q_, double S_start_m,
                                       double S_end_m)
    : LongRangeWakefield(A_, f1_, Q_, nan_like(A_), S_start_m, S_end_m) {}

LongRangeWakefield::LongRangeWakefield(MatrixNd const& A_, MatrixNd const& f1_, MatrixNd const& Q_,
                                       MatrixNd const& polarization_)
    : LongRangeWakefield(A_, f1_, Q_, polarization_, 0.0, -1.0) {}

LongRangeWakefield::LongRangeWakefield(MatrixNd const& A_, MatrixNd const& f1_, MatrixNd const& Q_)
    : LongRangeWakefield(A_, f1_, Q_, nan_like(A_), 0.0, -1.0) {}

LongRangeWakefield::~LongRangeWakefield() = default;

// Returns false before writing to mode, so a rejected mode stays unset. Q = 0 or lambda = 0 would
// divide by zero below; f1 = 0 passes, but its infinite lambda makes decay and k zero and its sine
// vanishes. For f1 = 10 GHz, lambda is about 0.03 m and k about 210 per metre.
bool LongRangeWakefield::make_mode(double A, double f1, double Q, double pol, Mode& mode) {
  if (std::isnan(A) || std::isnan(Q) || std::isnan(f1)) return false;
  const double lambda = ZLV::clight / f1 / 1e9;  // m, f1 in GHz
  if (Q == 0 || lambda == 0) return false;
  const bool unpolarised = std::isnan(pol);
  const double angle = pol * ZLV::pi / 180;
  mode.Ax = A * (unpolarised ? 1.0 : std::cos(angle));
  mode.Ay = A * (unpolarised ? 1.0 : std::sin(angle));
  mode.decay = ZLV::pi / (Q * lambda);
  mode.k = ZLV::two_pi / lambda;
  return true;
}

void LongRangeWakefield::load_row(std::size_t row) {
  loaded_row = row;
  modes.clear();  // keeps its capacity: no allocation per kick
  for (std::size_t j = 0; j < A.columns(); ++j) {
    Mode m;
    if (make_mode(A(row, j), f1(row, j), Q(row, j), polarization(row, j), m)) modes.push_back(m);
  }
}

// e is the position counted in rows. With 4 rows over 0 to 2 m, S = 1250 mm gives e = 2.5 and row
// 2, while S = 2000 mm gives e = 4 and is held at row 3.
void LongRangeWakefield::load_row_at(double S_mm) {
  const std::size_t rows = A.rows();
  if (rows == 0) {
    modes.clear();
    return;
  }
  if (rows == 1) {  // one section: the position does not matter
    load_row(0);
    return;
  }
  double e;
  // Here the rows start at S = 0 and S_start is not read.
  if (S_end == -1) {
    const double L_m =
        ZLV::require_owner(*this, "a LongRangeWakefield whose sections span its element (S_end = -1)").get_length();
    e = static_cast<double>(rows) * S_mm / (ZLV::mm_per_m * L_m);
  } else {
    e = static_cast<double>(rows) * (S_mm - ZLV::mm_per_m * S_start) / (ZLV::mm_per_m * (S_end - S_start));
  }
  // The limits are tested on the double because converting a NaN or out-of-range value to size_t
  // is undefined.
  const double last = static_cast<double>(rows - 1);
  // Before the span (and a position that is not a number): the first row;
  // beyond it, the last.
  load_row(!(e > 0) ? 0 : e < last ? static_cast<std::size_t>(e) : rows - 1);
}

// With s negative behind the source, the exponential shrinks with distance for Q > 0, reaching 1/e
// at s = -Q lambda/pi. The negated test also sends a NaN position to zero.
void LongRangeWakefield::mode_sums(double s_m, double& Wx, double& Wy) const {
  Wx = Wy = 0.0;
  if (!(s_m < 0)) return;
  for (Mode const& m : modes) {
    const double e = std::exp(m.decay * s_m) * std::sin(m.k * s_m);
    Wx += m.Ax * e;
    Wy += m.Ay * e;
  }
}

double LongRangeWakefield::w_x(double s_m) const {
  double Wx, Wy;
  mode_sums(s_m, Wx, Wy);
  return Wx;
}

double LongRangeWakefield::w_y(double s_m) const {
  double Wx, Wy;
  mode_sums(s_m, Wx, Wy);
  return Wy;
}

// Passing a NaN angle makes Ax equal to A, whatever the polarization table holds. The divisor is
// the number of rows, so a row whose modes are all rejected still lowers the mean.
double LongRangeWakefield::w_transv(double s_m) const {
  if (s_m >= 0) return 0.0;
  const std::size_t rows = A.rows();
  if (rows == 0) return std::numeric_limits<double>::quiet_NaN();  // no structure to average over
  double sum = 0.0;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < A.columns(); ++j) {
      Mode m;
      if (make_mode(A(r, j), f1(r, j), Q(r, j), std::numeric_limits<double>::quiet_NaN(), m))
        sum += m.Ax * std::exp(m.decay * s_m) * std::sin(m.k * s_m);
    }
  return sum / static_cast<double>(rows);
}

Bunch6d LongRangeWakefield::compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double,
                                          ParticleSelector const& selector) {
  // Skipping the load also means that no owner element is needed and that w_x and w_y keep their
  // previous row.
  if (bunch.size() >= 2) load_row_at(S_mm);  // a lone particle feels no dipole of its own, wherever it is
  wake_.compute_forces(F, bunch, selector, 0.0, 0.0, 0.0,
                       [this](double d_m, double* W) { mode_sums(-d_m, W[1], W[2]); });
  return Bunch6d(0);
}

Beam LongRangeWakefield::compute_force(std::valarray<MatrixNd>& F, Beam const& beam, double S_mm, double dS_mm,
                                       ParticleSelector const& selector) {
  const std::size_t nb = beam.size();
  // valarray::resize resets every element even at an unchanged size, so the test keeps the
  // existing matrices.
  if (F.size() != nb) F.resize(nb);
  if (nb == 0) return Beam();
  if (nb == 1) {
    compute_force(F[0], beam[0], S_mm, dS_mm, selector);
    return Beam();
  }
  load_row_at(S_mm);
  train_wake(F, beam, selector, centroids, false, [this](double s_m, double W[3]) { mode_sums(s_m, W[0], W[1]); });
  return Beam();
}

Bunch6dT LongRangeWakefield::compute_force(MatrixNd& F, Bunch6dT const& bunch, double, ParticleSelector const&) {
  return ZLV::refuse_kind(F, bunch, ZLV::unsupported::long_range_wake_Bunch6dT);
}
