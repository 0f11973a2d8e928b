#ifndef ZELVO_NUMERICS_STATIC_MATRIX_HPP
#define ZELVO_NUMERICS_STATIC_MATRIX_HPP

// A 3 x 3 matrix of doubles held by value (Jacobians of mesh fields):
// element (i, j) is row i, column j, stored in row order at 3i + j.  Plain
// value type, no virtuals; the default is the zero matrix.

#include <cstddef>

#include "numerics/static_vector.hpp"

class StaticMatrix {
 public:
  static constexpr std::size_t rows() { return 3; }
  static constexpr std::size_t columns() { return 3; }

  constexpr StaticMatrix() : data_{} {}
  // Nine values in row order: m00, m01, m02, m10, ..., m22.
  constexpr StaticMatrix(double m00, double m01, double m02, double m10, double m11, double m12, double m20,
                         double m21, double m22)
      : data_{m00, m01, m02, m10, m11, m12, m20, m21, m22} {}

  double& operator()(std::size_t i, std::size_t j) { return data_[3 * i + j]; }
  constexpr double const& operator()(std::size_t i, std::size_t j) const { return data_[3 * i + j]; }
  double* data() { return data_; }
  double const* data() const { return data_; }

  // Row i as a vector.
  StaticVector<3> row(std::size_t i) const { return {data_[3 * i], data_[3 * i + 1], data_[3 * i + 2]}; }
  double trace() const { return data_[0] + data_[4] + data_[8]; }

 private:
  double data_[9];
};

// M v.
inline StaticVector<3> operator*(StaticMatrix const& m, StaticVector<3> const& v) {
  return {m(0, 0) * v[0] + m(0, 1) * v[1] + m(0, 2) * v[2], m(1, 0) * v[0] + m(1, 1) * v[1] + m(1, 2) * v[2],
          m(2, 0) * v[0] + m(2, 1) * v[1] + m(2, 2) * v[2]};
}

inline bool operator==(StaticMatrix const& a, StaticMatrix const& b) {
  for (std::size_t i = 0; i < 9; ++i)
    if (!(a.data()[i] == b.data()[i])) return false;
  return true;
}
inline bool operator!=(StaticMatrix const& a, StaticMatrix const& b) { return !(a == b); }

#endif
