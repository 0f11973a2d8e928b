#ifndef ZELVO_NUMERICS_MESH_CHECKS_HPP
#define ZELVO_NUMERICS_MESH_CHECKS_HPP

// Shape and spacing checks of meshes, shared by every field-map constructor
// and setter and by the other elements that read meshes (the dielectric
// structure, the profiled aperture).
//
// A map interpolates all its component meshes with the node counts of the
// first one, so a smaller mesh in any position would be read past its end.
// Every mesh of one call must therefore have the first mesh's shape, and no
// axis may be empty (a map of nz nodes has nz - 1 cells).  A refusal is one
// message naming the class, the argument and both shapes, then
// ZLV::INPUT_ERROR; the caller checks before it changes anything.
//
//   ZLV::require_nonempty_mesh("RF_FieldMap", "Ex", Ex);
//   ZLV::require_same_shape("RF_FieldMap", "Ey", Ex, Ey);
//
// A node spacing divides every position that is looked up: 0, a negative
// value, a NaN or an infinity maps no point of space onto the nodes, and a
// cell longer than 1000 km belongs to no field map (the extent of such a map
// cannot be integrated through, see GenericField).
//
//   ZLV::require_spacing("RF_FieldMap_1d", "hz", hz_m);

#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

namespace ZLV {

namespace shape_detail {

template <class M, class = void>
struct has_size2 : std::false_type {};
template <class M>
struct has_size2<M, std::void_t<decltype(std::declval<M const&>().size2())>> : std::true_type {};
template <class M, class = void>
struct has_size3 : std::false_type {};
template <class M>
struct has_size3<M, std::void_t<decltype(std::declval<M const&>().size3())>> : std::true_type {};

// Node counts of a 1-, 2- or 3-D mesh, unused axes 1, and the rank.
struct Shape {
  std::size_t n[3] = {1, 1, 1};
  int rank = 1;
  bool operator==(Shape const& o) const {
    return rank == o.rank && n[0] == o.n[0] && n[1] == o.n[1] && n[2] == o.n[2];
  }
  std::string text() const {
    std::string t = std::to_string(n[0]);
    for (int a = 1; a < rank; ++a) t += "x" + std::to_string(n[a]);
    return t;
  }
};

template <class M>
Shape shape_of(M const& m) {
  Shape s;
  s.n[0] = m.size1();
  if constexpr (has_size2<M>::value) {
    s.n[1] = m.size2();
    s.rank = 2;
  }
  if constexpr (has_size3<M>::value) {
    s.n[2] = m.size3();
    s.rank = 3;
  }
  return s;
}

}  // namespace shape_detail

// "<cls>: mesh <arg> has an empty axis (shape 0x4x5)".
template <class M>
void require_nonempty_mesh(char const* cls, char const* arg, M const& mesh) {
  const auto s = shape_detail::shape_of(mesh);
  for (int a = 0; a < s.rank; ++a)
    if (s.n[a] == 0) fail(std::string(cls) + ": mesh " + arg + " has an empty axis (shape " + s.text() + ")");
}

// "<cls>: mesh <arg> has shape 3x4x6, the first mesh 3x4x5; all meshes must have the same shape".
template <class M1, class M2>
void require_same_shape(char const* cls, char const* arg, M1 const& first, M2 const& other) {
  const auto a = shape_detail::shape_of(first), b = shape_detail::shape_of(other);
  if (!(a == b))
    fail(std::string(cls) + ": mesh " + arg + " has shape " + b.text() + ", the first mesh " + a.text() +
         "; all meshes must have the same shape");
}

constexpr double max_spacing_m = 1e6;

// "<cls>: the node spacing <arg> must be positive, finite and at most 1e+06 m,
// not <value> m", from a setter "<cls>::set_<arg>: ..." (an angular step is
// given in rad and checked the same way).
inline void require_spacing(char const* cls, char const* arg, double spacing_m, bool setter = false) {
  if (spacing_m > 0 && spacing_m <= max_spacing_m) return;
  std::ostringstream reason;
  reason << cls << (setter ? "::set_" : "") << (setter ? arg : "") << ": the node spacing " << arg
         << " must be positive, finite and at most " << max_spacing_m << " m, not " << spacing_m << " m";
  fail(reason.str());
}

// A spacing given in m to a setter, checked as above, in mm.
inline double checked_spacing_mm(char const* cls, char const* arg, double spacing_m) {
  require_spacing(cls, arg, spacing_m, true);
  return spacing_m * mm_per_m;
}

}  // namespace ZLV

#endif
