// Mesh storage: sizes, layout, the spare element, resize, value semantics,
// swap, other allocators and element types that are plain records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "numerics/fftw_allocator.hpp"
#include "numerics/fftw_complex.hpp"
#include "numerics/mesh1d.hpp"
#include "numerics/mesh2d.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"

namespace {

// Exercises the meshes as containers: how nodes are laid out, where an index outside the mesh
// leads, and what survives a resize, copy, move, swap or conversion. The tests mark chosen nodes
// and, through an outside index, the spare element, apply one operation, and look for the marks
// again by index, in data() or in spare(). The last test carries record types through storage,
// cubic interpolation and deposit, using scalar meshes as reference for one of them. The zero
// check here serves several tests and needs only a value-initialised element and ==.
template <class M>
bool all_zero(M const& m) {
  // Negating == instead of using != makes a NaN count as non-zero and asks only for operator== of
  // the element type.
  for (auto const& v : m)
    if (!(v == typename M::value_type{})) return false;
  return true;
}

TEST(MeshStorage, DefaultMeshesHaveFourZeroNodesPerAxis) {
  const Mesh1d m1;
  const Mesh2d m2;
  const Mesh3d m3;
  EXPECT_EQ(m1.size1(), 4u);
  // The extents are packed as decimal digits, so 44 and 444 check each axis at once.
  EXPECT_EQ(m2.size1() * 10 + m2.size2(), 44u);
  EXPECT_EQ(m3.size1() * 100 + m3.size2() * 10 + m3.size3(), 444u);
  EXPECT_TRUE(all_zero(m1) && all_zero(m2) && all_zero(m3));

  EXPECT_EQ(DefaultMesh1d.size(), 4u);
  EXPECT_EQ(DefaultMesh2d.size1(), 4u);
  EXPECT_EQ(DefaultMesh2d.size2(), 4u);
  EXPECT_EQ(DefaultMesh3d.size(), 64u);
  EXPECT_EQ(DefaultMesh3d.size3(), 4u);
  EXPECT_EQ(DefaultComplexMesh1d.size(), 4u);
  EXPECT_EQ(DefaultComplexMesh2d.size(), 16u);
  EXPECT_EQ(DefaultComplexMesh3d.size(), 64u);
  EXPECT_TRUE(all_zero(DefaultMesh1d) && all_zero(DefaultMesh2d) && all_zero(DefaultMesh3d));
  EXPECT_TRUE(all_zero(DefaultComplexMesh1d) && all_zero(DefaultComplexMesh2d) && all_zero(DefaultComplexMesh3d));
  EXPECT_EQ(DefaultMesh3d.spare(), 0.0);
}

TEST(MeshStorage, RowMajorWithLastIndexFastest) {
  Mesh3d m(2, 3, 5);
  Mesh2d p(3, 4);
  ASSERT_EQ(m.size(), 30u);
  ASSERT_EQ(m.nodes().size(), 30u);
  EXPECT_TRUE(all_zero(m));
  // Each value spells its own index, so 124 can only be node (1, 2, 4).
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t k = 0; k < 5; ++k) m(i, j, k) = 100.0 * i + 10.0 * j + k;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j) p(i, j) = 10.0 * i + j;
  // Element (1 * 3 + 2) * 5 + 4 = 29 is the last of 30; the next line finds node (0, 1, 3) at
  // element 8.
  EXPECT_EQ(m.data()[(1 * 3 + 2) * 5 + 4], 124.0);
  EXPECT_EQ(m.data()[(0 * 3 + 1) * 5 + 3], 13.0);
  EXPECT_EQ(p.data()[2 * 4 + 1], 21.0);
  EXPECT_EQ(m.spare(), 0.0);  // in-range writes never reach it
}

// Out-of-range access goes to one spare element, which keeps what is
// written to it; the nodes are untouched.
TEST(MeshStorage, SpareElementAnswersEveryOutsideIndex) {
  Mesh1d a(3);
  Mesh2d b(3, 2);
  Mesh3d c(2, 3, 4);
  a.fill(1.0);
  b.fill(1.0);
  c.fill(1.0);
  EXPECT_EQ(a(3), 0.0);
  // Each axis is checked by itself. In a 3 x 2 mesh the index (0, 2) would give offset 2, which is
  // the valid node (1, 0) holding 1.0; the answer 0.0 shows that the spare element was read
  // instead.
  EXPECT_EQ(b(0, 2), 0.0);
  EXPECT_EQ(c(2, 0, 0), 0.0);
  a(3) = 5.0;
  b(3, 0) = 5.0;
  c(0, 0, 4) = 5.0;
  EXPECT_EQ(a(17), 5.0);
  EXPECT_EQ(a(-1), 5.0);  // a negative index converts to a huge one
  EXPECT_EQ(b(0, 99), 5.0);
  EXPECT_EQ(b(std::numeric_limits<std::size_t>::max(), 0), 5.0);
  EXPECT_EQ(c(0, 3, 0), 5.0);
  EXPECT_EQ(c(9, 9, 9), 5.0);
  EXPECT_EQ(c.spare(), 5.0);
  // Reading through a const mesh reaches the same spare element.
  const Mesh3d& cc = c;
  EXPECT_EQ(cc(5, 0, 0), 5.0);
  for (double v : a) EXPECT_EQ(v, 1.0);
  for (double v : b) EXPECT_EQ(v, 1.0);
  for (double v : c) EXPECT_EQ(v, 1.0);
}

