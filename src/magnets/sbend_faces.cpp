// The chunk kernels of a DIPEDGE face, a zero-length bend without angle or
// multipoles whose entrance face is its only active face (the thin edge a
// twiss table's DIPEDGE row becomes), and of a thin dipole without faces
// (its kick in thin_body).  For the face, face_kick's arithmetic for
// groups of particles in the vector unit (eight or sixteen lanes in
// AVX2 or AVX-512 vectors side by side), lane by lane the same operations
// in the same order as the scalar map (square roots, quotients, products
// and sums are correctly rounded in the vector unit as in the scalar one,
// and nothing is fused, so every record gets the same bits on any
// machine), with the scalar map for the records that take one of its rare
// branches (a series' root form, a turn beyond a right angle, a loss, a
// value not finite); the scalar lanes alone on a machine without AVX2.
// The thin dipole's kernel likewise with thin_body's arithmetic.  In AVX2,
// records one after the other are read and written by whole rows of four
// doubles and transposes rather than by the gathers.

#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#include "magnets/canonical_slopes.hpp"
#include "magnets/sbend.hpp"
#include "elements/step_fraction.hpp"
#include "numerics/small_angle.hpp"

namespace {

// What the lanes read of the face and the bend: the products of the
// strengths in the order of face_kick's (K0 P/Q and sigma tan(E) K1 P/Q,
// each then times Q/Pc), the turns, the fringe's sign and psi/k0, and the
// most iterates of the fringe.
struct FaceLaneConstants {
  struct Turn {
    double c, s, sinc_ds, versine_over_h, length;
  };
  double K0_P_over_Q, tan_K1_P_over_Q;
  Turn free, field;
  double c, psi_per_k0;
  int iterates;
  bool turned;  // the face has an angle
};

// What the thin dipole's lanes read of the bend (thin_body's constants):
// the fraction f of the kick, the angle and f times it, P/Q, K1L + h angle
// (the focusing with the frame's weak focusing), K1L and K2L.
struct ThinDipoleConstants {
  double f, angle, f_angle, P_over_Q, focusing_L, K1L, K2L;
};

// Whether a record's doubles from mass to lifetime lie in one row, as the
// lanes' whole loads of four doubles (mass Q N x, xp y yp t, Pc S_lost
// lifetime and the next) read them, x x' y y' among them.
bool fields_in_rows() {
  static const bool yes = [] {
    Particle p;
    const auto at = [&](double const& f) {
      return reinterpret_cast<char const*>(&f) - reinterpret_cast<char const*>(&p.mass);
    };
    double const* row[] = {&p.mass, &p.Q, &p.N, &p.x, &p.xp, &p.y, &p.yp, &p.t, &p.Pc, &p.S_lost, &p.lifetime};
    const std::ptrdiff_t start = reinterpret_cast<char const*>(&p.mass) - reinterpret_cast<char const*>(&p);
    bool in_row = start + static_cast<std::ptrdiff_t>(12 * sizeof(double)) <= static_cast<std::ptrdiff_t>(sizeof(Particle));
    for (std::size_t i = 0; i < sizeof row / sizeof row[0]; ++i)
      in_row = in_row && at(*row[i]) == static_cast<std::ptrdiff_t>(i * sizeof(double));
    return in_row;
  }();
  return yes;
}

namespace avx2_lanes {
#pragma GCC push_options
#pragma GCC target("avx2")
typedef double VN __attribute__((vector_size(32)));
typedef long long MN __attribute__((vector_size(32)));
constexpr std::size_t N = 4;
constexpr int K = 2;
#define ZLV_LANES_INLINE __attribute__((always_inline)) inline
ZLV_LANES_INLINE VN native_root(VN a) { return _mm256_sqrt_pd(a); }
ZLV_LANES_INLINE int native_bits(MN m) { return _mm256_movemask_pd((__m256d)m); }
ZLV_LANES_INLINE VN native_gather(MN at, double const* from) {
  return _mm256_mask_i64gather_pd(_mm256_setzero_pd(), from, (__m256i)at, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 1);
}
// Four doubles of a record from one of its fields on (unaligned), and back.
ZLV_LANES_INLINE VN native_load(double const* from) { return (VN)_mm256_loadu_pd(from); }
ZLV_LANES_INLINE void native_store(double* to, VN a) { _mm256_storeu_pd(to, (__m256d)a); }
// Rows of four doubles of four records become the four fields across the
// records, and back: the 4x4 transpose, its own inverse.
ZLV_LANES_INLINE void native_transpose(VN& a, VN& b, VN& c, VN& d) {
  const __m256d t0 = _mm256_unpacklo_pd((__m256d)a, (__m256d)b), t1 = _mm256_unpackhi_pd((__m256d)a, (__m256d)b);
  const __m256d t2 = _mm256_unpacklo_pd((__m256d)c, (__m256d)d), t3 = _mm256_unpackhi_pd((__m256d)c, (__m256d)d);
  a = (VN)_mm256_permute2f128_pd(t0, t2, 0x20);
  b = (VN)_mm256_permute2f128_pd(t1, t3, 0x20);
  c = (VN)_mm256_permute2f128_pd(t0, t2, 0x31);
  d = (VN)_mm256_permute2f128_pd(t1, t3, 0x31);
}
#define ZLV_LANES_ROWS 1
#include "magnets/sbend_face_lanes.hpp"
#undef ZLV_LANES_ROWS
#undef ZLV_LANES_INLINE
#pragma GCC pop_options
}  // namespace avx2_lanes

namespace avx512_lanes {
#pragma GCC push_options
#pragma GCC target("avx512f")
typedef double VN __attribute__((vector_size(64)));
typedef long long MN __attribute__((vector_size(64)));
constexpr std::size_t N = 8;
constexpr int K = 2;
#define ZLV_LANES_INLINE __attribute__((always_inline)) inline
ZLV_LANES_INLINE VN native_root(VN a) { return _mm512_mask_sqrt_pd(a, 0xff, a); }
ZLV_LANES_INLINE int native_bits(MN m) { return _mm512_test_epi64_mask((__m512i)m, (__m512i)m); }
ZLV_LANES_INLINE VN native_gather(MN at, double const* from) {
  return _mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, (__m512i)at, from, 1);
}
#include "magnets/sbend_face_lanes.hpp"
#undef ZLV_LANES_INLINE
#pragma GCC pop_options
}  // namespace avx512_lanes

