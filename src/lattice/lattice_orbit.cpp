// Lattice: monitor readings and resolutions, corrector strengths, the orbit
// response matrix and orbit correction by singular value decomposition.
//
// Orbit correction solves the linear model  readings = R h  of the orbit at
// the monitors in the corrector strengths h in the least-squares sense:
// with R = U diag(s) V^T, h = sum over the kept s_i of (u_i . b / s_i) v_i,
// the minimum-norm solution within the kept singular subspace.  Dropping
// the small singular values (relative to the largest) keeps weakly coupled
// corrector combinations from being driven to large strengths by noise.

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_linalg.h>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "lattice/lattice.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"

namespace {

constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

std::string shape_of(MatrixNd const& M) {
  std::ostringstream s;
  s << M.rows() << " x " << M.columns();
  return s.str();
}

bool all_finite(MatrixNd const& M) {
  for (std::size_t i = 0; i < M.rows(); ++i)
    for (std::size_t j = 0; j < M.columns(); ++j)
      if (!std::isfinite(M(i, j))) return false;
  return true;
}

void check_corrector_matrix(MatrixNd const& H, std::size_t ncorr) {
  if (H.empty() || H.rows() != ncorr || H.columns() != 2)
    ZLV::fail_value("expected a 2-column matrix with as many rows as correctors in the lattice.");
}

// The position resolutions of the monitors, set back on every path (unless
// the monitors themselves changed meanwhile: a destructor must not throw).
class ResolutionsKept {
 public:
  explicit ResolutionsKept(Lattice& lattice) : lattice_(lattice), saved_(lattice.get_bpm_resolution()) {}
  ~ResolutionsKept() {
    if (lattice_.get_nbpms() == saved_.size()) lattice_.set_bpm_resolution(saved_);
  }
  ResolutionsKept(ResolutionsKept const&) = delete;
  ResolutionsKept& operator=(ResolutionsKept const&) = delete;

 private:
  Lattice& lattice_;
  VectorNd saved_;
};

void check_gsl(int status, char const* what) {
  if (status != GSL_SUCCESS)
    ZLV::fail(std::string("orbit correction: ") + what + " failed (" + gsl_strerror(status) +
              "); the correctors are unchanged");
}

// The thresholded least-squares solutions x (length n) of R x = b (R m x n)
// from GSL's one-sided Jacobi SVD; singular values s_i <= threshold s_max
// are dropped, s_max itself is always kept.  The decomposition needs at
// least as many rows as columns; for m < n that of R^T = U' S V'^T gives
// R = V' S U'^T and x = U' S^+ V'^T b, the same thresholded solution.
class ThresholdedSvd {
 public:
  ThresholdedSvd(MatrixNd const& R, double threshold)
      : m_(R.rows()),
        n_(R.columns()),
        tall_(m_ >= n_),
        k_(tall_ ? n_ : m_),
        A_(tall_ ? m_ : n_, k_),
        V_(k_, k_),
        S_(k_) {
    for (std::size_t i = 0; i < m_; ++i)
      for (std::size_t j = 0; j < n_; ++j) {
        if (tall_)
          A_(i, j) = R(i, j);
        else
          A_(j, i) = R(i, j);
      }
    check_gsl(gsl_linalg_SV_decomp_jacobi(A_.get_gsl_matrix(), V_.get_gsl_matrix(), S_.get_gsl_vector()),
              "the singular value decomposition of the response matrix");
    std::size_t largest = 0;
    for (std::size_t i = 1; i < k_; ++i)
      if (S_[i] > S_[largest]) largest = i;
    const double s_max = S_[largest];
    for (std::size_t i = 0; i < k_; ++i)
      if (i != largest && S_[i] <= threshold * s_max) S_[i] = 0.0;
  }

  VectorNd solve(VectorNd const& b) const {
    VectorNd x(n_, 0.0);
    if (tall_) {
      // A holds U (m x n): x = V S^+ U^T b, zero singular values skipped.
      gsl_vector_const_view bv = gsl_vector_const_view_array(b.data(), m_);
      check_gsl(gsl_linalg_SV_solve(A_.get_gsl_matrix(), V_.get_gsl_matrix(), S_.get_gsl_vector(), &bv.vector,
                                    x.get_gsl_vector()),
                "the least-squares solve");
      return x;
    }
    // A holds U' (n x m), V holds V' (m x m).
    for (std::size_t k = 0; k < k_; ++k) {
      const double s = S_[k];
      if (s == 0) continue;
      double c = 0;
      for (std::size_t i = 0; i < m_; ++i) c += V_(i, k) * b[i];
      c /= s;
      for (std::size_t j = 0; j < n_; ++j) x[j] += c * A_(j, k);
    }
    return x;
  }

