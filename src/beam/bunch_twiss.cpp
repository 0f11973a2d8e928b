#include "beam/bunch_twiss.hpp"

#include <cfloat>
#include <cmath>
#include <string>
#include <valarray>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gsl/gsl_statistics_double.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/bunch_records.hpp"
#include "beam/kahan_sum.hpp"
#include "beam/samplers.hpp"
#include "beam/work_bounds.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/settings.hpp"

namespace {

// The longitudinal plane after completion: the two rms spreads (negative:
// uniform of that full width) and the chirp, the deviation added per unit of
// the longitudinal coordinate.
struct Longitudinal {
  double sigma_l;  // mm/c (t) or mm (Z)
  double sigma_d;  // permille
  double chirp;    // permille per mm/c or per mm
};

// Every test is an exact comparison with 0, so a NaN counts as given.
Longitudinal complete_longitudinal(double emitt_z, double beta_gamma, double alpha_z, double beta_z,
                                   double sigma_l, double sigma_d) {
  const double eps = emitt_z / beta_gamma;  // geometric longitudinal emittance
  if (emitt_z != 0 && sigma_l != 0 && sigma_d == 0) {
    beta_z = sigma_l * sigma_l / eps;
    sigma_d = eps / std::fabs(sigma_l);
  }
  if (emitt_z != 0 && sigma_d != 0 && sigma_l == 0) {
    beta_z = eps / (sigma_d * sigma_d);
    sigma_l = eps / std::fabs(sigma_d);
  }
  if (sigma_l == 0 && sigma_d == 0) {
    sigma_l = std::sqrt(eps * beta_z);
    if (beta_z != 0) sigma_d = std::sqrt(eps / beta_z);
  }
  return {sigma_l, sigma_d, beta_z != 0 ? -alpha_z / beta_z : -0.0};
}

void require_rng(char const* caller) {
  if (ZLV::rng == nullptr) ZLV::fail(std::string(caller) + ": no random number generator is set");
}

// The three tables of (position, slope) pairs and the records of N particles
// must fit before anything is drawn.
template <class Record>
void require_memory_for(std::size_t N, char const* caller) {
  ZLV::require_memory(N, 3 * 2 * sizeof(double) + sizeof(Record), caller, "particles");
}

// Standard normal deviate of ZLV::rng; with cutoff > 0 one beyond cutoff in
// magnitude is drawn again.  A cut-off so small that redrawing would
// practically never end (acceptance ~ 0.8*cutoff) switches, after 1000
// refusals, to inverting the truncated cumulative distribution, which draws
// from the same truncated Gaussian.
double normal_deviate(double cutoff) {
  constexpr int max_redraws = 1000;
  for (int k = 0; k < max_redraws; ++k) {
    const double g = gsl_ran_gaussian(ZLV::rng, 1.0);
    if (!(cutoff > 0) || std::fabs(g) <= cutoff) return g;
  }
  const double lo = gsl_cdf_ugaussian_P(-cutoff), hi = gsl_cdf_ugaussian_P(cutoff);
  const double g = gsl_cdf_ugaussian_Pinv(lo + gsl_rng_uniform(ZLV::rng) * (hi - lo));
  return std::fmax(-cutoff, std::fmin(cutoff, g));
}

// sigma times a normal deviate, or for a negative sigma a uniform deviate
// on [-0.5, 0.5) (full width |sigma|).
double longitudinal_deviate(double sigma, double cutoff) {
  return sigma >= 0 ? sigma * normal_deviate(cutoff) : sigma * gsl_ran_flat(ZLV::rng, -0.5, 0.5);
}

// Centres rows 1 ... N-1 of an N x 2 table on their own mean; row 0, the
// reference particle, stays where it is.
void centre_on_reference(MatrixNd& T) {
  const std::size_t N = T.rows();
  if (N < 2) return;
  KahanSum s0, s1;
  for (std::size_t i = 1; i < N; ++i) {
    s0 += T[i][0];
    s1 += T[i][1];
  }
  const double m0 = s0.sum / static_cast<double>(N - 1), m1 = s1.sum / static_cast<double>(N - 1);
  for (std::size_t i = 1; i < N; ++i) {
    T[i][0] -= m0;
    T[i][1] -= m1;
  }
}

// Scales an N x 2 table of (position, slope) so that its rms emittance
// sqrt(Sxx Spp - Sxp^2), sample covariances with divisor N - 1, becomes eps.
// A measured emittance of 0 (N = 2, eps = 0) or one that is not a number
// (N = 1, NaN entries) leaves the table as it is.  So does one that is 0 up to
// rounding: three centred particles always lie on a line through the origin,
// and the rounding residue of their determinant would otherwise blow the
// plane up by orders of magnitude.  The bound, 1000 machine epsilons of
// Sxx Spp, is only reached by a real beam with |alpha| above 2e6.
void scale_to_emittance(MatrixNd& T, double eps) {
  const std::size_t N = T.rows();
  if (N == 0) return;
  double const* x = T.data();
  double const* p = x + 1;
  const double Sxx = gsl_stats_covariance(x, 2, x, 2, N);
  const double Spp = gsl_stats_covariance(p, 2, p, 2, N);
  const double Sxp = gsl_stats_covariance(x, 2, p, 2, N);
  const double det = Sxx * Spp - Sxp * Sxp;
  if (!(det > 1000 * DBL_EPSILON * Sxx * Spp)) return;
  const double measured = std::sqrt(det);
  if (std::isfinite(measured)) T *= std::sqrt(eps / measured);
}

// One transverse plane from normal deviates of ZLV::rng: row 0 at the origin,
// position sqrt(beta eps) g1 and slope (g2 - alpha g1) sqrt(eps/beta) for the
// others, centred and rescaled to eps.  beta 0: a plane without spread and
// without draws.
MatrixNd pseudo_random_plane(double beta, double alpha, double eps, std::size_t N, double cutoff) {
  if (N == 0) return MatrixNd();
  MatrixNd T(N, 2, 0.0);
  if (beta == 0) return T;
  const double size = std::sqrt(beta * eps), divergence = std::sqrt(eps / beta);  // mm, mrad
  ZLV::InterruptPacer pace(std::size_t{1} << 16);
  for (std::size_t i = 1; i < N; ++i, pace.done()) {
    const double g1 = normal_deviate(cutoff);
    const double g2 = normal_deviate(cutoff);
    T[i][0] = size * g1;
    T[i][1] = (g2 - alpha * g1) * divergence;
  }
  centre_on_reference(T);
  scale_to_emittance(T, eps);
  return T;
}

// The same plane from the normal deviates v0, v1 of the quasi-random
// sequence, every row included and without centring.
MatrixNd quasi_random_plane(double beta, double alpha, double eps, std::valarray<double> const& v0,
                            std::valarray<double> const& v1) {
  const std::size_t N = v0.size();
  MatrixNd T(N, 2, 0.0);
  if (beta == 0) return T;
  const double size = std::sqrt(beta * eps), divergence = std::sqrt(eps / beta);
  for (std::size_t i = 0; i < N; ++i) {
    T[i][0] = size * v0[i];
    T[i][1] = (v1[i] - alpha * v0[i]) * divergence;
  }
  scale_to_emittance(T, eps);
  return T;
}

// The longitudinal table of the constructors: row 0 at the origin, the others
// drawn row by row (t or Z before the deviation) and centred; not rescaled.
MatrixNd pseudo_random_longitudinal(Longitudinal const& l, std::size_t N, double cutoff) {
  if (N == 0) return MatrixNd();
  MatrixNd T(N, 2, 0.0);
  ZLV::InterruptPacer pace(std::size_t{1} << 16);
  for (std::size_t i = 1; i < N; ++i, pace.done()) {
    T[i][0] = longitudinal_deviate(l.sigma_l, cutoff);
    T[i][1] = longitudinal_deviate(l.sigma_d, cutoff);
  }
  centre_on_reference(T);
  return T;
}

// The s-based particles from the three tables (x, x'), (y, y'), (t, pt).
// Dispersion uses the deviation pt alone, the energy the chirped deviation
// pt + chirp t with t before its dispersion term.
void fill_s_based(Bunch6d& bunch, double mass, double population, double Q, double P_ref,
                  Bunch6d_twiss const& tw, double chirp, MatrixNd const& X, MatrixNd const& Y,
                  MatrixNd const& L) {
  const std::size_t N = L.rows();
  const double E_ref = std::hypot(mass, P_ref);  // MeV
  const double weight = population / static_cast<double>(N);
  bunch.resize(N);
  for (std::size_t i = 0; i < N; ++i) {
    double const* x = X[i];
    double const* y = Y[i];
    double const* l = L[i];
    const double d = l[1];  // pt, permille
    Particle& p = bunch.get_particle(i);
    p.mass = mass;
    p.Q = Q;
    p.N = weight;
    p.set_id(static_cast<int>(i));
    p.x = x[0] + tw.disp_x * d;
    p.xp = x[1] + tw.disp_px * d;
    p.y = y[0] + tw.disp_y * d;
    p.yp = y[1] + tw.disp_py * d;
    p.t = l[0] + tw.disp_z * d;
    const double E = E_ref + P_ref * (d + chirp * l[0]) / ZLV::mrad_per_rad;
    p.Pc = std::sqrt((E - mass) * (E + mass));
  }
}

}  // namespace

