#include "fields/near_field.hpp"

#include <cstring>

// The four potentials of one node, added and scaled lane by lane: one AVX2
// register, or two SSE2 halves in the default build.
typedef double Cell4 __attribute__((vector_size(32)));

// A 32-byte vector is passed and returned in a ymm register by code built
// for AVX, in memory (a hidden result pointer) by code built without: a call
// from the AVX2 copies below (target_clones, the fused build) into a lane
// primitive of the default build would disagree on where its arguments are,
// the callee reading a pointer from the wrong register.  So the primitives
// and every kernel that hands a cell on are always inlined, also without
// optimisation (the debug and sanitizer builds), and a cell never crosses a
// call; the compiler refuses to build rather than leave one out of line.
// That makes the ABI note on 32-byte vectors without AVX moot.
#pragma GCC diagnostic ignored "-Wpsabi"
#if defined(__GNUC__)
#define ZELVO_LANE inline __attribute__((always_inline))
#else
#define ZELVO_LANE inline
#endif

namespace near_field_detail {

// Each build's copy of the kernels lives in a namespace of its own (plain,
// fused), so that the linker never takes one build's copy of an inline
// function for the other's.
namespace plain {

ZELVO_LANE void load(Cell4& r, StaticVector<4> const& c) { std::memcpy(&r, c.data(), sizeof r); }
ZELVO_LANE Cell4 mul(double a, Cell4 const& b) { return a * b; }
ZELVO_LANE Cell4 madd(double a, Cell4 const& b, Cell4 const& c) { return a * b + c; }
constexpr bool weights_side_by_side = false;

#include "fields/near_field_kernels.hpp"

}  // namespace plain

// On x86-64 the read-back is also built for AVX2 with fused multiply-adds
// (one rounding per product and sum) and chosen at load time where the
// processor has both; its forces then differ from the default build's in
// the last bits, and on any one machine they are the same for every thread
// count.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZELVO_NEAR_FIELD_FUSED 1
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace fused {

ZELVO_LANE void load(Cell4& r, StaticVector<4> const& c) { std::memcpy(&r, c.data(), sizeof r); }
ZELVO_LANE Cell4 mul(double a, Cell4 const& b) { return a * b; }
ZELVO_LANE Cell4 madd(double a, Cell4 const& b, Cell4 const& c) {
  return __builtin_ia32_vfmaddpd256(Cell4{a, a, a, a}, b, c);
}
constexpr bool weights_side_by_side = true;

#include "fields/near_field_kernels.hpp"

void slice_forces(AlignedCellMesh const& potentials, SliceParticle const* p, std::size_t n, SliceFrame const& frame,
                  StaticVector<3>* out) {
  slice_forces_run(potentials, p, n, frame, out);
}

}  // namespace fused
#pragma GCC pop_options
#endif

// The public entry points of the derivatives keep the default build's
// arithmetic (the numbers of TMesh3d_CINT's derivatives), built for AVX2
// too (the same roundings in either build).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZELVO_NEAR_FIELD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZELVO_NEAR_FIELD_CLONES
#endif

ZELVO_NEAR_FIELD_CLONES
void interior_derivatives(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double const (&wx)[2][4],
                          double const (&wy)[2][4], double const (&wz)[2][4], PotentialDerivatives& d) {
  plain::contract<1>(f, s1, s2, &wx[0][0], &wy[0][0], &wz[0][0], d);
}

ZELVO_NEAR_FIELD_CLONES
void interior_derivatives(StaticVector<4> const* f, std::size_t s1, std::size_t s2, double fu, double fv, double fw,
                          PotentialDerivatives& d) {
  double wx[2][4], wy[2][4], wz[2][4];
  interior_weights(fu, wx);
  interior_weights(fv, wy);
  interior_weights(fw, wz);
  plain::contract<1>(f, s1, s2, &wx[0][0], &wy[0][0], &wz[0][0], d);
}

#undef ZELVO_NEAR_FIELD_CLONES
#undef ZELVO_LANE

}  // namespace near_field_detail

void slice_forces(AlignedCellMesh const& potentials, SliceParticle const* p, std::size_t n, SliceFrame const& frame,
                  StaticVector<3>* out) {
#ifdef ZELVO_NEAR_FIELD_FUSED
  static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (fused) return near_field_detail::fused::slice_forces(potentials, p, n, frame, out);
#endif
  near_field_detail::plain::slice_forces_run(potentials, p, n, frame, out);
}
