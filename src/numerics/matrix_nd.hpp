#ifndef ZELVO_NUMERICS_MATRIX_ND_HPP
#define ZELVO_NUMERICS_MATRIX_ND_HPP

// Owning dense matrix of doubles over one gsl_matrix, passed around by value:
// phase spaces (one row per particle), force matrices (one row of three
// components, MeV/m, per particle), statistics and transport tables.
//
// Rows are contiguous (row stride == columns).  A matrix with no storage is
// the empty matrix, 0 x 0; a MatrixNd never holds a GSL matrix with a zero
// dimension, so MatrixNd(0, 5) is empty too.  Copy assignment reuses the
// storage when the shapes are equal, so buffers refilled at every step
// allocate only when the particle count changes.
//
// Hot loops index the row pointer of operator[] (one range check per row).
// A bad row index prints "first index out of range" (a bad column index of
// operator() "second index out of range") on ZLV::error() and throws
// ZLV::INPUT_ERROR.  A failed allocation throws std::bad_alloc.
//
// Threads may write disjoint rows of one matrix at once; nothing resizes,
// assigns or frees a matrix that other threads are using.

#include <cstddef>
#include <initializer_list>
#include <utility>

#include <gsl/gsl_matrix.h>

class MatrixNd {
 public:
  MatrixNd() = default;
  MatrixNd(std::size_t rows, std::size_t columns);  // uninitialised elements
  MatrixNd(std::size_t rows, std::size_t columns, double value);
  // MatrixNd{{1, 2}, {3, 4}}: rows of equal length (otherwise INPUT_ERROR).
  MatrixNd(std::initializer_list<std::initializer_list<double>> rows);
  explicit MatrixNd(gsl_matrix const& m);  // copy of m (any row stride)
  MatrixNd(MatrixNd const& m);
  MatrixNd(MatrixNd&& m) noexcept : mat_(m.mat_) { m.mat_ = nullptr; }
  MatrixNd& operator=(MatrixNd const& m);
  MatrixNd& operator=(MatrixNd&& m) noexcept;
  ~MatrixNd();

  std::size_t rows() const { return mat_ != nullptr ? mat_->size1 : 0; }
  std::size_t columns() const { return mat_ != nullptr ? mat_->size2 : 0; }
  bool empty() const { return mat_ == nullptr; }

  // Pointer to the first element of row i; index it by column.
  double* operator[](std::size_t i) {
    if (i >= rows()) index_error(0);
    return mat_->data + i * mat_->tda;
  }
  double const* operator[](std::size_t i) const {
    if (i >= rows()) index_error(0);
    return mat_->data + i * mat_->tda;
  }
  double& operator()(std::size_t i, std::size_t j) {
    if (i >= rows()) index_error(0);
    if (j >= mat_->size2) index_error(1);
    return mat_->data[i * mat_->tda + j];
  }
  double operator()(std::size_t i, std::size_t j) const {
    if (i >= rows()) index_error(0);
    if (j >= mat_->size2) index_error(1);
    return mat_->data[i * mat_->tda + j];
  }
  // rows() * columns() contiguous elements, row after row; null when empty.
  double* data() { return mat_ != nullptr ? mat_->data : nullptr; }
  double const* data() const { return mat_ != nullptr ? mat_->data : nullptr; }

  // For GSL routines (column views, eigen-solvers, SVD); null when empty.
  gsl_matrix* get_gsl_matrix() { return mat_; }
  gsl_matrix const* get_gsl_matrix() const { return mat_; }

  void set_all(double value);
  // Keeps storage and contents when the shape is already rows x columns,
  // otherwise allocates the new shape uninitialised (a zero dimension: empty).
  void resize(std::size_t rows, std::size_t columns);

  // Element-wise sum and difference when both matrices are non-empty; with an
  // empty operand nothing changes.  Two non-empty matrices of different shapes
  // print the reason and throw ZLV::INPUT_ERROR, the destination unchanged.
  MatrixNd& operator+=(MatrixNd const& m);
  MatrixNd& operator-=(MatrixNd const& m);
  MatrixNd& operator*=(double factor);
  MatrixNd& operator/=(double divisor) { return *this *= 1.0 / divisor; }

  void swap(MatrixNd& m) noexcept {
    gsl_matrix* t = mat_;
    mat_ = m.mat_;
    m.mat_ = t;
  }

 private:
  [[noreturn]] static void index_error(int which);
  gsl_matrix* mat_ = nullptr;
};

inline MatrixNd operator*(MatrixNd m, double factor) { return std::move(m *= factor); }
inline MatrixNd operator*(double factor, MatrixNd m) { return std::move(m *= factor); }
inline MatrixNd operator/(MatrixNd m, double divisor) { return std::move(m /= divisor); }

#endif