 private:
  std::size_t m_, n_;
  bool tall_;
  std::size_t k_;
  MatrixNd A_, V_;  // U (or U') after the decomposition, and V (or V')
  VectorNd S_;
};

}  // namespace

// ------------------------------------------------------------ monitors

MatrixNd Lattice::get_bpm_readings() const {
  const std::vector<std::shared_ptr<Bpm>> bpms = get_bpms();
  if (bpms.empty()) return MatrixNd();
  MatrixNd M(bpms.size(), 2);
  for (std::size_t i = 0; i < bpms.size(); ++i) {
    const StaticVector<3> r = bpms[i]->get_reading();
    M(i, 0) = r[0];
    M(i, 1) = r[1];
  }
  return M;
}

void Lattice::set_bpm_resolution(double r_mm) {
  for (std::shared_ptr<Bpm> const& bpm : get_bpms()) bpm->set_resolution(r_mm);
}

void Lattice::set_bpm_resolution(VectorNd const& r_mm) {
  const std::vector<std::shared_ptr<Bpm>> bpms = get_bpms();
  if (r_mm.size() != bpms.size()) {
    std::ostringstream s;
    s << "expected one resolution per monitor in the lattice: " << bpms.size() << " needed, " << r_mm.size()
      << " given; nothing was changed.";
    ZLV::fail_value(s.str());
  }
  for (std::size_t i = 0; i < bpms.size(); ++i) bpms[i]->set_resolution(r_mm[i]);
}

VectorNd Lattice::get_bpm_resolution() const {
  const std::vector<std::shared_ptr<Bpm>> bpms = get_bpms();
  VectorNd r(bpms.size());
  for (std::size_t i = 0; i < bpms.size(); ++i) r[i] = bpms[i]->get_resolution();
  return r;
}

// ------------------------------------------------------------ correctors

MatrixNd Lattice::get_correctors_strengths() const {
  const std::vector<std::shared_ptr<Corrector>> correctors = get_correctors();
  if (correctors.empty()) return MatrixNd();
  MatrixNd H(correctors.size(), 2);
  for (std::size_t i = 0; i < correctors.size(); ++i) {
    const StaticVector<2> h = correctors[i]->get_strength();
    H(i, 0) = h[0];
    H(i, 1) = h[1];
  }
  return H;
}

void Lattice::set_correctors_strengths(MatrixNd const& H) {
  const std::vector<std::shared_ptr<Corrector>> correctors = get_correctors();
  check_corrector_matrix(H, correctors.size());
  for (std::size_t i = 0; i < correctors.size(); ++i) correctors[i]->set_strength(H(i, 0), H(i, 1));
}

void Lattice::vary_correctors_strengths(MatrixNd const& dH) {
  const std::vector<std::shared_ptr<Corrector>> correctors = get_correctors();
  check_corrector_matrix(dH, correctors.size());
  for (std::size_t i = 0; i < correctors.size(); ++i) correctors[i]->vary_strength(dH(i, 0), dH(i, 1));
}

void Lattice::reset_correctors() {
  for (std::shared_ptr<Corrector> const& c : get_correctors()) c->set_strength(0, 0);
}

// ------------------------------------------------------ response matrix

MatrixNd Lattice::get_response_matrix(Bunch6d const& bunch, double excitation) {
  if (!(std::isfinite(excitation) && excitation != 0)) {
    std::ostringstream s;
    s << "the excitation of the response matrix must be a finite number other than 0, not " << excitation;
    ZLV::fail_value(s.str());
  }
  const std::vector<std::shared_ptr<Corrector>> correctors = get_correctors();
  const std::size_t nbpm = get_nbpms(), ncorr = correctors.size();
  if (nbpm == 0 || ncorr == 0) return MatrixNd();

  MatrixNd R(2 * nbpm, 2 * ncorr, not_measured);
  // Tracks the bunch and reads the monitors with the corrector at (hx, hy).
  auto readings_at = [&](Corrector& c, double hx, double hy) {
    c.set_strength(hx, hy);
    track(bunch);
    return get_bpm_readings();
  };
  // Central differences into column `column` of R.
  auto fill_column = [&](std::size_t column, MatrixNd const& A, MatrixNd const& B) {
    for (std::size_t k = 0; k < nbpm; ++k) {
      R(k, column) = (A(k, 0) - B(k, 0)) / (2 * excitation);
      R(nbpm + k, column) = (A(k, 1) - B(k, 1)) / (2 * excitation);
    }
  };

  for (std::size_t i = 0; i < ncorr; ++i) {
    Corrector& c = *correctors[i];
    const StaticVector<2> h0 = c.get_strength();
    try {
      MatrixNd A = readings_at(c, h0[0] + excitation, h0[1]);
      MatrixNd B = readings_at(c, h0[0] - excitation, h0[1]);
      fill_column(i, A, B);
      A = readings_at(c, h0[0], h0[1] + excitation);
      B = readings_at(c, h0[0], h0[1] - excitation);
      c.set_strength(h0[0], h0[1]);
      fill_column(ncorr + i, A, B);
    } catch (ZLV::Interrupted const&) {
      c.set_strength(h0[0], h0[1]);  // Ctrl-C is not a lost beam: it goes on to the caller
      throw;
    } catch (...) {
      c.set_strength(h0[0], h0[1]);
      ZLV::report_error(
          "the beam was lost during the computation of the response matrix. Try reducing the excitation strength");
      return R;
    }
  }
  return R;
}

