#ifndef ZELVO_TESTS_MAXWELL_TEST_SUPPORT_HPP
#define ZELVO_TESTS_MAXWELL_TEST_SUPPORT_HPP

// div B and curl B of an element's static magnetic field by finite
// differences, for the tests of analytic fields that must satisfy Maxwell's
// equations in a current-free region.

#include <array>

#include "elements/element.hpp"

namespace maxwell_test {

// dB_i/dx_j (T/mm) at (x, y, z) mm by the fourth-order central difference
// (-f(2h) + 8 f(h) - 8 f(-h) + f(-2h)) / (12 h), h in mm.
inline std::array<std::array<double, 3>, 3> field_jacobian(Element const& e, double x, double y, double z,
                                                           double h) {
  std::array<std::array<double, 3>, 3> J{};
  const double p[3] = {x, y, z};
  for (int j = 0; j < 3; ++j) {
    auto B = [&](double d) {
      double q[3] = {p[0], p[1], p[2]};
      q[j] += d;
      return e.get_field(q[0], q[1], q[2], 0).second;
    };
    const auto b2 = B(2 * h), b1 = B(h), m1 = B(-h), m2 = B(-2 * h);
    for (int i = 0; i < 3; ++i) J[i][j] = (-b2[i] + 8 * b1[i] - 8 * m1[i] + m2[i]) / (12 * h);
  }
  return J;
}

struct DivCurl {
  double div;                  // T/mm
  std::array<double, 3> curl;  // T/mm
};

inline DivCurl div_curl(Element const& e, double x, double y, double z, double h) {
  const auto J = field_jacobian(e, x, y, z, h);
  return {J[0][0] + J[1][1] + J[2][2], {J[2][1] - J[1][2], J[0][2] - J[2][0], J[1][0] - J[0][1]}};
}

// The largest |dB_i/dx_j| (T/mm): the scale against which div and curl are 0.
inline double gradient_scale(Element const& e, double x, double y, double z, double h) {
  double s = 0;
  for (auto const& row : field_jacobian(e, x, y, z, h))
    for (double v : row) s = v > s ? v : (-v > s ? -v : s);
  return s;
}

}  // namespace maxwell_test

#endif
