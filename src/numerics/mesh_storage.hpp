#ifndef ZELVO_NUMERICS_MESH_STORAGE_HPP
#define ZELVO_NUMERICS_MESH_STORAGE_HPP

// What the one-, two- and three-dimensional meshes share: the nodes of T in
// one contiguous block in storage order (row-major, last index fastest), the
// sizes of the D axes, and one spare element that answers every access
// outside the mesh (it starts at zero and keeps whatever is written through
// an outside index).  The meshes add their element access, their resize and
// their interpolation; copying, moving, swapping, filling and the storage in
// another allocator live here once.

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "numerics/mesh_interpolation.hpp"

namespace mesh_detail {

template <class T, class Alloc, std::size_t D>
class MeshStorage {
 public:
  using value_type = T;
  using allocator_type = Alloc;
  using node_vector = std::vector<T, Alloc>;
  using Sizes = std::array<std::size_t, D>;

  std::size_t size() const { return nodes_.size(); }  // the product of the sizes
  Sizes const& sizes() const { return N_; }
  T const& spare() const { return spare_; }

  // The node vector in storage order; its length is fixed by the sizes.
  node_vector const& nodes() const { return nodes_; }
  T* data() { return nodes_.data(); }
  T const* data() const { return nodes_.data(); }
  T* begin() { return nodes_.data(); }
  T* end() { return nodes_.data() + nodes_.size(); }
  T const* begin() const { return nodes_.data(); }
  T const* end() const { return nodes_.data() + nodes_.size(); }

  void fill(T const& value) {
    for (T& node : nodes_) node = value;
  }
  void set_zero() { fill(T{}); }

 protected:
  // Zero nodes of the given sizes; std::length_error when their count
  // overflows.
  explicit MeshStorage(Sizes N) : nodes_(count(N)), N_(N), spare_() {}
  // The same sizes, nodes and spare element in storage of another allocator.
  template <class A2>
  explicit MeshStorage(MeshStorage<T, A2, D> const& m)
      : nodes_(m.begin(), m.end()), N_(m.sizes()), spare_(m.spare()) {}
  MeshStorage(MeshStorage const&) = default;
  MeshStorage& operator=(MeshStorage const&) = default;
  // A moved-from mesh is left empty (all sizes 0), never with sizes that its
  // storage no longer has.
  MeshStorage(MeshStorage&& m) noexcept : nodes_(std::move(m.nodes_)), N_(m.N_), spare_(std::move(m.spare_)) {
    m.release();
  }
  MeshStorage& operator=(MeshStorage&& m) noexcept {
    if (this != &m) {
      nodes_ = std::move(m.nodes_);
      N_ = m.N_;
      spare_ = std::move(m.spare_);
      m.release();
    }
    return *this;
  }
  ~MeshStorage() = default;

  // New sizes; the stored values keep their positions in storage order (no
  // reshaping), added nodes are zero, the spare element is unchanged.
  void resize_storage(Sizes N) {
    nodes_.resize(count(N));
    N_ = N;
  }
  // Exchanges sizes, storage and spare element.
  void swap_storage(MeshStorage& m) noexcept {
    using std::swap;
    nodes_.swap(m.nodes_);
    swap(N_, m.N_);
    swap(spare_, m.spare_);
  }
  // The node at a storage offset, or the spare element outside the mesh.
  T& element_at(bool inside, std::size_t offset) { return inside ? nodes_[offset] : spare_; }
  T const& element_at(bool inside, std::size_t offset) const { return inside ? nodes_[offset] : spare_; }
  T const* node_at(std::size_t offset) const { return nodes_.data() + offset; }

  node_vector nodes_;
  Sizes N_;

 private:
  static std::size_t count(Sizes const& N) {
    if constexpr (D == 1) return N[0];
    if constexpr (D == 2) return node_count(N[0], N[1]);
    if constexpr (D == 3) return node_count(N[0], N[1], N[2]);
  }
  void release() noexcept {
    nodes_.clear();
    N_.fill(0);
  }

  T spare_;
};

}  // namespace mesh_detail

#endif
