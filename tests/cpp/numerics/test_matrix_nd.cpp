/*
 * Checks the ownership and shape rules of MatrixNd, a matrix of doubles held in a gsl_matrix. Most
 * tests build an operand with counting(), whose values encode their own position, run one
 * operation, and confirm shape and contents with expect_counting(). Comparing gsl_matrix pointers
 * taken before and after an operation shows whether storage was kept, handed over or dropped.
 * GSL's error handler is switched off during static initialization, before any test body runs, so
 * a failed GSL call returns to its caller instead of aborting the test program.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>

#include "numerics/matrix_nd.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

namespace {

// As in the core: GSL reports through status codes, never by aborting.
const bool gsl_handler_off = (gsl_set_error_handler_off(), true);

// Each element is first + 10 * row + column, so m[2][1] is 21 when first is 0. Values are distinct
// up to ten columns, which makes a swapped or shifted element visible.
MatrixNd counting(std::size_t rows, std::size_t columns, double first = 0) {
  MatrixNd m(rows, columns);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < columns; ++j) m[i][j] = first + 10.0 * i + j;
  return m;
}

// The shape is asserted first so that the loops never index outside m. A failed ASSERT leaves only
// this helper; the calling test carries on.
void expect_counting(MatrixNd const& m, std::size_t rows, std::size_t columns, double first = 0) {
  ASSERT_EQ(m.rows(), rows);
  ASSERT_EQ(m.columns(), columns);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < columns; ++j) EXPECT_EQ(m[i][j], first + 10.0 * i + j) << i << "," << j;
}

TEST(MatrixNd, ZeroDimensionIsTheEmptyMatrix) {
  for (auto shape : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 0}, {0, 0}}) {
    MatrixNd m(shape.first, shape.second, 1.0);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.rows(), 0u);
    EXPECT_EQ(m.columns(), 0u);
    EXPECT_EQ(m.get_gsl_matrix(), nullptr);
  }
  EXPECT_TRUE(MatrixNd().empty());
}

TEST(MatrixNd, ConstructionFilledAndFromRows) {
  MatrixNd a(3, 2, 7.5);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(a(i, j), 7.5);
  MatrixNd b{{1, 2, 3}, {4, 5, 6}};
  ASSERT_EQ(b.rows(), 2u);
  ASSERT_EQ(b.columns(), 3u);
  EXPECT_EQ(b[1][0], 4);
  EXPECT_EQ(gsl_matrix_get(b.get_gsl_matrix(), 1, 2), 6);
  // Rows are contiguous: data() walks the elements row after row.
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(b.data()[k], k + 1.0);
  // The rows have lengths 2 and 1, so no rectangular shape fits. The extra parentheses keep the
  // macro from splitting its argument at the commas inside the braces.
  EXPECT_THROW((MatrixNd{{1, 2}, {3}}), ZLV::EXCEPTION);
}

// Copy assignment: same shape reuses the storage, otherwise the destination
// takes the source's shape (or becomes empty, its storage freed).
TEST(MatrixNd, CopyAssignmentStorage) {
  struct Case {
    std::size_t dst_rows, dst_cols, src_rows, src_cols;
    bool keeps_storage;
  };
  const Case cases[] = {
      {0, 0, 3, 2, false},  // empty <- 3 x 2: allocates a copy
      {3, 2, 0, 0, false},  // 3 x 2 <- empty: becomes empty
      {3, 2, 3, 2, true},   // same shape: elements copied in place
      {2, 3, 3, 2, false},  // same count, other shape
      {0, 0, 0, 0, true},   // empty <- empty
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dst_rows << "x" << c.dst_cols << " <- " << c.src_rows << "x" << c.src_cols);
    // The offset of 1000 keeps old destination values apart from the source's, so an element that
    // was not copied fails the check.
    MatrixNd dst = counting(c.dst_rows, c.dst_cols, 1000);
    const MatrixNd src = counting(c.src_rows, c.src_cols);
    gsl_matrix const* before = dst.get_gsl_matrix();
    dst = src;
    expect_counting(dst, c.src_rows, c.src_cols);
    // Only the kept case compares pointers: after a reallocation the allocator may hand back the
    // same address, so inequality would prove nothing.
    if (c.keeps_storage) {
      EXPECT_EQ(dst.get_gsl_matrix(), before);
    }
    if (src.empty()) {
      EXPECT_EQ(dst.get_gsl_matrix(), nullptr);
    } else {
      EXPECT_NE(dst.data(), src.data());
    }
  }
  MatrixNd self = counting(2, 2);
  gsl_matrix const* storage = self.get_gsl_matrix();
  MatrixNd& alias = self;
  self = alias;
  EXPECT_EQ(self.get_gsl_matrix(), storage);
  expect_counting(self, 2, 2);
}

TEST(MatrixNd, CopyAndMoveConstruction) {
  const MatrixNd empty;
  EXPECT_TRUE(MatrixNd(empty).empty());
  MatrixNd a = counting(3, 4);
  MatrixNd b(a);
  b[0][0] = -1;  // a deep copy
  EXPECT_EQ(a[0][0], 0);
  expect_counting(MatrixNd(a), 3, 4);

  // Read before the move, because afterwards a is empty and its pointer is gone.
  gsl_matrix* storage = a.get_gsl_matrix();
  MatrixNd c(std::move(a));
  EXPECT_EQ(c.get_gsl_matrix(), storage);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined as empty
  // Starts with its own 2 x 2 storage, so the assignment must replace it; c has to end empty
  // rather than receive that block in a swap.
  MatrixNd d(2, 2);
  d = std::move(c);
  EXPECT_EQ(d.get_gsl_matrix(), storage);
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(MatrixNd, CopyOfAStridedGslMatrix) {
  MatrixNd big = counting(4, 5);
  // The view starts at big[1][2] and holds 12, 13 / 22, 23 / 32, 33. Copying six consecutive
  // doubles would give 12, 13, 14, 20, 21, 22 instead, so the copy has to honour the stride.
  gsl_matrix_view sub = gsl_matrix_submatrix(big.get_gsl_matrix(), 1, 2, 3, 2);  // row stride 5
  MatrixNd m(sub.matrix);
  ASSERT_EQ(m.rows(), 3u);
  ASSERT_EQ(m.columns(), 2u);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(m[i][j], big[i + 1][j + 2]);
}

TEST(MatrixNd, ResizeKeepsStorageOnlyForTheSameShape) {
  MatrixNd m = counting(3, 2);
  gsl_matrix const* storage = m.get_gsl_matrix();
  m.resize(3, 2);
  EXPECT_EQ(m.get_gsl_matrix(), storage);
  expect_counting(m, 3, 2);
  m.resize(4, 3);
  EXPECT_EQ(m.rows(), 4u);
  EXPECT_EQ(m.columns(), 3u);
  m.resize(0, 3);
  EXPECT_TRUE(m.empty());
}

TEST(MatrixNd, AdditionAndScaling) {
  MatrixNd a = counting(2, 3);
  a += counting(2, 3, 1);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(a[i][j], 2 * (10.0 * i + j) + 1);
  a -= counting(2, 3, 1);
  expect_counting(a, 2, 3);

  // An empty operand changes nothing, on either side.
  a += MatrixNd();
  expect_counting(a, 2, 3);
  MatrixNd e;
  // An empty destination stays empty; it does not take the shape of a.
  e += a;
  EXPECT_TRUE(e.empty());

  // Different shapes are refused and leave the destination as it was.
  EXPECT_THROW(a += counting(3, 2), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "cannot add a 3 x 2 matrix to a 2 x 3 matrix");
  expect_counting(a, 2, 3);

  // Computed before a is halved: a[1][2] is 12, so b holds 24 there and a then becomes 6.
  const MatrixNd b = 2.0 * a;
  a *= 0.5;
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(a[i][j], 0.5 * (10.0 * i + j));
      EXPECT_EQ(b[i][j], 2 * (10.0 * i + j));
    }
  EXPECT_TRUE((MatrixNd() * 3.0).empty());
}

TEST(MatrixNd, IndexErrors) {
  MatrixNd m(3, 2, 0.0);
  const MatrixNd& cm = m;
  EXPECT_THROW(m[3], ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "first index out of range");
  EXPECT_THROW(cm(0, 2), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "second index out of range");
  EXPECT_THROW(MatrixNd()[0], ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "first index out of range");
  EXPECT_NO_THROW(cm[2]);
}

TEST(MatrixNd, ImpossibleSizesThrowBadAlloc) {
  // This is 2^31, so huge * huge is 2^62 elements, or 2^65 bytes at 8 bytes each, beyond a 64-bit
  // size_t.
  const std::size_t huge = std::size_t(1) << 31;
  EXPECT_THROW(MatrixNd(huge, huge), std::bad_alloc);        // element count overflows
  EXPECT_THROW(MatrixNd(huge, huge / 4), std::bad_alloc);    // more bytes than an address space
  MatrixNd m = counting(2, 2);
  // A resize that throws must leave shape and elements intact, so the old storage cannot be given
  // up before the new one is secured.
  EXPECT_THROW(m.resize(huge, huge), std::bad_alloc);
  expect_counting(m, 2, 2);
}

}  // namespace
