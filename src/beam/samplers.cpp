#include "beam/samplers.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_qrng.h>
#include <gsl/gsl_sf_gamma.h>
#include <gsl/gsl_spline.h>

#include "beam/refuse.hpp"
#include "beam/work_bounds.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

constexpr double sqrt_2pi = 2.5066282746310002;
constexpr double sqrt_2 = 1.4142135623730951;
constexpr double sqrt_5 = 2.23606797749979;
constexpr double two_to_minus_64 = 5.421010862427522e-20;
// Cumulative steps not larger than this add no probability (a node in a
// stretch of zero density) and are dropped before the spline is built.
constexpr double cumulative_resolution = 2.220446049250313e-16;

// Simpson sum with unit step of w_0 ... w_(n-1); an even count closes with
// the integral over the last interval of the parabola through the last three
// nodes.
double simpson_sum(MatrixNd const& t) {
  const std::size_t n = t.rows();
  if (n == 1) return 0.0;
  if (n == 2) return (t[0][1] + t[1][1]) / 2;
  double S = 0;
  for (std::size_t i = 2; i < n; i += 2) S += (t[i - 2][1] + 4 * t[i - 1][1] + t[i][1]) / 3;
  if (n % 2 == 0) S += (5 * t[n - 1][1] + 8 * t[n - 2][1] - t[n - 3][1]) / 12;
  return S;
}

// The table of `density` on N nodes over [lo, hi], normalised by its Simpson
// sum.  1001-node tables take microseconds, so the nodes are filled in order
// on the calling thread.
template <class Density>
MatrixNd make_table(double lo, double hi, std::size_t N, Density density) {
  if (N == 0) return MatrixNd();
  MatrixNd t(N, 2);
  if (N == 1) {
    t[0][0] = (lo + hi) / 2;
    t[0][1] = 1.0;
    return t;
  }
  const double last = static_cast<double>(N - 1);
  for (std::size_t i = 0; i < N; ++i) {
    const double x = (lo * static_cast<double>(N - 1 - i) + hi * static_cast<double>(i)) / last;
    t[i][0] = x;
    t[i][1] = density(x);
  }
  const double S = simpson_sum(t);
  for (std::size_t i = 0; i < N; ++i) t[i][1] /= S;
  return t;
}

auto gauss_density(double sigma) {
  return [sigma](double x) {
    const double r = x / sigma;
    return std::exp(-0.5 * r * r) / (sqrt_2pi * sigma);
  };
}

// p exp(-(|x|/s)^p) / (2 s Gamma(1/p)), s = sqrt(2) sigma.
auto generalized_gauss_density(char const* caller, double sigma, double power) {
  const double a = 1.0 / power;
  gsl_sf_result gamma;
  // GSL's gamma overflows above GSL_SF_GAMMA_XMAX; test before calling so that
  // its error handler is never reached.
  if (!(a > 0 && a < GSL_SF_GAMMA_XMAX) || gsl_sf_gamma_e(a, &gamma) != GSL_SUCCESS ||
      !std::isfinite(gamma.val)) {
    ZLV::fail(ZLV::reason(caller, ": the shape exponent must be larger than 1/", GSL_SF_GAMMA_XMAX, " (given ",
                          power, ")"));
  }
  const double s = sigma * sqrt_2;
  const double norm = power / (2 * s * gamma.val);
  return [s, power, norm](double x) { return norm * std::exp(-std::pow(std::fabs(x) / s, power)); };
}

auto plateau_density(double length, double rise) {
  return [length, rise](double x) {
    const double edge = 2 * std::fabs(x) - length;
    // A hard edge (rise 0) gives 0/0 on the edge itself: the limit is 1/2.
    if (rise == 0 && edge == 0) return 0.5;
    return 1.0 / (1.0 + std::exp(2 * edge / rise));
  };
}

auto parabola_density(double a) {
  return [a](double x) {
    const double r = x / a;
    return 3 * (1 - r * r) / (4 * a);
  };
}

struct SplineFree {
  void operator()(gsl_spline* s) const { gsl_spline_free(s); }
};

struct QrngFree {
  void operator()(gsl_qrng* q) const { gsl_qrng_free(q); }
};

// The abscissa as a function of the cumulative distribution of a density
// table.  The spline is only read after construction, so threads evaluate it
// at once, each with an accelerator of its own.
class InverseCdf {
 public:
  explicit InverseCdf(MatrixNd const& table) {
    const std::size_t n = table.rows();
    if (table.columns() != 2 || n < 2)
      ZLV::fail(ZLV::reason("randPDF: a density table has 2 columns (abscissa, weight) and at least 2 rows, not ",
                            n, " x ", table.columns()));
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(table[i][0]) || !std::isfinite(table[i][1]))
        ZLV::fail(ZLV::reason("randPDF: row ", i, " of the density table is not finite"));

