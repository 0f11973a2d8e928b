#include "magnets/undulator.hpp"

#include <climits>
#include <cmath>

#include "numerics/tpsa.hpp"
#include "runtime/constants.hpp"

namespace {

using ZLV::mm_per_m;

// The integer part of 10 N, as a step count the schedule can hold (a
// negative or NaN count means no steps).
int ten_steps_per_period(double N) {
  const double n = std::trunc(10 * N);
  if (!(n > 0)) return 0;
  return n < double(INT_MAX) ? int(n) : INT_MAX;
}

// A factor f(u) of the potential and its derivative f'(u).
struct Factor {
  double f, df;
};

}  // namespace

Undulator::Undulator(double period_m, double K, double N, double kx2_per_m2)
    : GenericField(period_m * N),
      kx(std::sqrt(std::complex<double>(kx2_per_m2, 0))),
      ku(ZLV::two_pi / period_m),
      B0(K * ku / e_over_me_c) {
  ky = std::sqrt(std::complex<double>(ku * ku - kx2_per_m2, 0));
  nsteps = ten_steps_per_period(N);
}

Element::Field Undulator::get_field(double x_mm, double y_mm, double z_mm, double) const {
  if (z_mm < 0 || z_mm > mm_per_m * length || std::fabs(x_mm) > half_width || std::fabs(y_mm) > half_height)
    return {};
  const double X = x_mm / mm_per_m, Y = y_mm / mm_per_m, Z = z_mm / mm_per_m;
  const Factor c{std::cos(ku * Z), -ku * std::sin(ku * Z)};
  Factor a, b;
  if (kx.imag() == 0) {
    const double k = kx.real();
    a = {std::cosh(k * X), k * std::sinh(k * X)};
  } else {
    const double k = kx.imag();
    a = {std::cos(k * X), -k * std::sin(k * X)};
  }
  if (ky.imag() == 0) {
    const double k = ky.real();
    b = {std::sinh(k * Y) / k, std::cosh(k * Y)};
  } else {
    const double k = ky.imag();
    b = {std::sin(k * Y) / k, std::cos(k * Y)};
  }
  // P = -B0 c(Z) a(X) b(Y) to first order in (X, Y, Z): coefficients 1, 2, 3
  // are dP/dX, dP/dY, dP/dZ (T).
  using Series = TPSA<3, 1>;
  Series A(a.f), Bf(b.f), C(c.f);
  A[1] = a.df;
  Bf[2] = b.df;
  C[3] = c.df;
  Series P(-B0);
  P *= C;
  P *= A;
  P *= Bf;
  Field field{static_E, static_B};
  field.second[0] -= P[1];
  field.second[1] -= P[2];
  field.second[2] -= P[3];
  return field;
}
