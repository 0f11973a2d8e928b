#include "fields/greens_function.hpp"

#include <cmath>
#include <vector>

namespace GreensFunction {

double antiderivative(double x, double y, double z) {
  const int zeros = (x == 0) + (y == 0) + (z == 0);
  if (zeros >= 2) return 0.0;
  if (zeros == 1) {
    if (z == 0) return 0.5 * x * y * std::log(x * x + y * y);
    if (y == 0) return 0.5 * x * z * std::log(x * x + z * z);
    return 0.5 * y * z * std::log(y * y + z * z);
  }
  const double r = std::hypot(x, y, z);
  return x * y * std::log(z + r) + y * z * std::log(x + r) + z * x * std::log(y + r) -
         0.5 * (x * x * std::atan(y * z / (x * r)) + y * y * std::atan(x * z / (y * r)) +
                z * z * std::atan(x * y / (z * r)));
}

double antiderivative_2d(double a, double b) {
  if (a == 0 || b == 0) return 0.0;
  return a * b * (3.0 - std::log(a * a + b * b)) - a * a * std::atan(b / a) - b * b * std::atan(a / b);
}

double IntegratedCoulomb::operator()(double x, double y, double z, double hx, double hy, double hz) const {
  const double xp = x + hx / 2, xm = x - hx / 2;
  const double yp = y + hy / 2, ym = y - hy / 2;
  const double zp = z + hz / 2, zm = z - hz / 2;
  const double sum = antiderivative(xp, yp, zp) + antiderivative(xm, ym, zp) + antiderivative(xm, yp, zm) +
                     antiderivative(xp, ym, zm) - antiderivative(xm, yp, zp) - antiderivative(xp, ym, zp) -
                     antiderivative(xp, yp, zm) - antiderivative(xm, ym, zm);
  return sum / (hx * four_pi * hy * hz);
}

double periodic_copy(double x, double y, double t, double hx, double hy, double hz) {
  // The kernel is even in every coordinate; |.| makes the value so bitwise.
  x = std::fabs(x);
  y = std::fabs(y);
  t = std::fabs(t);
  const double r = std::hypot(x, y, t);
  if (!(r >= 4 * std::hypot(hx, hy, hz))) return IntegratedCoulomb()(x, y, t, hx, hy, hz);
  // Taylor series of the box average in the cell sizes: with u = direction
  // cosines and a = h / r,
  //   r <1/r> = 1 + sum_i a_i^2 (3 u_i^2 - 1) / 24
  //               + sum_i a_i^4 3 (35 u_i^4 - 30 u_i^2 + 3) / 1920
  //               + sum_i<j a_i^2 a_j^2 3 (35 u_i^2 u_j^2 - 5 u_i^2 - 5 u_j^2 + 1) / 576
  // (the second and fourth derivatives of 1/r), the next terms below 1e-5.
  const double u2[3] = {x / r * (x / r), y / r * (y / r), t / r * (t / r)};
  const double a2[3] = {hx / r * (hx / r), hy / r * (hy / r), hz / r * (hz / r)};
  double second = 0, fourth = 0, mixed = 0;
  for (int i = 0; i < 3; ++i) {
    second += a2[i] * (3 * u2[i] - 1);
    fourth += a2[i] * a2[i] * (35 * u2[i] * u2[i] - 30 * u2[i] + 3);
    for (int j = i + 1; j < 3; ++j) mixed += a2[i] * a2[j] * (35 * u2[i] * u2[j] - 5 * u2[i] - 5 * u2[j] + 1);
  }
  return (1 + second / 24 + fourth / 640 + mixed / 192) / (four_pi * r);
}

namespace {

// The corner antiderivatives of the ordinary variant: (Nx + 2) x (Ny + 2) x
// (Nz + 2) values, scratch of the calling thread.  std::vector keeps its
// capacity when it shrinks, so equal or smaller fills allocate nothing.
thread_local std::vector<double> corner_table;

}  // namespace

template <>
void compute_mesh<IntegratedCoulomb>(IntegratedCoulomb kernel, GreenMesh& mesh, double hx, double hy, double hz,
                                     double d) {
  const std::size_t Nx = mesh.size1() / 2, Ny = mesh.size2() / 2, Nz = mesh.size3() / 2;
  if (d != 0) {
    fill_octants(mesh, [&](std::size_t a, std::size_t b, std::size_t c) {
      const double x = double(a) * hx, y = double(b) * hy, z = double(c) * hz;
      double v = kernel(x, y, z, hx, hy, hz);
      for (int m = 1; m <= 8; ++m)
        v += periodic_copy(x, y, m * d - z, hx, hy, hz) + periodic_copy(x, y, m * d + z, hx, hy, hz);
      return v;
    });
    return;
  }
  if (std::fabs(hz) >= 1000.0 * std::hypot(hx, hy)) {
    // Transversely thin against the cell length: a line charge per z slice.
    fill_octants(mesh, [&](std::size_t a, std::size_t b, std::size_t c) {
      if (c != 0) return 0.0;
      const double x = double(a) * hx, y = double(b) * hy;
      const double xp = x + hx / 2, xm = x - hx / 2, yp = y + hy / 2, ym = y - hy / 2;
      return (antiderivative_2d(xp, yp) + antiderivative_2d(xm, ym) - antiderivative_2d(xp, ym) -
              antiderivative_2d(xm, yp)) /
             (hz * hx * four_pi * hy);
    });
    return;
  }
  const std::size_t Tx = Nx + 2, Ty = Ny + 2, Tz = Nz + 2;
  std::vector<double>& table = corner_table;
  table.resize(mesh_detail::node_count(Tx, Ty, Tz));
  double* T = table.data();
  const double norm = hz * (hx * four_pi * hy);
  ZLV::parallel_for(Tx, [&](std::size_t, std::size_t a0, std::size_t a1) {
    for (std::size_t a = a0; a < a1; ++a)
      for (std::size_t b = 0; b < Ty; ++b)
        for (std::size_t c = 0; c < Tz; ++c)
          T[(a * Ty + b) * Tz + c] =
              antiderivative((double(a) - 0.5) * hx, (double(b) - 0.5) * hy, (double(c) - 0.5) * hz) / norm;
  });
  auto t = [&](std::size_t a, std::size_t b, std::size_t c) { return T[(a * Ty + b) * Tz + c]; };
  fill_octants(mesh, [&](std::size_t a, std::size_t b, std::size_t c) {
    return t(a, b, c + 1) + t(a + 1, b + 1, c + 1) + t(a, b + 1, c) + t(a + 1, b, c) - t(a, b + 1, c + 1) -
           t(a + 1, b, c + 1) - t(a + 1, b + 1, c) - t(a, b, c);
  });
}

}  // namespace GreensFunction
