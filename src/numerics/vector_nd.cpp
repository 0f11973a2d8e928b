/*
 * Manages the one gsl_vector behind a VectorNd: constructors and resize take storage from
 * allocate, while assignment, resize and the destructor release it. Null stands for size 0, so
 * each GSL call that uses a vector follows a null test.
 */
#include "numerics/vector_nd.hpp"

#include <cstdint>
#include <new>

#include "runtime/failure.hpp"

namespace {

// n == 0 gives null (the empty vector); GSL's allocator returns null on
// failure with its error handler switched off.
gsl_vector* allocate(std::size_t n) {
  if (n == 0) return nullptr;
  // Keeps the byte count n * sizeof(double) within PTRDIFF_MAX, so it cannot wrap around.
  if (n > PTRDIFF_MAX / sizeof(double)) throw std::bad_alloc();
  gsl_vector* v = gsl_vector_alloc(n);
  if (v == nullptr) throw std::bad_alloc();
  return v;
}

}  // namespace

VectorNd const DefaultVectorNd(1, 0.0);

VectorNd::VectorNd(std::size_t size) : vec_(allocate(size)) {}

VectorNd::VectorNd(std::size_t size, double value) : vec_(allocate(size)) { set_all(value); }

VectorNd::VectorNd(std::initializer_list<double> values) : vec_(allocate(values.size())) {
  std::size_t i = 0;
  // An empty list never enters the loop, so the null vec_ is not dereferenced.
  for (double x : values) vec_->data[i++] = x;
}

VectorNd::VectorNd(gsl_vector const& v) : vec_(allocate(v.size)) {
  if (vec_ != nullptr) gsl_vector_memcpy(vec_, &v);
}

VectorNd::VectorNd(VectorNd const& v) : vec_(allocate(v.size())) {
  if (vec_ != nullptr) gsl_vector_memcpy(vec_, v.vec_);
}

VectorNd& VectorNd::operator=(VectorNd const& v) {
  if (this == &v) return *this;
  if (size() == v.size()) {
    if (vec_ != nullptr) gsl_vector_memcpy(vec_, v.vec_);
    return *this;
  }
  // Copying first means a bad_alloc leaves this vector unchanged; after the swap, copy's
  // destructor frees the old storage.
  VectorNd copy(v);
  swap(copy);
  return *this;
}

VectorNd& VectorNd::operator=(VectorNd&& v) noexcept {
  if (this != &v) {
    if (vec_ != nullptr) gsl_vector_free(vec_);
    vec_ = v.vec_;
    v.vec_ = nullptr;
  }
  return *this;
}

VectorNd::~VectorNd() {
  if (vec_ != nullptr) gsl_vector_free(vec_);
}

void VectorNd::set_all(double value) {
  if (vec_ != nullptr) gsl_vector_set_all(vec_, value);
}

void VectorNd::resize(std::size_t n) {
  if (n == size()) return;
  // Allocated before the old storage is freed, for the same reason.
  gsl_vector* fresh = allocate(n);
  if (vec_ != nullptr) gsl_vector_free(vec_);
  vec_ = fresh;
}

void VectorNd::index_error() { ZLV::fail("index out of range"); }
