/*
 * Checks the sizes, element access and storage ownership of VectorNd, using data addresses to tell
 * a reused buffer from a new one.
 */
#include <gtest/gtest.h>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_vector.h>

#include "numerics/vector_nd.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

namespace {

// The comma expression runs the call during static initialization, before the tests; GSL's default
// handler would abort the whole process on an error.
const bool gsl_handler_off = (gsl_set_error_handler_off(), true);

TEST(VectorNd, EmptyAndSized) {
  EXPECT_TRUE(VectorNd().empty());
  EXPECT_TRUE(VectorNd(0).empty());
  EXPECT_EQ(VectorNd(0).get_gsl_vector(), nullptr);
  VectorNd v(4, 2.5);
  ASSERT_EQ(v.size(), 4u);
  for (double x : v) EXPECT_EQ(x, 2.5);
  VectorNd w{1, 2, 3};
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(gsl_vector_get(w.get_gsl_vector(), 2), 3);
  EXPECT_THROW(w[3], ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::last_error_line(), "index out of range");
}

TEST(VectorNd, CopyMoveAndResize) {
  VectorNd a{1, 2, 3};
  VectorNd b(3, 0.0);
  double const* storage = b.data();
  b = a;  // same size: copied in place
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b[2], 3);
  // Writing through b shows that the assignment copied the elements: a[0] stays 1.
  b[0] = 9;
  EXPECT_EQ(a[0], 1);

  VectorNd c;
  c = a;  // empty <- 3
  EXPECT_EQ(c.size(), 3u);
  c = VectorNd();  // 3 <- empty
  EXPECT_TRUE(c.empty());

  // Taken before the move, since a is empty afterwards.
  double* moved = a.data();
  VectorNd d(std::move(a));
  EXPECT_EQ(d.data(), moved);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)

  d.resize(3);
  EXPECT_EQ(d.data(), moved);
  EXPECT_EQ(d[1], 2);
  d.resize(5);
  EXPECT_EQ(d.size(), 5u);
  d.resize(0);
  EXPECT_TRUE(d.empty());
}

TEST(VectorNd, CopyOfAStridedGslVector) {
  VectorNd v{0, 1, 2, 3, 4, 5};
  // Offset 1, stride 2, count 3 selects 1, 3, 5; a copy ignoring the stride would end in 3.
  gsl_vector_view odd = gsl_vector_subvector_with_stride(v.get_gsl_vector(), 1, 2, 3);
  VectorNd w(odd.vector);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[2], 5);
}

TEST(VectorNd, DefaultVectorHasOneElement) {
  EXPECT_EQ(DefaultVectorNd.size(), 1u);
  EXPECT_NE(DefaultVectorNd.get_gsl_vector(), nullptr);
}

}  // namespace
