// The pole faces of SBend and the kick of a zero-length bend, and their
// kernels over a chunk held in columns: a DIPEDGE face (a zero-length bend
// without angle or multipoles whose entrance face is its only active face,
// the thin edge a twiss table's DIPEDGE row becomes) and a thin dipole
// without faces (a sliced bend's kick).  The arithmetic of the face and of
// the kick is written once (sbend_face_lanes.hpp) and included here for the
// scalar map and for the vector units: groups of consecutive entries side
// by side in AVX2 or AVX-512 vectors, lane by lane the operations of the
// scalar map in their order (the same bits on any machine), with the scalar
// map for the entries that take one of its rare branches (a series' root
// form, atan beyond its series, a turn beyond a right angle, a loss, a value
// not finite); the scalar map alone on a machine without AVX2.

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "beam/bunch6d.hpp"
#include "beam/for_each_alive.hpp"
#include "beam/plain_norms.hpp"
#include "beam/record_columns.hpp"
#include "elements/step_fraction.hpp"
#include "magnets/sbend.hpp"

namespace {

// What the face map reads of a face and its bend: c k0/2 (1/mm) over Q/Pc
// (c the fringe generator's sign) and 2 c, the wedge's k1 (1/mm^2) over
// Q/Pc, cos and sin of the field-free turn (sigma E; the turn in the field
// takes (cos, -sin)) and both over 1000, the fringe's psi/k0 (mm), and the
// parts the map takes.
struct FaceLaneConstants {
  double half_sign_K0_P_over_Q_mm, two_sign, k1_P_over_Q_mm;
  double c, s, c_mrad, s_mrad;
  double psi_per_k0_mm;
  bool turned, with_psi, wedge;
};

// What the thin dipole's kick reads of the bend, with the fraction f of the
// kick: f angle, P/Q, f (K1L + h angle) (the focusing with the frame's weak
// focusing), f K1L (1/mm) and f K2L (1/mm^2), and whether it has K1L or K2L.
struct ThinDipoleConstants {
  double f_angle, P_over_Q, focusing_mm, K1_mm, K2_mm2;
  bool multipoles;
};

ThinDipoleConstants thin_dipole_constants(double f, double angle, double P_over_Q, double K1L, double K2L, double h) {
  return ThinDipoleConstants{f * angle,      P_over_Q, f * (K1L + h * angle) * 1e-3,
                             f * K1L * 1e-3, f * K2L * 1e-6, K1L != 0 || K2L != 0};
}

namespace scalar_lanes {
#define ZLV_LANES_INLINE inline
#include "magnets/sbend_face_lanes.hpp"
#undef ZLV_LANES_INLINE
}  // namespace scalar_lanes

namespace avx2_lanes {
#pragma GCC push_options
#pragma GCC target("avx2")
typedef double VN __attribute__((vector_size(32)));
typedef long long MN __attribute__((vector_size(32)));
constexpr std::size_t N = 4;
constexpr int K = 1;  // one vector a group (two side by side spill to the stack)
#define ZLV_LANES_INLINE __attribute__((always_inline)) inline
#define ZLV_LANES_VECTOR
ZLV_LANES_INLINE VN native_root(VN a) { return _mm256_sqrt_pd(a); }
ZLV_LANES_INLINE int native_bits(MN m) { return _mm256_movemask_pd((__m256d)m); }
ZLV_LANES_INLINE VN native_pick(MN m, VN a, VN b) { return (VN)_mm256_blendv_pd((__m256d)b, (__m256d)a, (__m256d)m); }
#include "magnets/sbend_face_lanes.hpp"
#undef ZLV_LANES_VECTOR
#undef ZLV_LANES_INLINE
#pragma GCC pop_options
}  // namespace avx2_lanes

namespace avx512_lanes {
#pragma GCC push_options
#pragma GCC target("avx512f")
typedef double VN __attribute__((vector_size(64)));
typedef long long MN __attribute__((vector_size(64)));
constexpr std::size_t N = 8;
constexpr int K = 1;  // one vector a group (two side by side spill to the stack)
#define ZLV_LANES_INLINE __attribute__((always_inline)) inline
#define ZLV_LANES_VECTOR
ZLV_LANES_INLINE VN native_root(VN a) { return _mm512_mask_sqrt_pd(a, 0xff, a); }
ZLV_LANES_INLINE int native_bits(MN m) { return _mm512_test_epi64_mask((__m512i)m, (__m512i)m); }
ZLV_LANES_INLINE VN native_pick(MN m, VN a, VN b) {
  return (VN)_mm512_mask_blend_pd(_mm512_test_epi64_mask((__m512i)m, (__m512i)m), (__m512d)b, (__m512d)a);
}
#include "magnets/sbend_face_lanes.hpp"
#undef ZLV_LANES_VECTOR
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

// The constants of a face for the face map: K0 P/Q, sigma tan(E) K1 P/Q,
// cos and sin of the field-free turn, the fringe's sign and psi/k0 (m).
FaceLaneConstants face_map_constants(double K0_P_over_Q, double tan_K1_P_over_Q, double c, double s,
                                      double sign, double psi_per_k0_m) {
  FaceLaneConstants k;
  k.half_sign_K0_P_over_Q_mm = 0.5 * sign * K0_P_over_Q * 1e-3;
  k.two_sign = 2 * sign;
  k.k1_P_over_Q_mm = tan_K1_P_over_Q * 1e-6;
  k.c = c;
  k.s = s;
  k.c_mrad = c * 1e-3;
  k.s_mrad = s * 1e-3;
  k.psi_per_k0_mm = psi_per_k0_m * 1e3;
  k.turned = s != 0;
  k.with_psi = psi_per_k0_m != 0;
  k.wedge = tan_K1_P_over_Q != 0;
  return k;
}

// The last face crossed: first_face's parts the other way round, the
// wedge's gradient, the turn in the field, the fringe and the field-free
// turn out of the face's plane; k0 from inv_Pc = 1/Pc.  True when lost.
bool last_face_map(double& x, double& xp, double& y, double& yp, double& t, double& life, double inv_Pc, double Q,
                   double mass, double E, FaceLaneConstants const& f) {
  using namespace scalar_lanes;
  bool off = false;
  const double g_rad = inverse_sqrt_one_plus_mrad2(xp * xp + yp * yp) * 1e-3;
  double u = xp * g_rad, v = yp * g_rad;
  const double ha = f.half_sign_K0_P_over_Q_mm * Q * inv_Pc, k0 = ha * f.two_sign;  // 1/mm
  if (f.wedge) wedge_kick(x, u, y, v, f.k1_P_over_Q_mm * Q * inv_Pc);
  const double w2 = 1 - u * u - v * v;
  if (!(w2 > 0)) return true;
  double w = std::sqrt(w2), inv_w, path = 0, dtau;
  if (f.turned)
    field_turn(x, u, y, v, w, inv_w, path, k0, f.c, -f.s, off);
  else
    inv_w = 1 / w;
  edge_fringe(x, u, y, v, w, inv_w, ha, k0, f.psi_per_k0_mm, f, dtau, off);
  if (f.turned) {
    double pxr, pzr;
    turn_axes(u, w, f.c, f.s, pxr, pzr);
    if (!(pzr > 0)) return true;
    inv_w = 1 / pzr;
    move_to_turned_plane(x, y, v, w, inv_w, f.s, path);
    u = pxr;
  }
  const double k = 1000 * inv_w;
  xp = u * k;
  yp = v * k;
  const double dl = (path + dtau) * std::fabs(inv_Pc);
  t = t + dl * E;
  life = life - dl * mass;
  return off;
}

// A scalar map on x, x', y, y', t and the lifetime, map(x, xp, y, yp, t,
// life, Pc, Q, mass, E) true when the particle is lost (at S_lost, m,
// nothing else changed): on a particle (true when it goes on), and on
// entry i of the columns, alive with Pc > 0 (true when it was lost or
// decayed there).
template <class Map>
bool map_coordinates(double& x, double& xp, double& y, double& yp, double& t, double& life, double Pc, double Q,
                     double mass, double E, Map map) {
  double x1 = x, xp1 = xp, y1 = y, yp1 = yp, t1 = t, life1 = life;
  if (map(x1, xp1, y1, yp1, t1, life1, Pc, Q, mass, E)) return false;
  x = x1;
  xp = xp1;
  y = y1;
  yp = yp1;
  t = t1;
  life = life1;
  return true;
}
template <class Map>
bool map_particle_coordinates(Particle& p, double S_lost, Map map) {
  const double E = ZLV::plain_hypot(p.mass, p.Pc);  // MeV, as RecordColumns derives it
  if (map_coordinates(p.x, p.xp, p.y, p.yp, p.t, p.lifetime, p.Pc, p.Q, p.mass, E, map)) return true;
  p.lost_at(S_lost);
  return false;
}
template <class Map>
bool map_entry(RecordColumns& c, std::size_t i, double S_lost, Map map) {
  if (!map_coordinates(c.x[i], c.xp[i], c.y[i], c.yp[i], c.t[i], c.lifetime[i], c.Pc[i], c.Q[i], c.mass[i], c.E[i],
                       map)) {
    c.S_lost[i] = S_lost;
    return true;
  }
  return !(c.lifetime[i] > 0);
}

// The scalar maps of the first face and of the thin dipole.
auto first_face_map(FaceLaneConstants const& f) {
  return [&f](double& x, double& xp, double& y, double& yp, double& t, double& life, double Pc, double Q, double mass,
              double E) { return scalar_lanes::first_face(x, xp, y, yp, t, life, Pc, Q, mass, E, f, f); };
}
auto thin_dipole_map(ThinDipoleConstants const& d) {
  return [&d](double& x, double& xp, double& y, double& yp, double& t, double& life, double Pc, double Q, double mass,
              double E) { return scalar_lanes::thin_dipole(x, xp, y, yp, t, life, Pc, Q, mass, E, d, d); };
}

// The lanes' face map (face_block) of the vector unit `unit` for the
// parts (FixedFaceForm) of a face.
template <int parts = 0>
std::uint64_t face_block(int unit, int asked, RecordColumns& c, std::size_t i, FaceLaneConstants const& f,
                         double S_entrance, bool& lost) {
  if constexpr (parts < 7) {
    if (asked != parts) return face_block<parts + 1>(unit, asked, c, i, f, S_entrance, lost);
  }
  return unit == 2 ? avx512_lanes::face_block<parts>(c, i, f, S_entrance, lost)
                   : avx2_lanes::face_block<parts>(c, i, f, S_entrance, lost);
}

// A map over the alive entries of the columns: by the vector unit `unit`
// (1 AVX2, 2 AVX-512) in blocks, lanes(i, lost) mapping entries i ... and
// returning the bit mask of those it left, which entry(i) maps (true when
// it lost one); by entry alone without a vector unit.  Alive entries
// without a positive Pc are lost at S_entrance (m).  True when any entry
// was lost.
template <class Lanes, class Entry>
bool map_entries(RecordColumns& c, int unit, double S_entrance, Lanes lanes, Entry entry) {
  bool lost = false;
  if (unit == 0) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (!c.alive(i)) continue;
      if (!(c.Pc[i] > 0)) {
        c.S_lost[i] = S_entrance;
        lost = true;
      } else if (entry(i)) {
        lost = true;
      }
    }
    return lost;
  }
  static_assert(avx2_lanes::block == avx512_lanes::block, "one block for both units");
  for (std::size_t i = 0; i < c.padded(); i += avx2_lanes::block)
    for (std::uint64_t left = lanes(i, lost); left; left &= left - 1)
      if (entry(i + static_cast<std::size_t>(__builtin_ctzll(left)))) lost = true;
  return lost;
}

}  // namespace