// Resizing keeps storage order (no reshaping), zeros the new nodes and keeps
// the spare element.
TEST(MeshStorage, ResizeKeepsStorageOrder) {
  Mesh3d m(2, 2, 2);
  // Element n holds n + 1, so a value tells its old storage position after the resize.
  for (std::size_t n = 0; n < 8; ++n) m.data()[n] = n + 1.0;
  m(9, 9, 9) = -3.0;
  m.resize(4, 4, 4);
  ASSERT_EQ(m.size(), 64u);
  EXPECT_EQ(m.size1() + m.size2() + m.size3(), 12u);
  for (std::size_t n = 0; n < 64; ++n) EXPECT_EQ(m.data()[n], n < 8 ? n + 1.0 : 0.0) << n;
  EXPECT_EQ(m(0, 0, 1), 2.0);
  EXPECT_EQ(m(0, 0, 2), 3.0);  // old node (0,1,0), element 2, is now (0,0,2)
  EXPECT_EQ(m(0, 1, 0), 5.0);  // element 4, old node (1,0,0)
  EXPECT_EQ(m.spare(), -3.0);
  // Shrinking keeps the first three elements, 1, 2 and 3, under the new indices.
  m.resize(1, 1, 3);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m(0, 0, 2), 3.0);

  Mesh2d p(1, 2);
  p(0, 1) = 7.0;
  // Element 1 was node (0, 1) of the 1 x 2 mesh and becomes node (1, 0) of the 3 x 1 mesh.
  p.resize(3, 1);
  EXPECT_EQ(p(1, 0), 7.0);
  Mesh1d q(1);
  q(0) = 2.0;
  q.resize(3);
  EXPECT_EQ(q(0) + q(1) + q(2), 2.0);
  q.resize(0);
  EXPECT_EQ(q.size(), 0u);
  // With no nodes left even index 0 is outside and reads the spare element, still zero here.
  EXPECT_EQ(q(0), 0.0);
}

TEST(MeshStorage, NodeCountsThatOverflowAreLengthErrors) {
  // With a 64-bit size_t, 2^33 * 2^33 = 2^66 wraps to 0, so an unchecked product would ask for no
  // storage at all. The overflow has to be found before the count is used.
  const std::size_t big = std::size_t(1) << 33;
  EXPECT_THROW(Mesh3d(big, big, 4), std::length_error);
  EXPECT_THROW(Mesh2d(big, big), std::length_error);
  Mesh3d m(2, 2, 2);
  m(1, 1, 1) = 4.0;
  // The failed resize must leave the mesh as it was: the count is checked before extents or nodes
  // change.
  EXPECT_THROW(m.resize(big, 2, big), std::length_error);
  EXPECT_EQ(m.size1(), 2u);  // unchanged
  EXPECT_EQ(m.size(), 8u);
  EXPECT_EQ(m(1, 1, 1), 4.0);
}