// The widest vector unit of the machine: 2 AVX-512, 1 AVX2, 0 none; and
// the one asked for, -1 the widest.
int widest_unit() {
  static const int unit = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
  return unit;
}
std::atomic<int> asked_unit{-1};
int vector_unit() {
  const int asked = asked_unit.load(std::memory_order_relaxed);
  return asked < 0 || asked > widest_unit() ? widest_unit() : asked;
}

}  // namespace

// The face over a chunk, then the body of a DIPEDGE, which kicks by nothing,
// and map_particle's exit aperture.
bool SBend::face_chunk(Particle* records, std::size_t n, bool backward) const {
  Face const& f = entrance_face;
  const int N = call_steps();
  const double S_entrance = StepFraction(backward ? N : 0, N).of(tracking_length());
  const double S_face = f.sigma > 0 ? 0 : L;  // the first face
  const bool exit_test = exit_aperture_of_call();
  const double S_exit = backward ? 0.0 : tracking_length();
  const FaceLaneConstants c{K0 * P_over_Q,
                            f.sigma_tan_E * K1 * P_over_Q,
                            {f.free.c, f.free.s, f.free.sinc_ds, f.free.versine_over_h, f.free.length},
                            {f.field.c, f.field.s, f.field.sinc_ds, f.field.versine_over_h, f.field.length},
                            f.c,
                            f.psi_per_k0,
                            fringe_iterates,
                            f.free.s != 0};
  const int unit = vector_unit();
  constexpr std::size_t most = 16;
  static_assert(avx2_lanes::width <= most && avx512_lanes::width <= most, "the scalar lanes take them all");
  const std::size_t lanes = unit == 2 ? avx512_lanes::width : avx2_lanes::width;
  bool lost = false;
  std::size_t i = 0;
  while (i < n) {
    // The next alive records with a positive Pc (track0_moving loses the
    // others where the element begins).
    Particle* q[most];
    std::size_t m = 0;
    for (; i < n && m < lanes; ++i) {
      Particle& p = records[i];
      if (refused_at_entrance(p, S_entrance, lost)) continue;
      q[m++] = &p;
    }
    // At once in the vector unit; what it leaves, side by side in the
    // scalar lanes.
    Particle* rest[most];
    std::size_t r = 0;
    if (unit != 0 && m > 0) {
      const int left = unit == 2 ? avx512_lanes::face_lanes(q, m, c) : avx2_lanes::face_lanes(q, m, c);
      for (std::size_t l = 0; l < m; ++l)
        if (left & (1 << l)) rest[r++] = q[l];
    } else {
      for (; r < m; ++r) rest[r] = q[r];
    }
    if (r && face_lanes(rest, r, f, S_face)) lost = true;
    for (std::size_t l = 0; l < m; ++l) {
      Particle& p = *q[l];
      if (exit_test && p.is_valid() && !is_particle_inside_aperture(p)) p.lost_at(S_exit);
      if (!p.is_valid()) lost = true;
    }
  }
  return lost;
}