bool SBend::face_kick(Particle& p, Face const& f, double inv_Pc) const {
  const FaceLaneConstants k =
      face_map_constants(K0 * P_over_Q, f.sigma_tan_E * K1 * P_over_Q, f.cos_turn, f.sin_turn, f.sign, f.psi_per_k0);
  const double S = f.sigma > 0 ? (f.first ? 0 : L) : (f.first ? L : 0);
  if (f.first) return map_particle_coordinates(p, S, first_face_map(k));
  return map_particle_coordinates(p, S,
                                  [&](double& x, double& xp, double& y, double& yp, double& t, double& life, double,
                                      double Q, double mass, double E) {
                                    return last_face_map(x, xp, y, yp, t, life, inv_Pc, Q, mass, E, k);
                                  });
}

void SBend::pole_face_kick(Bunch6d& bunch, Face const& f) const {
  if (!f.active) return;
  ZLV::for_each_alive(ZLV::any_partition, bunch, [&](Particle& p, std::size_t) { face_kick(p, f, 1 / p.Pc); });
}

// The thin combined-function kick of a zero-length bend, the fraction
// (b - a)/N of it: the dipole, whose frame turns by the angle while a
// particle turns by angle/p_rel (the limit of the thick map at fixed
// angle), dPx = f angle (Pc - P0) with P0 = (P/Q) Q; K1L and K2L of the
// reference momentum; with a frame curvature h the weak focusing h angle of
// the slice of arc angle/h it stands for (0 as constructed):
// dPx -= f (K1L + h angle) P0 x, dPy += f K1L P0 y (x, y in m; MeV/c), at
// constant |P|.  A particle at x travels f angle x (mm) further (the thick
// map's h x s in the limit), which pairs with the kick's dependence on Pc:
// its time advances by that over beta.  A bend of no angle, curvature or
// multipoles (a DIPEDGE's body) kicks by nothing.
bool SBend::thin_body(Particle& p, int a, int b, int N) const {
  if (angle == 0 && K1L == 0 && K2L == 0) return true;
  const double f = static_cast<double>(b - a) / N;
  const ThinDipoleConstants c = thin_dipole_constants(f, angle, P_over_Q, K1L, K2L, h);
  return map_particle_coordinates(p, 0, thin_dipole_map(c));
}