TEST(MeshStorage, CopyMoveAndSwapCarrySizesNodesAndSpare) {
  Mesh3d a(2, 3, 4);
  a(1, 2, 3) = 1.5;
  // Index 7 is outside, so this marks the spare element; the copy, the move and the swaps below
  // have to carry it along.
  a(7, 0, 0) = -2.0;
  const Mesh3d b = a;
  EXPECT_EQ(b.size(), 24u);
  EXPECT_EQ(b(1, 2, 3), 1.5);
  EXPECT_EQ(b(0, 5, 0), -2.0);

  Mesh3d c(std::move(a));
  EXPECT_EQ(c(1, 2, 3), 1.5);
  EXPECT_EQ(c.spare(), -2.0);
  // The moved-from mesh is a valid empty mesh.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.size1() + a.size2() + a.size3(), 0u);
  // In an empty mesh the first index already resolves to the spare element, so access after a move
  // still refers to a real object.
  EXPECT_EQ(&a(0, 0, 0), &a.spare());

  // The shape differs from that of c, so a swap that missed the extents or the spare element would
  // be noticed.
  Mesh3d d(5, 1, 1);
  d(0, 0, 0) = 9.0;
  d.swap(c);
  EXPECT_EQ(c.size1(), 5u);
  EXPECT_EQ(c(0, 0, 0), 9.0);
  EXPECT_EQ(c.spare(), 0.0);
  EXPECT_EQ(d.size3(), 4u);
  EXPECT_EQ(d(1, 2, 3), 1.5);
  EXPECT_EQ(d.spare(), -2.0);
  // The free function undoes the member swap, so both forms must exchange the same state.
  swap(c, d);
  EXPECT_EQ(c(1, 2, 3), 1.5);
  EXPECT_EQ(d(0, 0, 0), 9.0);

  Mesh1d_CINT e(3), f(6);
  e(0) = 1.0;
  e(3) = 2.0;
  swap(e, f);
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f(0), 1.0);
  // Index 5 was a node of f before the swap. With the three nodes taken over from e it is outside
  // and finds the spare value 2.0.
  EXPECT_EQ(f(5), 2.0);
  EXPECT_EQ(e.size(), 6u);

  TMesh2d<double, fftwAllocator<double>> g(2, 2), h(3, 1);
  g(0, 1) = 3.0;
  g(5, 5) = 4.0;
  // The address is taken before the swap, to be found again in the other mesh.
  const double* storage = g.data();
  g.swap(h);
  EXPECT_EQ(h.data(), storage);  // storage is exchanged, not copied
  EXPECT_EQ(h(0, 1), 3.0);
  EXPECT_EQ(h.spare(), 4.0);
  EXPECT_EQ(g.size1(), 3u);
}

TEST(MeshStorage, InterpolatingMeshesAreBuiltFromPlainOnes) {
  Mesh1d plain(5);
  plain(2) = 3.0;
  // Index 5 is one past the last node, so 7.0 goes to the spare element, which the conversion
  // copies too.
  plain(5) = 7.0;
  const Mesh1d_CINT cubic = plain;
  EXPECT_EQ(cubic.size(), 5u);
  EXPECT_EQ(cubic(2), 3.0);
  EXPECT_EQ(cubic.spare(), 7.0);

  ComplexMesh3d cplain(2, 2, 2);
  cplain(1, 1, 1) = fftwComplex<double>(1.0, -1.0);
  // Deliberately larger than the source: assignment takes over the extents, leaving 8 nodes
  // instead of 64.
  TMesh3d_LINT<fftwComplex<double>> clinear(4, 4, 4);
  clinear = cplain;
  EXPECT_EQ(clinear.size(), 8u);
  EXPECT_EQ(clinear(1, 1, 1), fftwComplex<double>(1.0, -1.0));

  // Into FFTW-aligned storage and back.
  Mesh3d phi(3, 2, 2);
  phi(2, 1, 1) = 6.0;
  phi(3, 0, 0) = 8.0;
  // The two meshes have different allocators, so the elements are copied into separate storage;
  // the way back must give the same nodes.
  const TMesh3d_CINT<double, fftwAllocator<double>> aligned(phi);
  EXPECT_EQ(aligned.size(), 12u);
  EXPECT_EQ(aligned(2, 1, 1), 6.0);
  EXPECT_EQ(aligned.spare(), 8.0);
  const Mesh3d back(aligned);
  EXPECT_EQ(back.nodes(), phi.nodes());
}

TEST(MeshStorage, ZeroFillAndFillTouchNodesOnly) {
  TMesh3d<StaticVector<3>> v(2, 2, 3);
  // Marks the spare element, which has to outlast both the fill and the zeroing.
  v(9, 0, 0) = StaticVector<3>(1.0, 2.0, 3.0);
  v.fill(StaticVector<3>(4.0, 5.0, 6.0));
  EXPECT_EQ(v(1, 1, 2), StaticVector<3>(4.0, 5.0, 6.0));
  v.set_zero();
  EXPECT_TRUE(all_zero(v));
  EXPECT_EQ(v.spare(), StaticVector<3>(1.0, 2.0, 3.0));
}

// A record of plain doubles with its own sum and real multiple, as the
// plasma cells are; only T * double is defined.
struct Cell {
  double density, Px, Py, Pz;
};
Cell operator+(Cell const& a, Cell const& b) { return {a.density + b.density, a.Px + b.Px, a.Py + b.Py, a.Pz + b.Pz}; }
// The weight stands on the right. A mesh routine that wrote only weight * value would not compile
// for this record.
Cell operator*(Cell const& a, double s) { return {a.density * s, a.Px * s, a.Py * s, a.Pz * s}; }