// ------------------------------------------------------ orbit correction

Bunch6d Lattice::orbit_correction(MatrixNd const& R, MatrixNd const& target, Bunch6d const& bunch,
                                  double threshold) {
  const std::size_t nbpm = get_nbpms(), ncorr = get_ncorrectors();
  const bool nothing_to_correct = nbpm == 0 || ncorr == 0;
  const bool R_fits = nothing_to_correct ? R.empty() : R.rows() == 2 * nbpm && R.columns() == 2 * ncorr;
  if (!R_fits) {
    std::ostringstream s;
    if (nothing_to_correct)
      s << "expected an empty response matrix (the lattice has no monitor or no corrector), not " << shape_of(R);
    else
      s << "expected a response matrix of " << 2 * nbpm << " x " << 2 * ncorr
        << " (two rows per monitor and two columns per corrector in the lattice), not " << shape_of(R)
        << "; the correctors are unchanged";
    ZLV::fail(s.str());
  }
  if (!target.empty() && (target.rows() != nbpm || target.columns() != 2))
    ZLV::fail("expected a 2-column target orbit with as many rows as monitors in the lattice, not " +
              shape_of(target) + "; the correctors are unchanged");
  if (nothing_to_correct) return track(bunch);
  if (!all_finite(R))
    ZLV::fail("the response matrix holds values that are not finite numbers; the correctors are unchanged");

  // The decomposition does not depend on the beam: done first, so that a
  // failure tracks nothing.
  const ThresholdedSvd svd(R, threshold);
  track(bunch);
  MatrixNd B = get_bpm_readings();
  if (!target.empty()) B -= target;
  VectorNd b(2 * nbpm);
  for (std::size_t k = 0; k < nbpm; ++k) {
    b[k] = B(k, 0);
    b[nbpm + k] = B(k, 1);
  }
  const VectorNd x = svd.solve(b);
  for (std::size_t j = 0; j < x.size(); ++j)
    if (!std::isfinite(x[j]))
      ZLV::fail("the orbit correction has no defined solution (the monitor readings are not finite numbers); "
                "the correctors are unchanged");

  MatrixNd dH(ncorr, 2);
  for (std::size_t i = 0; i < ncorr; ++i) {
    dH(i, 0) = -x[i];
    dH(i, 1) = -x[ncorr + i];
  }
  vary_correctors_strengths(dH);
  return track(bunch);
}

Bunch6d Lattice::orbit_correction(MatrixNd const& R, Bunch6d const& bunch, double threshold) {
  const std::size_t nbpm = get_nbpms();
  return orbit_correction(R, nbpm > 0 ? MatrixNd(nbpm, 2, 0.0) : MatrixNd(), bunch, threshold);
}

Bunch6d Lattice::orbit_correction(Bunch6d const& bunch, double threshold) {
  // One particle at the centroid, carrying the bunch's charge.
  const Particle ref = bunch.get_average_particle();
  const double population = ref.Q != 0 ? bunch.get_total_charge() / ref.Q : 0.0;
  MatrixNd phase_space(1, 6);
  phase_space(0, 0) = ref.x;
  phase_space(0, 1) = ref.xp;
  phase_space(0, 2) = ref.y;
  phase_space(0, 3) = ref.yp;
  phase_space(0, 4) = ref.t;
  phase_space(0, 5) = ref.Pc;
  const Bunch6d centroid(ref.mass, population, ref.Q, phase_space);

  MatrixNd R;
  {
    ResolutionsKept kept(*this);
    set_bpm_resolution(0.0);
    R = get_response_matrix(centroid, 0.001);
  }
  return orbit_correction(R, bunch, threshold);
}
