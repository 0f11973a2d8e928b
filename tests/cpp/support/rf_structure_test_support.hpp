#ifndef ZELVO_TESTS_RF_STRUCTURE_TEST_SUPPORT_HPP
#define ZELVO_TESTS_RF_STRUCTURE_TEST_SUPPORT_HPP

// Maxwell's equations for a complex time-harmonic field E e^{i omega t},
// B e^{i omega t} (E in V/m, B in T, positions in mm, k = omega in 1/mm):
//   div E = 0, div B = 0, curl E = -i k c B, curl B = i (k/c) E,
// checked by fourth-order central differences of any field function
// f(x, y, z) -> (E, B) of six complex values.

#include <algorithm>
#include <array>
#include <complex>
#include <functional>

#include "rf/rf_field.hpp"
#include "runtime/constants.hpp"

namespace rf_test {

using C = std::complex<double>;
using Field6 = std::array<C, 6>;  // Ex, Ey, Ez, Bx, By, Bz
using FieldFunction = std::function<Field6(double, double, double)>;

inline Field6 six(RF_Field::ComplexField const& f) {
  Field6 v;
  for (int i = 0; i < 3; ++i) {
    v[i] = C(f.first[i]);
    v[3 + i] = C(f.second[i]);
  }
  return v;
}

// d field_i / d x_j at p, h in mm.
inline std::array<std::array<C, 3>, 6> jacobian(FieldFunction const& f, std::array<double, 3> p, double h) {
  std::array<std::array<C, 3>, 6> J{};
  for (int j = 0; j < 3; ++j) {
    auto at = [&](double d) {
      auto q = p;
      q[j] += d;
      return f(q[0], q[1], q[2]);
    };
    const Field6 a = at(2 * h), b = at(h), c = at(-h), d = at(-2 * h);
    for (int i = 0; i < 6; ++i) J[i][j] = (-a[i] + 8.0 * b[i] - 8.0 * c[i] + d[i]) / (12 * h);
  }
  return J;
}

// The residuals of the four equations, each relative to the scale of its
// terms (the largest derivative of E, or of c B, times k).
struct MaxwellResiduals {
  double divE, divB, faraday, ampere;
};

inline MaxwellResiduals maxwell_residuals(FieldFunction const& f, std::array<double, 3> p, double k, double h) {
  const double c = ZLV::clight;
  const auto J = jacobian(f, p, h);
  const Field6 v = f(p[0], p[1], p[2]);
  double scaleE = 0, scaleB = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      scaleE = std::max(scaleE, std::abs(J[i][j]));
      scaleB = std::max(scaleB, c * std::abs(J[3 + i][j]));
    }
  for (int i = 0; i < 3; ++i) {
    scaleE = std::max(scaleE, k * std::abs(v[i]));
    scaleB = std::max(scaleB, k * c * std::abs(v[3 + i]));
  }
  const double scale = std::max(scaleE, scaleB);
  auto curl = [&](int o) {
    return std::array<C, 3>{J[o + 2][1] - J[o + 1][2], J[o + 0][2] - J[o + 2][0], J[o + 1][0] - J[o + 0][1]};
  };
  const auto cE = curl(0), cB = curl(3);
  const C i(0, 1);
  double far = 0, amp = 0;
  for (int n = 0; n < 3; ++n) {
    far = std::max(far, std::abs(cE[n] + i * k * c * v[3 + n]));
    amp = std::max(amp, std::abs(c * cB[n] - i * k * v[n]));
  }
  return {std::abs(J[0][0] + J[1][1] + J[2][2]) / scale, c * std::abs(J[3][0] + J[4][1] + J[5][2]) / scale,
          far / scale, amp / scale};
}

}  // namespace rf_test

#endif