Bunch6d::Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, std::size_t N,
                 double cutoff) {
  if (N > 1) require_rng("Bunch6d()");
  require_memory_for<Particle>(N, "Bunch6d()");
  const double beta_gamma = P_ref / mass;
  const Longitudinal l = complete_longitudinal(twiss.emitt_z, beta_gamma, twiss.alpha_z, twiss.beta_z,
                                               twiss.sigma_t, twiss.sigma_pt);
  const MatrixNd X = pseudo_random_plane(twiss.beta_x, twiss.alpha_x, twiss.emitt_x / beta_gamma, N, cutoff);
  const MatrixNd Y = pseudo_random_plane(twiss.beta_y, twiss.alpha_y, twiss.emitt_y / beta_gamma, N, cutoff);
  const MatrixNd L = pseudo_random_longitudinal(l, N, cutoff);
  fill_s_based(*this, mass, population, Q, P_ref, twiss, l.chirp, X, Y, L);
  // A P_ref of 0 (no emittance can be normalised), a beta or an emittance
  // that is not a number give rows that no tracking can move.
  ZLV::bunch_records::warn_if_untrackable(particles, "Bunch6d()");
}

Bunch6dT::Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, std::size_t N,
                   double cutoff) {
  if (N > 1) require_rng("Bunch6dT()");
  require_memory_for<ParticleT>(N, "Bunch6dT()");
  const double beta_gamma = P_ref / mass;
  const Longitudinal l = complete_longitudinal(twiss.emitt_z, beta_gamma, twiss.alpha_z, twiss.beta_z,
                                               twiss.sigma_z, twiss.sigma_pz);
  const MatrixNd X = pseudo_random_plane(twiss.beta_x, twiss.alpha_x, twiss.emitt_x / beta_gamma, N, cutoff);
  const MatrixNd Y = pseudo_random_plane(twiss.beta_y, twiss.alpha_y, twiss.emitt_y / beta_gamma, N, cutoff);
  const MatrixNd L = pseudo_random_longitudinal(l, N, cutoff);
  const double weight = population / static_cast<double>(N);
  const double scale = P_ref / ZLV::mrad_per_rad;  // MeV/c per mrad (or permille)
  particles.resize(N);
  for (std::size_t i = 0; i < N; ++i) {
    double const* x = X[i];
    double const* y = Y[i];
    double const* z = L[i];
    const double d = z[1];  // pz, permille
    ParticleT& p = particles[i];
    p.mass = mass;
    p.Q = Q;
    p.N = weight;
    p.set_id(static_cast<int>(i));
    p.X = x[0] + twiss.disp_x * d;
    p.Y = y[0] + twiss.disp_y * d;
    p.Z = z[0] + twiss.disp_z * d;
    // Transverse momenta scale with P_ref, not with the particle's own Pz.
    p.Px = (x[1] + twiss.disp_px * d) * scale;
    p.Py = (y[1] + twiss.disp_py * d) * scale;
    p.Pz = (l.chirp * z[0] + d + ZLV::mrad_per_rad) * scale;
  }
  ZLV::bunch_records::warn_if_untrackable(particles, "Bunch6dT()");
}

Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, std::size_t N,
                   double cutoff) {
  Bunch6d bunch;
  if (N == 0) return bunch;
  require_memory_for<Particle>(N, "Bunch6d_QR()");
  const double beta_gamma = P_ref / mass;
  const Longitudinal l = complete_longitudinal(twiss.emitt_z, beta_gamma, twiss.alpha_z, twiss.beta_z,
                                               twiss.sigma_t, twiss.sigma_pt);
  const MatrixNd U = qrand(N, 6, "halton");
  // A NaN cut-off is passed on, so that the table reports it.
  const double c = cutoff > 0 || std::isnan(cutoff) ? cutoff : 6.0;
  const MatrixNd table = gauss(1.0, c, 1001);
  std::valarray<double> v[6];
  for (std::size_t j = 0; j < 6; ++j) v[j] = randPDF(table, U, j, true);

  const MatrixNd X = quasi_random_plane(twiss.beta_x, twiss.alpha_x, twiss.emitt_x / beta_gamma, v[0], v[1]);
  const MatrixNd Y = quasi_random_plane(twiss.beta_y, twiss.alpha_y, twiss.emitt_y / beta_gamma, v[2], v[3]);
  MatrixNd L(N, 2);
  for (std::size_t i = 0; i < N; ++i) {
    L[i][0] = l.sigma_l >= 0 ? l.sigma_l * v[4][i] : l.sigma_l * (U(i, 4) - 0.5);
    L[i][1] = l.sigma_d >= 0 ? l.sigma_d * v[5][i] : l.sigma_d * (U(i, 5) - 0.5);
  }
  fill_s_based(bunch, mass, population, Q, P_ref, twiss, l.chirp, X, Y, L);
  ZLV::bunch_records::UntrackableCount count;
  for (std::size_t i = 0; i < bunch.size(); ++i) count.add(bunch.get_particle(i));
  count.warn("Bunch6d_QR()", true);
  return bunch;
}