// thin_body over a chunk: groups of records side by side in the vector unit,
// those it leaves by the scalar kick; then map_particle's exit aperture.
bool SBend::thin_chunk(Particle* records, std::size_t n, bool backward) const {
  const int N = call_steps();
  const int a = backward ? N : 0, b = backward ? 0 : N;
  const double S_entrance = StepFraction(a, N).of(tracking_length());
  const bool exit_test = exit_aperture_of_call();
  const double S_exit = backward ? 0.0 : tracking_length();
  // A bend that kicks by nothing has no lanes to run (thin_body returns).
  const int unit = angle == 0 && K1L == 0 && K2L == 0 ? 0 : vector_unit();
  // thin_body's constants, each as it computes it.
  const double f = static_cast<double>(b - a) / N;
  const ThinDipoleConstants c{f, angle, f * angle, P_over_Q, K1L + h * angle, K1L, K2L};
  constexpr std::size_t most = 16;
  const std::size_t lanes = unit == 2 ? avx512_lanes::width : avx2_lanes::width;
  bool lost = false;
  std::size_t i = 0;
  while (i < n) {
    Particle* q[most];
    std::size_t m = 0;
    for (; i < n && m < lanes; ++i) {
      Particle& p = records[i];
      if (refused_at_entrance(p, S_entrance, lost)) continue;
      q[m++] = &p;
    }
    int left = (1 << m) - 1;
    if (unit != 0 && m > 0)
      left = unit == 2 ? avx512_lanes::thin_dipole_lanes(q, m, c) : avx2_lanes::thin_dipole_lanes(q, m, c);
    for (std::size_t l = 0; l < m; ++l) {
      Particle& p = *q[l];
      if (left & (1 << l)) thin_body(p, a, b, N, 1 / p.Pc);
      if (exit_test && p.is_valid() && !is_particle_inside_aperture(p)) p.lost_at(S_exit);
      if (!p.is_valid()) lost = true;
    }
  }
  return lost;
}

void set_face_lanes(FaceLanes form) {
  asked_unit = form == FaceLanes::best ? -1 : form == FaceLanes::scalar ? 0 : form == FaceLanes::avx2 ? 1 : 2;
}