SBend::ChunkKernel SBend::chunk_kernel() const {
  if (L != 0) return ChunkKernel::thick;
  if (!faces_in_body) return ChunkKernel::none;
  Face const& f = entrance_face;
  if (!f.active && !exit_face.active) return ChunkKernel::thin_dipole;
  if (angle == 0 && K1L == 0 && K2L == 0 && f.active && f.first && !exit_face.active) return ChunkKernel::face;
  return ChunkKernel::none;
}

bool SBend::maps_columns() const {
  const ChunkKernel kernel = chunk_kernel();
  return kernel == ChunkKernel::face || kernel == ChunkKernel::thin_dipole;
}

bool SBend::map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  switch (chunk_kernel()) {
    case ChunkKernel::thick: return body_chunk(records, n, backward, part);
    case ChunkKernel::none: return Element::map_chunk(records, n, backward, part);
    default: break;
  }
  // In columns, a chunk at a time (on the stack of the part that runs it).
  RecordColumns columns;
  bool lost = false;
  for (std::size_t i = 0; i < n; i += RecordColumns::capacity) {
    columns.load(records + i, std::min(RecordColumns::capacity, n - i));
    if (SBend::map_columns(columns, backward, part)) lost = true;
    columns.store();
  }
  return lost;
}

bool SBend::map_columns(RecordColumns& columns, bool backward, unsigned long part) const {
  const int N = call_steps();
  const double S_entrance = StepFraction(backward ? N : 0, N).of(tracking_length());
  bool lost;
  switch (chunk_kernel()) {
    case ChunkKernel::face: {
      Face const& f = entrance_face;
      const FaceLaneConstants k =
          face_map_constants(K0 * P_over_Q, f.sigma_tan_E * K1 * P_over_Q, f.cos_turn, f.sin_turn, f.sign, f.psi_per_k0);
      const double S_face = f.sigma > 0 ? 0 : L;  // the first face
      const int unit = vector_unit();
      lost = map_entries(
          columns, unit, S_entrance,
          [&, parts = (k.turned ? 1 : 0) | (k.with_psi ? 2 : 0) | (k.wedge ? 4 : 0)](std::size_t i, bool& lost_here) {
            return face_block(unit, parts, columns, i, k, S_entrance, lost_here);
          },
          [&](std::size_t i) { return map_entry(columns, i, S_face, first_face_map(k)); });
      break;
    }
    case ChunkKernel::thin_dipole: {
      const int a = backward ? N : 0, b = backward ? 0 : N;
      const double f = static_cast<double>(b - a) / N;
      const ThinDipoleConstants d = thin_dipole_constants(f, angle, P_over_Q, K1L, K2L, h);
      // A bend that kicks by nothing (thin_body) only refuses.
      const bool kicks = !(angle == 0 && K1L == 0 && K2L == 0);
      const int unit = kicks ? vector_unit() : 0;
      lost = map_entries(
          columns, unit, S_entrance,
          [&](std::size_t i, bool& lost_here) {
            if (d.multipoles)
              return unit == 2 ? avx512_lanes::thin_dipole_block<true>(columns, i, d, S_entrance, lost_here)
                               : avx2_lanes::thin_dipole_block<true>(columns, i, d, S_entrance, lost_here);
            return unit == 2 ? avx512_lanes::thin_dipole_block<false>(columns, i, d, S_entrance, lost_here)
                             : avx2_lanes::thin_dipole_block<false>(columns, i, d, S_entrance, lost_here);
          },
          [&](std::size_t i) { return kicks && map_entry(columns, i, 0, thin_dipole_map(d)); });
      break;
    }
    default: return Element::map_columns(columns, backward, part);
  }
  // map_particle's exit aperture.
  if (exit_aperture_of_call()) {
    const double S_exit = backward ? 0.0 : tracking_length();
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns.alive(i) && !is_point_inside_aperture(columns.x[i], columns.y[i])) {
        columns.S_lost[i] = S_exit;
        lost = true;
      }
  }
  return lost;
}

void set_face_lanes(FaceLanes form) {
  asked_unit = form == FaceLanes::best ? -1 : form == FaceLanes::scalar ? 0 : form == FaceLanes::avx2 ? 1 : 2;
}
