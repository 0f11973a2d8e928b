// Calls per second of 3-D mesh interpolation at random inside positions:
// field maps call it for every particle at every integration step.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

namespace {

// The three vectors must have equal length: run takes the count from x alone and reads y and z at
// the same indices.
struct Positions {
  std::vector<double> x, y, z;
};

template <class Call>
void run(const char* name, Positions const& p, Call&& call) {
  const std::size_t n = p.x.size();
  // Summing each result and printing the sum keeps the compiler from dropping the calls; the
  // warm-up's n / 10 calls are in the checksum but not in the time.
  double sink = 0.0;
  for (std::size_t s = 0; s < n / 10; ++s) sink += call(p.x[s], p.y[s], p.z[s]);  // warm up
  const int repeats = 5;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r)
    for (std::size_t s = 0; s < n; ++s) sink += call(p.x[s], p.y[s], p.z[s]);
  const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // With 10^6 positions and 5 repeats, 5 * 10^6 calls in 0.1 s print as 50 M calls/s.
  std::printf("%-36s %7.1f M calls/s   (checksum %.6g)\n", name, repeats * n / sec * 1e-6, sink);
}

}  // namespace

int main() {
  const std::size_t N = 64;
  TMesh3d_LINT<double> lin(N, N, N);
  TMesh3d_CINT<double> cub(N, N, N);
  TMesh3d_CINT<StaticVector<4>> cells(N, N, N);
  std::mt19937 gen(1);
  // Positions are in node units, from 0 up to but excluding 63, the last node index, so no call
  // falls outside the mesh.
  std::uniform_real_distribution<double> value(-1.0, 1.0), pos(0.0, N - 1.0);
  for (std::size_t s = 0; s < lin.size(); ++s) {
    // Both scalar meshes get the same draw at each node, so their rows differ by interpolation
    // scheme, not data.
    lin.data()[s] = cub.data()[s] = value(gen);
    cells.data()[s] = StaticVector<4>(value(gen), value(gen), value(gen), value(gen));
  }
  Positions p;
  for (int s = 0; s < 1000000; ++s) {
    p.x.push_back(pos(gen));
    p.y.push_back(pos(gen));
    p.z.push_back(pos(gen));
  }
  std::printf("64 x 64 x 64 mesh, 1e6 random positions, one thread\n");
  run("trilinear value (double)", p, [&](double x, double y, double z) { return lin(x, y, z); });
  run("tricubic value (double)", p, [&](double x, double y, double z) { return cub(x, y, z); });
  run("tricubic deriv_x (double)", p, [&](double x, double y, double z) { return cub.deriv_x(x, y, z); });
  run("tricubic deriv_x (StaticVector<4>)", p, [&](double x, double y, double z) { return cells.deriv_x(x, y, z)[0]; });
  return 0;
}