    std::vector<double> F(n, 0.0);
    auto w = [&table](std::size_t i) { return table[i][1]; };
    if (n == 2) {
      F[1] = (w(0) + w(1)) / 2;
    } else {
      for (std::size_t i = 1; i < n; ++i) {
        if (i % 2 == 1 && i < n - 1)
          F[i] = F[i - 1] + (5 * w(i - 1) + 8 * w(i) - w(i + 1)) / 12;
        else
          F[i] = F[i - 2] + (w(i - 2) + 4 * w(i - 1) + w(i)) / 3;
      }
      if (n % 2 == 0) F[n - 1] = F[n - 2] + (5 * w(n - 1) + 8 * w(n - 2) - w(n - 3)) / 12;
    }

    std::vector<double> Fk{F[0]}, Xk{table[0][0]};
    for (std::size_t k = 1; k < n; ++k) {
      if (!(std::fabs(F[k] - Fk.back()) > cumulative_resolution)) continue;
      if (F[k] < Fk.back() || !std::isfinite(F[k]))
        ZLV::fail(ZLV::reason("randPDF: the cumulative distribution of the density table falls at row ", k,
                              "; the weights must not be negative"));
      Fk.push_back(F[k]);
      Xk.push_back(table[k][0]);
    }
    if (Fk.size() < 2) ZLV::fail("randPDF: the density table holds no probability");

    // A natural cubic spline needs three nodes; through two it is their line.
    const gsl_interp_type* type = Fk.size() >= 3 ? gsl_interp_cspline : gsl_interp_linear;
    spline_.reset(gsl_spline_alloc(type, Fk.size()));
    if (!spline_) ZLV::fail_with("randPDF: cannot allocate the inverse cumulative distribution", std::bad_alloc());
    if (gsl_spline_init(spline_.get(), Fk.data(), Xk.data(), Fk.size()) != GSL_SUCCESS)
      ZLV::fail("randPDF: the inverse cumulative distribution cannot be interpolated");
    F_min_ = Fk.front();
    F_max_ = Fk.back();
  }

  double operator()(double u, gsl_interp_accel* acc) const {
    if (std::isnan(u)) return u;
    if (u < F_min_) u = F_min_;
    if (u > F_max_) u = F_max_;
    return gsl_spline_eval(spline_.get(), u, acc);
  }

  // out[i * stride] = sample of row i of column `column` of u, i < u.rows().
  void sample(MatrixNd const& u, std::size_t column, bool centre, double* out, std::size_t stride) const {
    const std::size_t n = u.rows();
    if (n == 0) return;
    if (column >= u.columns())
      ZLV::fail(ZLV::reason("randPDF: column ", column, " asked of a matrix of ", u.columns(), " columns"));
    const double u0 = u[0][column];
    ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
      gsl_interp_accel acc{0, 0, 0};
      for (std::size_t i = begin; i < end; ++i) {
        double v = u[i][column];
        if (centre) {
          v = std::fmod(v - u0 + 0.5, 1.0);
          if (v < 0) v += 1.0;
        }
        out[i * stride] = (*this)(v, &acc);
      }
    });
  }

 private:
  std::unique_ptr<gsl_spline, SplineFree> spline_;
  double F_min_ = 0, F_max_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- density tables

MatrixNd gauss(double sigma, double cutoff, std::size_t N) {
  return make_table(-cutoff * sigma, cutoff * sigma, N, gauss_density(sigma));
}

MatrixNd hgauss(double sigma, double cutoff, std::size_t N) {
  return make_table(0.0, cutoff * sigma, N, gauss_density(sigma));
}

MatrixNd generalized_gauss(double sigma, double cutoff, double power, std::size_t N) {
  if (N == 0) return MatrixNd();
  return make_table(-cutoff * sigma, cutoff * sigma, N,
                    generalized_gauss_density("generalized_gauss", sigma, power));
}

MatrixNd generalized_hgauss(double sigma, double cutoff, double power, std::size_t N) {
  if (N == 0) return MatrixNd();
  return make_table(0.0, cutoff * sigma, N, generalized_gauss_density("generalized_hgauss", sigma, power));
}

MatrixNd uniform(double half_width, std::size_t N) {
  return make_table(-half_width, half_width, N, [](double) { return 1.0; });
}

