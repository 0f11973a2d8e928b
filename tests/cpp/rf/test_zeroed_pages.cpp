// The allocator of the pillbox grids: nodes made without a value are zero
// wherever the vector puts them -- fresh storage, storage grown in place after
// a shrink, a clear or a reallocation -- and copies, moves and values given
// are kept.

#include <gtest/gtest.h>

#include <vector>

#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"
#include "rf/zeroed_pages.hpp"

namespace {

using Node = StaticVector<5>;
using Nodes = std::vector<Node, ZeroedPages<Node>>;

bool all_zero(Nodes const& v, std::size_t from = 0) {
  for (std::size_t i = from; i < v.size(); ++i)
    for (double x : v[i])
      if (x != 0.0) return false;
  return true;
}

void fill(Nodes& v, double value) {
  for (Node& n : v) n = Node(value, value + 1, value + 2, value + 3, value + 4);
}

}  // namespace

TEST(ZeroedPages, NodesMadeWithoutAValueAreZeroWhereverTheyLie) {
  Nodes v(1000);
  EXPECT_TRUE(all_zero(v));
  fill(v, 7.0);
  // Shrunk, then grown again within the capacity: the nodes dropped were
  // values, the nodes that come back are zero.
  v.resize(10);
  v.resize(1000);
  EXPECT_EQ(v[9][4], 11.0);
  EXPECT_TRUE(all_zero(v, 10));
  fill(v, 3.0);
  v.clear();
  v.resize(500);
  EXPECT_TRUE(all_zero(v));
  // Grown beyond the capacity: the values move, the new nodes are zero.
  fill(v, 5.0);
  v.resize(100000);
  EXPECT_EQ(v[499][0], 5.0);
  EXPECT_TRUE(all_zero(v, 500));
  // A value given to the nodes made is kept.
  v.resize(200000, Node(1.0, 2.0, 3.0, 4.0, 5.0));
  EXPECT_EQ(v[150000][2], 3.0);
}

TEST(ZeroedPages, CopiesAndMovesKeepTheNodes) {
  Nodes v(300);
  fill(v, 2.0);
  Nodes copy(v), moved;
  moved = std::move(copy);
  ASSERT_EQ(moved.size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(moved[i][3], 5.0);
  Nodes empty(0);
  EXPECT_TRUE(empty.empty());
}

TEST(ZeroedPages, AMeshInItStartsAtZeroAndInterpolatesItsNodes) {
  TMesh3d_CINT<Node, ZeroedPages<Node>> mesh;
  mesh.resize(6, 5, 4);
  for (Node const& n : mesh)
    for (double x : n) EXPECT_EQ(x, 0.0);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 5; ++j)
      for (std::size_t k = 0; k < 4; ++k) mesh(i, j, k) = Node(double(i + j + k));
  // Data linear in the indices is reproduced.
  EXPECT_NEAR(mesh(2.5, 1.25, 1.5)[0], 5.25, 1e-12);
}
