// The doubled-mesh FFT convolution against a direct sum over the nodes, its
// filter, its normalisation and its independence of the thread count.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fields/mesh_convolution.hpp"
#include "numerics/static_vector.hpp"
#include "support/seeded_threads.hpp"

namespace {

using GreensFunction::IntegratedCoulomb;

// One charge q on the mesh node (i, j, k). Several deposits may fall on the same node, so users
// add them up with += instead of assigning.
struct Deposit {
  std::size_t i, j, k;
  double q;
};

// A fixed seed gives the same 25 deposits on every call, which lets runs be compared. The charges
// lie in [-1, 2), so both signs occur and partly cancel.
std::vector<Deposit> random_deposits(std::size_t Nx, std::size_t Ny, std::size_t Nz, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<Deposit> d;
  for (int n = 0; n < 25; ++n)
    d.push_back({gen() % Nx, gen() % Ny, gen() % Nz, std::uniform_real_distribution<double>(-1, 2)(gen)});
  return d;
}

TEST(MeshConvolution, EqualsTheDirectSumOverTheBox) {
  const std::size_t Nx = 6, Ny = 5, Nz = 4;
  const double hx = 0.8, hy = 1.1, hz = 0.5;
  MeshConvolution conv(Nx, Ny, Nz);
  GreensFunction::compute_mesh(IntegratedCoulomb(), conv.green_mesh(), hx, hy, hz, 0);
  conv.transform_green();
  const std::vector<Deposit> deposits = random_deposits(Nx, Ny, Nz, 7);
  conv.clear_source();
  for (Deposit const& d : deposits) conv.source_mesh()(d.i, d.j, d.k) += d.q;
  conv.convolve();
  TMesh3d<StaticVector<4>> out(Nx, Ny, Nz);
  // Writes the result into component 2 of each 4-vector only; the loop below checks that component
  // 0 is still zero.
  conv.store(out, 2);
  double largest = 0;
  for (std::size_t i = 0; i < Nx; ++i)
    for (std::size_t j = 0; j < Ny; ++j)
      for (std::size_t k = 0; k < Nz; ++k) {
        // The reference: each deposit times the cell kernel at the signed node offset. A deposit
        // at i = 5 seen from node 0 has x = -5 * 0.8 = -4, so a wrap-around error of the FFT would
        // show here.
        double direct = 0;
        for (Deposit const& d : deposits)
          direct += d.q * IntegratedCoulomb()((double(i) - double(d.i)) * hx, (double(j) - double(d.j)) * hy,
                                              (double(k) - double(d.k)) * hz, hx, hy, hz);
        largest = std::max(largest, std::fabs(direct));
        EXPECT_NEAR(out(i, j, k)[2], direct, 1e-12 * 10) << i << " " << j << " " << k;
        EXPECT_EQ(out(i, j, k)[0], 0.0);
        EXPECT_EQ(conv.result(i, j, k), out(i, j, k)[2]);
      }
  // Guards against a vacuous pass in which both sums are near zero.
  EXPECT_GT(largest, 0.1);
}

TEST(MeshConvolution, FilterMultipliesTheSpectrum) {
  const std::size_t N = 4;
  MeshConvolution conv(N, N, N);
  GreensFunction::compute_mesh(IntegratedCoulomb(), conv.green_mesh(), 1, 1, 1, 0);
  conv.transform_green();
  // The spectrum of a unit value at the origin is 1 everywhere: an identity
  // filter; twice that doubles the result.
  conv.clear_source();
  conv.source_mesh()(0, 0, 0) = 2.0;
  conv.transform_source();
  // Kept as a separate mesh because the source is cleared and transformed again before the filter
  // is used.
  const MeshConvolution::ComplexMesh filter = conv.source_spectrum();
  conv.clear_source();
  conv.source_mesh()(1, 2, 3) = 1.0;
  conv.convolve();
  Mesh3d plain(N, N, N), filtered(N, N, N);
  conv.store(plain, 0);
  conv.clear_source();
  conv.source_mesh()(1, 2, 3) = 1.0;
  conv.convolve(&filter);
  conv.store(filtered, 0);
  for (std::size_t e = 0; e < plain.size(); ++e) EXPECT_NEAR(filtered.data()[e], 2 * plain.data()[e], 1e-15);
  // A unit charge read at its own node gives the kernel at zero offset. This pins the absolute
  // scale: an FFT pair left unnormalised on the doubled 8 x 8 x 8 mesh would be 512 times too
  // large.
  EXPECT_NEAR(plain(1, 2, 3), IntegratedCoulomb()(0, 0, 0, 1, 1, 1), 1e-15);
}

TEST(MeshConvolution, IdenticalOnOneThreeAndEightThreads) {
  auto run = [](std::size_t threads) {
    // Set before the convolution is built, so the Green's mesh, the transforms and the store all
    // run under this count.
    zlv_test::ThreadCount t(threads);
    MeshConvolution conv(16, 12, 10);
    GreensFunction::compute_mesh(IntegratedCoulomb(), conv.green_mesh(), 0.3, 0.2, 0.6, 0);
    conv.transform_green();
    conv.clear_source();
    for (Deposit const& d : random_deposits(16, 12, 10, 3)) conv.source_mesh()(d.i, d.j, d.k) += d.q;
    conv.convolve();
    Mesh3d out(16, 12, 10);
    conv.store(out, 0);
    return out;
  };
  const Mesh3d one = run(1);
  for (std::size_t threads : {3u, 8u}) {
    const Mesh3d other = run(threads);
    // Exact equality, with no tolerance: the thread count may not change even the rounding.
    for (std::size_t e = 0; e < one.size(); ++e) ASSERT_EQ(one.data()[e], other.data()[e]) << threads << " " << e;
  }
}

TEST(MeshConvolution, MovedObjectKeepsItsPlansAndWrongSizesAreRefused) {
  MeshConvolution a(3, 3, 3);
  MeshConvolution b(std::move(a));
  MeshConvolution c(2, 2, 2);
  // The target already holds a 2 x 2 x 2 set-up, so the assignment must replace it; the full
  // convolution below then runs on what was moved twice.
  c = std::move(b);
  EXPECT_EQ(c.Nx(), 3u);
  GreensFunction::compute_mesh(IntegratedCoulomb(), c.green_mesh(), 1, 1, 1, 0);
  c.transform_green();
  c.clear_source();
  c.source_mesh()(0, 0, 0) = 1.0;
  c.convolve();
  EXPECT_NEAR(c.result(0, 0, 0), 0.18940054, 5e-9);
  // Only the first dimension differs from the 3 x 3 x 3 box.
  Mesh3d wrong(2, 3, 3);
  EXPECT_THROW(c.store(wrong, 0), ZLV::EXCEPTION);
  EXPECT_THROW(MeshConvolution(0, 4, 4), ZLV::EXCEPTION);
}

}  // namespace