static_assert(std::is_trivially_copyable<Cell>::value, "the test record is a plain record");

// Five complex field values per node, combined with real weights.
struct FiveComplex {
  fftwComplex<double> c[5];
};
FiveComplex operator+(FiveComplex a, FiveComplex const& b) {
  for (int n = 0; n < 5; ++n) a.c[n] += b.c[n];
  return a;
}
// The weight stands on the left here, the reverse of Cell, so the interpolation has to accept
// either order.
FiveComplex operator*(double s, FiveComplex a) {
  for (int n = 0; n < 5; ++n) a.c[n] *= s;
  return a;
}

TEST(MeshStorage, RecordsAreStoredInterpolatedAndDepositedPerComponent) {
  TMesh3d<Cell> plasma(5, 4, 6), next;
  // A plain record has no constructor to clear it, so zeros here and in the spare element show
  // that the mesh value-initialises its elements.
  EXPECT_EQ(plasma(0, 0, 0).density, 0.0);
  EXPECT_EQ(next.size(), 64u);
  EXPECT_EQ(plasma(5, 0, 0).Pz, 0.0);

  // Scalar meshes holding two of the components serve as the reference for the record mesh.
  Mesh3d dens(5, 4, 6), pz(5, 4, 6);
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 6; ++k) {
        // The products begin with a double, so the unsigned i is converted before the subtraction
        // and p can be negative, for example -4 at i = 4, k = 0.
        const double d = 1.0 + i * i + 0.5 * j - 0.25 * k * j, p = 0.1 * k * k - i;
        plasma(i, j, k) = Cell{d, 0.0, 2.0 * d, p};
        dens(i, j, k) = d;
        pz(i, j, k) = p;
      }
  // The filled 5 x 4 x 6 mesh moves to next, and plasma is left with the default 64 nodes.
  plasma.swap(next);
  EXPECT_EQ(plasma.size(), 64u);
  next.resize(5, 4, 6);  // same count: nothing moves

  const TMesh3d_CINT<Cell> cubic = next;
  const TMesh3d_CINT<double> dens_cubic = dens, pz_cubic = pz;
  // The first and last nodes, two points inside cells, and one that lies on a node along y only.
  const double positions[][3] = {{0, 0, 0}, {4, 3, 5}, {1.5, 2.25, 3.75}, {0.3, 2.9, 4.6}, {3.5, 1, 0.5}};
  for (auto const& p : positions) {
    const Cell c = cubic(p[0], p[1], p[2]);
    EXPECT_EQ(c.density, dens_cubic(p[0], p[1], p[2]));
    EXPECT_EQ(c.Px, 0.0);
    // Py was stored as twice the density, and doubling does not round, so the ratio survives the
    // weighted sums exactly.
    EXPECT_EQ(c.Py, 2.0 * c.density);
    EXPECT_EQ(c.Pz, pz_cubic(p[0], p[1], p[2]));
    EXPECT_EQ(cubic.deriv_y(p[0], p[1], p[2]).density, dens_cubic.deriv_y(p[0], p[1], p[2]));
  }
  EXPECT_EQ(cubic(4.5, 0, 0).density, 0.0);

  TMesh3d<Cell> cells(3, 3, 3);
  Mesh3d charge(3, 3, 3);
  // The weights are 0.75 and 0.25 along x, 0.5 twice along y and 1 on the last z node, so node (0,
  // 1, 2) receives a density of 2 * 0.75 * 0.5 = 0.75. Pz keeps the ratio -1 / 2.
  cells.deposit(Cell{2.0, 0.0, 0.0, -1.0}, 0.25, 1.5, 2.0);
  charge.deposit(2.0, 0.25, 1.5, 2.0);
  for (std::size_t n = 0; n < 27; ++n) {
    EXPECT_EQ(cells.data()[n].density, charge.data()[n]);
    EXPECT_EQ(cells.data()[n].Pz, -0.5 * charge.data()[n]);
  }

  TMesh3d_CINT<FiveComplex> table(4, 4, 4);
  // Only one imaginary part of one node is set, so the zeros checked below show that components
  // and real and imaginary parts do not mix.
  table(1, 2, 0).c[3] = fftwComplex<double>(0.0, 6.0);
  // Interior node along x and y (weight 4/6 each), first node along z.
  const FiveComplex f = table(1.0, 2.0, 0.0);
  // Along z the first node has weight 1, which leaves 6 * (4/6) * (4/6), about 2.667.
  EXPECT_NEAR(f.c[3].im, 6.0 * 4.0 / 6.0 * 4.0 / 6.0, 1e-15);
  EXPECT_EQ(f.c[3].re, 0.0);
  EXPECT_EQ(f.c[0].im, 0.0);
}

}  // namespace
