#ifndef ZELVO_NUMERICS_VECTOR_ND_HPP
#define ZELVO_NUMERICS_VECTOR_ND_HPP

// Owning dense vector of doubles over one gsl_vector, passed around by value
// (vector arguments of field queries, coefficient lists).  GSL routines work on
// it through get_gsl_vector().
//
// A vector of size 0 holds no storage (get_gsl_vector() is then null).
// Element access tests its index: a bad index prints "index out of range" on
// ZLV::error() and throws ZLV::INPUT_ERROR.  A failed allocation throws
// std::bad_alloc.

#include <cstddef>
#include <initializer_list>

#include <gsl/gsl_vector.h>

class VectorNd {
 public:
  VectorNd() = default;
  explicit VectorNd(std::size_t size);  // uninitialised elements
  VectorNd(std::size_t size, double value);
  VectorNd(std::initializer_list<double> values);
  explicit VectorNd(gsl_vector const& v);  // copy of v (any stride)
  VectorNd(VectorNd const& v);
  VectorNd(VectorNd&& v) noexcept : vec_(v.vec_) { v.vec_ = nullptr; }
  // Reuses the storage when the sizes are equal.
  VectorNd& operator=(VectorNd const& v);
  VectorNd& operator=(VectorNd&& v) noexcept;
  ~VectorNd();

  std::size_t size() const { return vec_ != nullptr ? vec_->size : 0; }
  bool empty() const { return vec_ == nullptr; }

  double& operator[](std::size_t i) {
    if (i >= size()) index_error();
    return vec_->data[i];
  }
  double operator[](std::size_t i) const {
    if (i >= size()) index_error();
    return vec_->data[i];
  }
  // Contiguous elements (stride 1); null when empty.
  double* data() { return vec_ != nullptr ? vec_->data : nullptr; }
  double const* data() const { return vec_ != nullptr ? vec_->data : nullptr; }
  double* begin() { return data(); }
  double* end() { return data() + size(); }
  double const* begin() const { return data(); }
  double const* end() const { return data() + size(); }

  gsl_vector* get_gsl_vector() { return vec_; }
  gsl_vector const* get_gsl_vector() const { return vec_; }

  void set_all(double value);
  // Keeps the storage and contents when the size is unchanged, otherwise
  // allocates the new size uninitialised (size 0: empty).
  void resize(std::size_t size);
  void swap(VectorNd& v) noexcept {
    gsl_vector* t = vec_;
    vec_ = v.vec_;
    v.vec_ = t;
  }

 private:
  [[noreturn]] static void index_error();
  gsl_vector* vec_ = nullptr;
};

// Process-wide one-element vector, the default value of vector arguments that
// may be omitted (callers recognise it by its address).
extern VectorNd const DefaultVectorNd;

#endif
