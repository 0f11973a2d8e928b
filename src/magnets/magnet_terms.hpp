#ifndef ZELVO_MAGNETS_MAGNET_TERMS_HPP
#define ZELVO_MAGNETS_MAGNET_TERMS_HPP

// The transfer terms of one plane of a linear magnet map, x'' = -K x + d, over
// a signed step h (m), with k the principal square root of K:
//   c = cos(k h)            s = sin(k h)/k
//   D = (1 - c)/K           the response to the constant drive d
//   I = (h - s)/K           int_0^h D ds'
//   T = (h - c s)/K         2 int_0^h s(s')^2 ds'
// (K in 1/m^2; s in m, D in m^2, I and T in m^3).  All five are entire
// functions of u = K h^2: for small |u| (1/4; 1 for the two quadrupole
// planes) they are summed from their Taylor series, so that a tiny or
// vanishing K (a combined-function bend whose gradient cancels its weak
// focusing) keeps every digit instead of dividing a rounding error by K, and
// the common magnet needs no library function; above that the closed forms
// have no cancellation.
// K = 0 gives the drift values exactly (1, h, h^2/2, h^3/6, 2h^3/3); a NaN K
// gives NaN terms.

#include <cmath>

namespace ZLV {

struct PlaneTerms {
  double c, s, D, I, T;
};

namespace magnet_series {
// 1/n! for n = 0 ... 17.
constexpr double inverse_factorial[18] = {
    1.0,
    1.0,
    1.0 / 2,
    1.0 / 6,
    1.0 / 24,
    1.0 / 120,
    1.0 / 720,
    1.0 / 5040,
    1.0 / 40320,
    1.0 / 362880,
    1.0 / 3628800,
    1.0 / 39916800,
    1.0 / 479001600,
    1.0 / 6227020800.0,
    1.0 / 87178291200.0,
    1.0 / 1307674368000.0,
    1.0 / 20922789888000.0,
    1.0 / 355687428096000.0,
};
constexpr double inverse_factorial_18 = 1.0 / 6402373705728000.0;
constexpr double inverse_factorial_19 = 1.0 / 121645100408832000.0;

// sum_{n=0}^{7} t^n / (2n + first)!, as its even and odd parts in t^2 (two
// short independent chains); with |t| <= 1/4 (|t| <= 1 for first = 3) the
// first term left out is below 1e-16 of the sum.
inline double sum(double t, int first) {
  double const* f = inverse_factorial + first;
  const double v = t * t;
  const double even = ((f[12] * v + f[8]) * v + f[4]) * v + f[0];
  const double odd = ((f[14] * v + f[10]) * v + f[6]) * v + f[2];
  return even + t * odd;
}
}  // namespace magnet_series

// cosh and sinh of x from one exponential (|x| >= 1/2 here: no cancellation).
inline void cosh_sinh(double x, double& ch, double& sh) {
  const double e = std::exp(x), ei = 1 / e;
  ch = (e + ei) / 2;
  sh = (e - ei) / 2;
}

// c and s only (the quadrupole and the solenoid).
inline void cos_sinc_terms(double K, double h, double& c, double& s) {
  if (K == 0) {
    c = 1;
    s = h;
    return;
  }
  const double u = K * h * h;
  if (std::fabs(u) <= 0.25) {
    c = magnet_series::sum(-u, 0);
    s = h * magnet_series::sum(-u, 1);
  } else if (K > 0) {
    const double k = std::sqrt(K), kh = k * h;
    c = std::cos(kh);
    s = std::sin(kh) / k;
  } else {  // K < 0, or NaN
    const double q = std::sqrt(-K);
    double sh;
    cosh_sinh(q * h, c, sh);
    s = sh / q;
  }
}

// Both planes of a quadrupole, K for x and -K for y, sharing one evaluation:
// the series of c and s/h in u split into their even and odd parts in u,
// c(-+u) = A(u^2) -+ u B(u^2), summed to u^9 for |u| <= 1 (the first term
// left out is below 1e-18 of the sum); one circular and one hyperbolic
// function pair above.  The quartics in v = u^2 are summed by Estrin's
// scheme (pairs of terms, then v^2 and v^4): half the chain of dependent
// products of Horner's rule in the per-particle step.
inline void quadrupole_terms(double K, double h, double& cx, double& sx, double& cy, double& sy) {
  const double u = K * h * h;
  if (std::fabs(u) <= 1) {
    using magnet_series::inverse_factorial;
    const double v = u * u, v2 = v * v, v4 = v2 * v2;
    double const* f = inverse_factorial;
    auto quartic = [v, v2, v4](double a0, double a1, double a2, double a3, double a4) {
      return (a0 + a1 * v) + v2 * (a2 + a3 * v) + v4 * a4;
    };
    const double A = quartic(f[0], f[4], f[8], f[12], f[16]);
    const double B = quartic(f[2], f[6], f[10], f[14], magnet_series::inverse_factorial_18);
    const double C = quartic(f[1], f[5], f[9], f[13], f[17]);
    const double D = quartic(f[3], f[7], f[11], f[15], magnet_series::inverse_factorial_19);
    cx = A - u * B;
    cy = A + u * B;
    sx = h * (C - u * D);
    sy = h * (C + u * D);
    return;
  }
  const double k = std::sqrt(std::fabs(K)), kh = k * h;
  const double c = std::cos(kh), s = std::sin(kh) / k;
  double ch, sh;
  cosh_sinh(kh, ch, sh);
  sh /= k;
  if (K > 0) {
    cx = c, sx = s, cy = ch, sy = sh;
  } else if (K < 0) {
    cx = ch, sx = sh, cy = c, sy = s;
  } else {  // NaN
    cx = sx = cy = sy = K;
  }
}

// tan(E - psi) from tan E for a small fringe angle psi: (tan E - tan psi)/
// (1 + tan E tan psi), tan psi from its Taylor series (|psi| <= 0.1: the
// first term left out is below 1e-17 of the sum); the library tangent of the
// difference beyond.
inline double tan_of_difference(double E, double tan_E, double psi) {
  if (!(std::fabs(psi) <= 0.1)) return std::tan(E - psi);
  const double v = psi * psi;
  const double t =
      psi * (1 + v * (1.0 / 3 + v * (2.0 / 15 + v * (17.0 / 315 + v * (62.0 / 2835 + v * (1382.0 / 155925 +
                                                                                           v * (21844.0 / 6081075 +
                                                                                                v * (929569.0 / 638512875))))))));
  return (tan_E - t) / (1 + tan_E * t);
}

inline PlaneTerms plane_terms(double K, double h) {
  const double h2 = h * h, h3 = h2 * h;
  if (K == 0) return {1, h, h2 / 2, h3 / 6, 2 * h3 / 3};
  const double u = K * h2;
  if (std::fabs(u) <= 0.25) {
    const double t = -u;
    // T = 4 h^3 sum_m (-4u)^m/(2m + 3)!
    return {magnet_series::sum(t, 0), h * magnet_series::sum(t, 1), h2 * magnet_series::sum(t, 2),
            h3 * magnet_series::sum(t, 3), 4 * h3 * magnet_series::sum(4 * t, 3)};
  }
  PlaneTerms r;
  cos_sinc_terms(K, h, r.c, r.s);
  r.D = (1 - r.c) / K;
  r.I = (h - r.s) / K;
  r.T = (h - r.c * r.s) / K;
  return r;
}

}  // namespace ZLV

#endif
