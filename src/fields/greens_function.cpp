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

namespace {

// Point value 1/(4 pi r) of a periodic image, 0 at the image itself.
inline double point(double x, double y, double t) {
  const double r = std::hypot(x, y, t);
  return r == 0 ? 0.0 : 1.0 / (four_pi * r);
}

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
      for (int m = 1; m <= 8; ++m) v += point(x, y, m * d - z) + point(x, y, m * d + z);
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
