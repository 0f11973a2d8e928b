#include "fields/line_integral.hpp"

#include <array>
#include <cmath>

#include "beam/kahan_sum.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/parallel_for.hpp"

namespace line_integral {

std::size_t sample_count(std::size_t i, std::size_t j, std::size_t k) {
  const std::size_t s = i * i + j * j + k * k;
  // Integer ceiling of the square root: the double estimate, then corrected
  // so that (n - 1)^2 < s <= n^2 holds exactly.
  std::size_t n = static_cast<std::size_t>(std::sqrt(static_cast<double>(s)));
  while (n * n < s) ++n;
  while (n > 0 && (n - 1) * (n - 1) >= s) --n;
  return n < 4 ? 3 : n;
}

namespace {

// Copies of the three components, read by trilinear interpolation at one
// set of fractional indices.  When the three share the grid of Vx the axis
// weights are formed once for all three (the same sums as TMesh3d_LINT).
class Components {
 public:
  Components(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz)
      : x(Vx), y(Vy), z(Vz),
        shared_grid(same_sizes(Vx, Vy) && same_sizes(Vx, Vz)) {}

  std::size_t size1() const { return x.size1(); }
  std::size_t size2() const { return x.size2(); }
  std::size_t size3() const { return x.size3(); }

  // Fractional indices inside the Vx grid.
  StaticVector<3> at(double u, double v, double w) const {
    if (!shared_grid) return {x(u, v, w), y(u, v, w), z(u, v, w)};
    const mesh_detail::AxisWeights ax = mesh_detail::linear(u, x.size1());
    const mesh_detail::AxisWeights ay = mesh_detail::linear(v, x.size2());
    const mesh_detail::AxisWeights az = mesh_detail::linear(w, x.size3());
    const std::size_t N3 = x.size3(), N23 = x.size2() * N3;
    const std::size_t first = (ax.first * x.size2() + ay.first) * N3 + az.first;
    return {mesh_detail::sum3(x.data() + first, az, 1, ay, N3, ax, N23),
            mesh_detail::sum3(y.data() + first, az, 1, ay, N3, ax, N23),
            mesh_detail::sum3(z.data() + first, az, 1, ay, N3, ax, N23)};
  }

 private:
  static bool same_sizes(Mesh3d const& a, Mesh3d const& b) {
    return a.size1() == b.size1() && a.size2() == b.size2() && a.size3() == b.size3();
  }

  TMesh3d_LINT<double> x, y, z;
  bool shared_grid;
};

// The trapezoid rule over the samples t_l = l/(N - 1) of integrand(V, r, t),
// an array of M doubles, times scale at every node of M output meshes.  The
// interior terms 2 I(t_l) are summed first (l = 1 .. N - 2), the end terms
// after them, all in one compensated sum per component.
template <std::size_t M, class Integrand>
void integrate(Components const& V, double hx, double hy, double hz, Integrand const& integrand,
               bool integrand_vanishes_at_start, double scale, std::array<Mesh3d*, M> const& out) {
  const std::size_t N1 = V.size1(), N2 = V.size2(), N3 = V.size3();
  for (Mesh3d* m : out) m->resize(N1, N2, N3);
  ZLV::parallel_for(N1, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < N2; ++j)
        for (std::size_t k = 0; k < N3; ++k) {
          const double di = static_cast<double>(i), dj = static_cast<double>(j), dk = static_cast<double>(k);
          const StaticVector<3> r(di * hx, dj * hy, dk * hz);
          const std::size_t N = sample_count(i, j, k);
          const double intervals = static_cast<double>(N - 1);
          KahanSum sum[M];
          for (std::size_t l = 1; l + 1 < N; ++l) {
            const double t = static_cast<double>(l) / intervals;
            const std::array<double, M> I = integrand(V.at(t * di, t * dj, t * dk), r, t);
            for (std::size_t c = 0; c < M; ++c) sum[c].add(2.0 * I[c]);
          }
          std::array<double, M> first{};
          if (!integrand_vanishes_at_start) first = integrand(V.at(0.0, 0.0, 0.0), r, 0.0);
          const std::array<double, M> last = integrand(V.at(di, dj, dk), r, 1.0);
          for (std::size_t c = 0; c < M; ++c) {
            sum[c].add(first[c]);
            sum[c].add(last[c]);
            (*out[c])(i, j, k) = scale * (sum[c].sum / (2.0 * intervals));
          }
        }
  });
}

}  // namespace

void scalar_potential(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double hx, double hy, double hz,
                      double sign, Mesh3d& phi) {
  const Components V(Vx, Vy, Vz);
  // V(t r) . r
  const auto integrand = [](StaticVector<3> const& v, StaticVector<3> const& r, double) {
    return std::array<double, 1>{v[0] * r[0] + v[1] * r[1] + v[2] * r[2]};
  };
  integrate<1>(V, hx, hy, hz, integrand, false, sign, {&phi});
}

void vector_potential(Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz, double hx, double hy, double hz,
                      Mesh3d& Ax, Mesh3d& Ay, Mesh3d& Az) {
  const Components V(Vx, Vy, Vz);
  // V(t r) x (t r); zero at t = 0.
  const auto integrand = [](StaticVector<3> const& v, StaticVector<3> const& r, double t) {
    const double px = t * r[0], py = t * r[1], pz = t * r[2];
    return std::array<double, 3>{v[1] * pz - v[2] * py, v[2] * px - v[0] * pz, v[0] * py - v[1] * px};
  };
  integrate<3>(V, hx, hy, hz, integrand, true, 1.0, {&Ax, &Ay, &Az});
}

}  // namespace line_integral
