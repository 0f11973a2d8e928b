/*
 * Manages the lifetime, copying and element-wise arithmetic of a matrix held through one owned GSL
 * pointer, where null stands for the empty matrix. New storage comes from allocate, which yields
 * null for a zero dimension, so the methods test the pointer before handing it to GSL. Shape and
 * index errors end in ZLV::fail.
 */
#include "numerics/matrix_nd.hpp"

#include <cstdint>
#include <new>

#include <string>

#include "runtime/failure.hpp"

namespace {

// A zero dimension gives null (the empty matrix).  GSL's allocator returns
// null on failure with its error handler switched off; sizes whose byte count
// cannot be represented are refused before reaching it.
gsl_matrix* allocate(std::size_t rows, std::size_t columns) {
  if (rows == 0 || columns == 0) return nullptr;
  // Dividing the limit avoids an overflowing product, and columns is nonzero here. With 64-bit
  // sizes and 2^40 columns the limit is 2^20 - 1 rows.
  if (rows > PTRDIFF_MAX / sizeof(double) / columns) throw std::bad_alloc();
  gsl_matrix* m = gsl_matrix_alloc(rows, columns);
  if (m == nullptr) throw std::bad_alloc();
  return m;
}

std::string shape(MatrixNd const& m) { return std::to_string(m.rows()) + " x " + std::to_string(m.columns()); }

[[noreturn]] void shape_error(char const* operation, MatrixNd const& a, MatrixNd const& b) {
  // The first letter of operation picks the preposition, and b is named first: "cannot add a 2 x 3
  // matrix to a 3 x 2 matrix".
  ZLV::fail(std::string("cannot ") + operation + " a " + shape(b) + " matrix " + (operation[0] == 'a' ? "to" : "from") +
            " a " + shape(a) + " matrix");
}

}  // namespace

MatrixNd::MatrixNd(std::size_t rows, std::size_t columns) : mat_(allocate(rows, columns)) {}

MatrixNd::MatrixNd(std::size_t rows, std::size_t columns, double value) : mat_(allocate(rows, columns)) {
  set_all(value);
}

MatrixNd::MatrixNd(std::initializer_list<std::initializer_list<double>> rows) {
  const std::size_t columns = rows.size() > 0 ? rows.begin()->size() : 0;
  // Checked before allocating, because the destructor does not run when a constructor throws and
  // the storage would leak.
  for (auto const& row : rows)
    if (row.size() != columns) ZLV::fail("rows of a matrix must have equal lengths");
  mat_ = allocate(rows.size(), columns);
  if (mat_ == nullptr) return;
  // A freshly allocated GSL matrix has no padding between rows, so one running pointer fills it.
  double* p = mat_->data;
  for (auto const& row : rows)
    for (double x : row) *p++ = x;
}

MatrixNd::MatrixNd(gsl_matrix const& m) : mat_(allocate(m.size1, m.size2)) {
  if (mat_ != nullptr) gsl_matrix_memcpy(mat_, &m);
}

MatrixNd::MatrixNd(MatrixNd const& m) : mat_(allocate(m.rows(), m.columns())) {
  if (mat_ != nullptr) gsl_matrix_memcpy(mat_, m.mat_);
}

MatrixNd& MatrixNd::operator=(MatrixNd const& m) {
  if (this == &m) return *this;
  if (rows() == m.rows() && columns() == m.columns()) {
    if (mat_ != nullptr) gsl_matrix_memcpy(mat_, m.mat_);
    return *this;
  }
  // The new storage is made before the old one is freed, so a failed
  // allocation leaves this matrix as it was.
  MatrixNd copy(m);
  // The old storage moves into copy, whose destructor frees it.
  swap(copy);
  return *this;
}

MatrixNd& MatrixNd::operator=(MatrixNd&& m) noexcept {
  // Without this test a self-move would free the storage and then keep nothing.
  if (this != &m) {
    if (mat_ != nullptr) gsl_matrix_free(mat_);
    mat_ = m.mat_;
    m.mat_ = nullptr;
  }
  return *this;
}

MatrixNd::~MatrixNd() {
  if (mat_ != nullptr) gsl_matrix_free(mat_);
}

void MatrixNd::set_all(double value) {
  if (mat_ != nullptr) gsl_matrix_set_all(mat_, value);
}

void MatrixNd::resize(std::size_t rows_, std::size_t columns_) {
  // Any zero dimension becomes 0 x 0, the shape an empty matrix reports, so resize(0, 5) on one
  // returns early.
  if (rows_ == 0 || columns_ == 0) rows_ = columns_ = 0;
  if (rows_ == rows() && columns_ == columns()) return;
  // Allocated before the old storage is freed, so a throw leaves the matrix intact.
  gsl_matrix* fresh = allocate(rows_, columns_);
  if (mat_ != nullptr) gsl_matrix_free(mat_);
  mat_ = fresh;
}

MatrixNd& MatrixNd::operator+=(MatrixNd const& m) {
  if (mat_ == nullptr || m.mat_ == nullptr) return *this;
  // Checked here so that a mismatch is reported through ZLV::fail and not through GSL's own error
  // handler.
  if (rows() != m.rows() || columns() != m.columns()) shape_error("add", *this, m);
  gsl_matrix_add(mat_, m.mat_);
  return *this;
}

MatrixNd& MatrixNd::operator-=(MatrixNd const& m) {
  if (mat_ == nullptr || m.mat_ == nullptr) return *this;
  if (rows() != m.rows() || columns() != m.columns()) shape_error("subtract", *this, m);
  gsl_matrix_sub(mat_, m.mat_);
  return *this;
}

MatrixNd& MatrixNd::operator*=(double factor) {
  if (mat_ != nullptr) gsl_matrix_scale(mat_, factor);
  return *this;
}

// GSL's wording of its index errors.
void MatrixNd::index_error(int which) {
  // 0 means the row and any other value the column.
  ZLV::fail(which == 0 ? "first index out of range" : "second index out of range");
}
