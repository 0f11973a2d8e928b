// The binned cloud-in-cell deposit of four-currents against the mesh's own
// deposit in particle order, with image charges in the same column, on the
// mesh's faces, and its independence of the thread count.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fields/four_current_deposit.hpp"
#include "support/seeded_threads.hpp"

namespace {

struct Source {
  double u, v, w, image_w;  // node steps; image_w < 0: no image
  StaticVector<4> value;
};

std::vector<Source> sources(std::size_t n, std::size_t Nx, std::size_t Ny, std::size_t Nz) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Source> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i].u = unit(gen) * double(Nx - 1);
    s[i].v = unit(gen) * double(Ny - 1);
    s[i].w = unit(gen) * double(Nz - 1);
    s[i].image_w = i % 3 == 0 ? double(Nz - 1) - s[i].w : -1;
    s[i].value = StaticVector<4>(unit(gen) - 0.3, unit(gen), -unit(gen), 2 * unit(gen));
  }
  // On the last nodes and the first ones, where the cell and the weights clamp.
  s[1].u = double(Nx - 1);
  s[2].v = double(Ny - 1);
  s[3].w = double(Nz - 1);
  s[4].u = s[4].v = s[4].w = 0;
  s[5].u = double(Nx - 1), s[5].v = double(Ny - 1), s[5].w = double(Nz - 1);
  return s;
}

TMesh3d<StaticVector<4>> binned(std::vector<Source> const& s, std::size_t Nx, std::size_t Ny, std::size_t Nz,
                                std::size_t threads) {
  zlv_test::ThreadCount t(threads);
  FourCurrentDeposit d;
  // Every seventh source is left out (outside the mesh).
  d.bin(s.size(), Nx, Ny, Nz, [&](std::size_t i, double& u, double& v) {
    u = s[i].u;
    v = s[i].v;
    return i % 7 != 6;
  });
  EXPECT_EQ(d.order().size(), s.size() - s.size() / 7);
  TMesh3d<StaticVector<4>> mesh(Nx, Ny, Nz);
  mesh(0, 0, 0) = StaticVector<4>(99.0);  // the deposit starts from zero
  d.deposit(mesh, [&](std::size_t e, auto&& add) {
    const std::size_t i = d.order()[e];
    add(s[i].u, s[i].v, s[i].w, s[i].value);
    if (s[i].image_w >= 0) add(s[i].u, s[i].v, s[i].image_w, -1.0 * s[i].value);
  });
  // The sort is stable: within a column the sources keep their order.
  for (std::size_t e = 1; e < d.order().size(); ++e) {
    const std::size_t a = d.order()[e - 1], b = d.order()[e];
    auto column = [&](std::size_t i) {
      const auto cell = [](double x, std::size_t n) { return std::min(std::size_t(x), n - 2); };
      return cell(s[i].u, Nx) * Ny + cell(s[i].v, Ny);
    };
    EXPECT_TRUE(column(a) < column(b) || (column(a) == column(b) && a < b)) << e;
  }
  return mesh;
}

TEST(FourCurrentDeposit, EqualsTheMeshDepositAndAnyThreadCount) {
  const std::size_t Nx = 9, Ny = 7, Nz = 12;
  const std::vector<Source> s = sources(3000, Nx, Ny, Nz);
  TMesh3d<StaticVector<4>> direct(Nx, Ny, Nz);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i % 7 == 6) continue;
    direct.deposit(s[i].value, s[i].u, s[i].v, s[i].w);
    if (s[i].image_w >= 0) direct.deposit(-1.0 * s[i].value, s[i].u, s[i].v, s[i].image_w);
  }
  const TMesh3d<StaticVector<4>> one = binned(s, Nx, Ny, Nz, 1);
  for (std::size_t threads : {3u, 8u}) {
    const TMesh3d<StaticVector<4>> other = binned(s, Nx, Ny, Nz, threads);
    ASSERT_EQ(std::memcmp(one.data(), other.data(), one.size() * sizeof(StaticVector<4>)), 0) << threads;
  }
  for (std::size_t e = 0; e < one.size(); ++e)
    for (std::size_t q = 0; q < 4; ++q)
      EXPECT_NEAR(one.data()[e][q], direct.data()[e][q], 1e-12 * 3000) << e << " " << q;
}

}  // namespace