MatrixNd huniform(double half_width, std::size_t N) {
  return make_table(0.0, half_width, N, [](double) { return 1.0; });
}

MatrixNd plateau(double length, double rise, std::size_t N) {
  return make_table(-2 * length, 2 * length, N, plateau_density(length, rise));
}

MatrixNd hplateau(double length, double rise, std::size_t N) {
  return make_table(0.0, 2 * length, N, plateau_density(length, rise));
}

MatrixNd parabola(double sigma, std::size_t N) {
  const double a = sqrt_5 * sigma;
  return make_table(-a, a, N, parabola_density(a));
}

MatrixNd hparabola(double sigma, std::size_t N) {
  const double a = sqrt_5 * sigma;
  return make_table(0.0, a, N, parabola_density(a));
}

// ---------------------------------------------------------------- sampling a table

std::valarray<double> randPDF(MatrixNd const& table, MatrixNd const& uniforms, std::size_t column,
                              bool centre) {
  const InverseCdf inverse(table);
  std::valarray<double> samples(uniforms.rows());
  if (samples.size() > 0) inverse.sample(uniforms, column, centre, &samples[0], 1);
  return samples;
}

// ---------------------------------------------------------------- uniform numbers

double randu_value(std::uint32_t a, std::uint32_t b) {
  const double v = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * two_to_minus_64;
  return v < 1.0 ? v : std::nextafter(1.0, 0.0);
}

MatrixNd randu(std::size_t N, std::size_t dim) {
  if (ZLV::rng == nullptr) ZLV::fail("randu: no random number generator is set");
  const auto seed = static_cast<std::uint32_t>(gsl_rng_get(ZLV::rng) & 0xffffffffUL);
  if (N == 0 || dim == 0) return MatrixNd();
  MatrixNd m(N, dim);
  // One engine, one stream: the fill order fixes the result, so it stays on
  // the calling thread.
  std::mt19937 engine(seed);
  double* data = m.data();
  ZLV::InterruptPacer pace(std::size_t{1} << 18);
  for (std::size_t j = 0; j < dim; ++j)
    for (std::size_t i = 0; i < N; ++i) {
      pace.done();
      const auto a = static_cast<std::uint32_t>(engine());
      const auto b = static_cast<std::uint32_t>(engine());
      data[i * dim + j] = randu_value(a, b);
    }
  return m;
}

MatrixNd qrand(std::size_t N, std::size_t dim, std::string const& name) {
  MatrixNd m(N, dim);

  struct Known {
    char const* name;
    const gsl_qrng_type* type;
  };
  const Known known[] = {{"sobol", gsl_qrng_sobol},
                         {"halton", gsl_qrng_halton},
                         {"niederreiter", gsl_qrng_niederreiter_2},
                         {"reversehalton", gsl_qrng_reversehalton}};
  const Known* chosen = nullptr;
  for (const Known& k : known)
    if (name == k.name) chosen = &k;
  if (chosen == nullptr) {
    ZLV::report_error("'" + name +
                      "' distribution is unknown, using 'halton' instead. Alternative options are "
                      "'reversehalton', 'niederreiter', and 'sobol'.");
    chosen = &known[1];
  }
  if (m.empty()) return m;

  if (dim > chosen->type->max_dimension)
    ZLV::fail(ZLV::reason("qrand: the '", chosen->name, "' sequence has at most ", chosen->type->max_dimension,
                          " dimensions, not ", dim));
  std::unique_ptr<gsl_qrng, QrngFree> q(gsl_qrng_alloc(chosen->type, static_cast<unsigned int>(dim)));
  if (!q) ZLV::fail_with(ZLV::reason("qrand: cannot allocate the '", chosen->name, "' sequence"), std::bad_alloc());
  // A sequence point depends on the one before, so the points are made in
  // order on the calling thread.
  ZLV::InterruptPacer pace(std::size_t{1} << 16);
  for (std::size_t i = 0; i < N; ++i, pace.done())
    if (gsl_qrng_get(q.get(), m[i]) != GSL_SUCCESS)
      ZLV::fail(ZLV::reason("qrand: the '", chosen->name, "' sequence cannot give more than ", i, " points"));
  return m;
}

MatrixNd qrandn(std::size_t N, std::size_t dim, std::string const& name) {
  MatrixNd m = qrand(N, dim, name);
  if (m.empty()) return m;
  const InverseCdf normal(gauss(1.0, 5.0, 1001));
  // Each column is read and then overwritten by its own samples only.
  for (std::size_t j = 0; j < dim; ++j) normal.sample(m, j, false, m.data() + j, dim);
  return m;
}
