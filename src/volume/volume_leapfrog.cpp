#include "volume/volume_leapfrog.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "beam/safe_norms.hpp"
#include "runtime/constants.hpp"
#include "runtime/parallel_for.hpp"

namespace {

using ZLV::volume::leapfrog_lanes;
using ZLV::volume::LeapfrogChunk;

constexpr std::uint64_t interrupt_poll_steps = 256;
constexpr double eV_per_MeV_per_mm = 1e9;  // (V/m) x e  ->  MeV per mm

// Lanes of L doubles (L = 2: the SSE2 form every x86-64 machine has, L = 4:
// the AVX2 form); a machine always takes the same one, and both give the
// same bits.  Comparisons give masks of all ones or zeros per lane.
template <int L>
struct Lanes {
  typedef double V __attribute__((vector_size(8 * L)));
  typedef std::int64_t M __attribute__((vector_size(8 * L)));
};

template <int L>
struct State {
  typedef typename Lanes<L>::V V;
  typedef typename Lanes<L>::M M;
  static constexpr int NV = int(leapfrog_lanes) / L;
  // The ODE state of the particle alone: X, Y, Z (mm), P (MeV/c), the
  // proper time elapsed (mm/c), the spin; W (MeV) and beta of the momentum
  // after the last kick.
  V X[NV], Y[NV], Z[NV], Px[NV], Py[NV], Pz[NV], tau[NV], Sx[NV], Sy[NV], Sz[NV];
  V W[NV], bx[NV], by[NV], bz[NV];
  // Per particle: mass (MeV/c^2), Q / 1e9, window (mm/c), lifetime (mm/c).
  V mass[NV], kq[NV], t0[NV], t1[NV], life[NV];
  // The field of the last lookup as Q E / 1e9 and Q cB / 1e9 (MeV/c per
  // mm/c), the terms of Boris's push.
  V kEx[NV], kEy[NV], kEz[NV], kBx[NV], kBy[NV], kBz[NV];
  M stepping[NV], lost[NV];
  V t_lost[NV];
  // ZLV::volume::LeapfrogKicks of every lane.
  M started[NV], cut_first[NV], whole_end[NV];
  V h_last[NV], b_last[NV];
};

// Vectors are filled through references, so that no function passes one
// by value (an ABI that would differ between the two forms).
template <class V>
inline __attribute__((always_inline)) void splat(V& v, double x) {
  v = x - V{};  // x - (+0) is x for every x, -0 included
}

// Whether any lane of m is set: the halves folded onto each other.
template <int L>
inline __attribute__((always_inline)) bool any_set(typename Lanes<L>::M const& m) {
  typedef typename Lanes<L>::M M;
  M t = m;
  if constexpr (L == 4) {
    t |= __builtin_shuffle(t, M{2, 3, 0, 1});
    t |= __builtin_shuffle(t, M{1, 0, 3, 2});
  } else {
    t |= __builtin_shuffle(t, M{1, 0});
  }
  return t[0] != 0;
}

// The summed field at the lanes' points (time t per lane) where `want` is
// set, as the terms of the kick (State::kEx ...); lanes whose field is undefined (Ex NaN) come back
// in `bad`.  With slabs the sum is the slab test of every placement in
// order; a lane whose offsets from an origin are not finite, and every lane
// without slabs, takes the field sum itself.  Every statement runs over all
// the vectors of the block in turn, so that their chains of dependent
// operations overlap.
template <int L>
inline __attribute__((always_inline)) void force(State<L>& s, typename Lanes<L>::M const* want,
                                                 typename Lanes<L>::V const* t, LeapfrogChunk const& c,
                                                 typename Lanes<L>::M* bad) {
  typedef typename Lanes<L>::V V;
  typedef typename Lanes<L>::M M;
  constexpr int NV = State<L>::NV;
  StaticVector<3> const& sE = c.field->get_static_E();
  StaticVector<3> const& sB = c.field->get_static_B();
  V Ex[NV], Ey[NV], Ez[NV], Bx[NV], By[NV], Bz[NV];
  M by_lane[NV];
  for (int v = 0; v < NV; ++v) {
    splat(Ex[v], sE[0]);
    splat(Ey[v], sE[1]);
    splat(Ez[v], sE[2]);
    splat(Bx[v], sB[0]);
    splat(By[v], sB[1]);
    splat(Bz[v], sB[2]);
    by_lane[v] = want[v];
  }
  if (c.slabs != nullptr) {
    M finite[NV];
    for (int v = 0; v < NV; ++v) finite[v] = want[v] == want[v];  // all set
    for (VolumeFieldSum::Slab const& slab : *c.slabs)
      for (int v = 0; v < NV; ++v) {
        const V dx = s.X[v] - slab.origin[0], dy = s.Y[v] - slab.origin[1], dz = s.Z[v] - slab.origin[2];
        // x - x is 0 exactly for a finite x, NaN otherwise.
        finite[v] &= ((dx - dx) == 0) & ((dy - dy) == 0) & ((dz - dz) == 0);
        const M in = (dz >= 0) & (dz < slab.length) & ~((dz < 0) | (dz > slab.z_max));
        Ex[v] = in ? Ex[v] + slab.E[0] : Ex[v];
        Ey[v] = in ? Ey[v] + slab.E[1] : Ey[v];
        Ez[v] = in ? Ez[v] + slab.E[2] : Ez[v];
        Bx[v] = in ? Bx[v] + slab.B[0] : Bx[v];
        By[v] = in ? By[v] + slab.B[1] : By[v];
        Bz[v] = in ? Bz[v] + slab.B[2] : Bz[v];
      }
    for (int v = 0; v < NV; ++v) by_lane[v] = want[v] & ~finite[v];  // lanes the slabs cannot take
  }
  bool fallback = false;
  for (int v = 0; v < NV; ++v) fallback = fallback || any_set<L>(by_lane[v]);
  if (fallback)
    for (int v = 0; v < NV; ++v)
      for (int l = 0; l < L; ++l) {
        if (by_lane[v][l] == 0) continue;
        const Element::Field EB = (*c.field)(s.X[v][l], s.Y[v][l], s.Z[v][l], t[v][l]);
        Ex[v][l] = EB.first[0];
        Ey[v][l] = EB.first[1];
        Ez[v][l] = EB.first[2];
        Bx[v][l] = EB.second[0];
        By[v][l] = EB.second[1];
        Bz[v][l] = EB.second[2];
      }
  for (int v = 0; v < NV; ++v) {
    bad[v] = want[v] & (Ex[v] != Ex[v]);
    const V cBx = Bx[v] * ZLV::clight, cBy = By[v] * ZLV::clight, cBz = Bz[v] * ZLV::clight;  // V/m
    s.kEx[v] = s.kq[v] * Ex[v];
    s.kEy[v] = s.kq[v] * Ey[v];
    s.kEz[v] = s.kq[v] * Ez[v];
    s.kBx[v] = s.kq[v] * cBx;
    s.kBy[v] = s.kq[v] * cBy;
    s.kBz[v] = s.kq[v] * cBz;
  }
}

// ZLV::norm4(m, a, b, c) of every vector: scaled by the largest magnitude
// (a NaN passed over), the largest itself when it is 0 or not finite.
template <int L, class Root>
inline __attribute__((always_inline)) void norm4(typename Lanes<L>::V* out, typename Lanes<L>::V const* m,
                                                 typename Lanes<L>::V const* a, typename Lanes<L>::V const* b,
                                                 typename Lanes<L>::V const* c, Root root) {
  typedef typename Lanes<L>::V V;
  typedef typename Lanes<L>::M M;
  constexpr int NV = State<L>::NV;
  V top[NV], sum[NV];
  for (int v = 0; v < NV; ++v) {
    splat(top[v], 0.0);
    // fabs by the sign only: a NaN stays NaN and loses the comparison.
    V fa = m[v] < 0 ? -m[v] : m[v];
    top[v] = fa > top[v] ? fa : top[v];
    fa = a[v] < 0 ? -a[v] : a[v];
    top[v] = fa > top[v] ? fa : top[v];
    fa = b[v] < 0 ? -b[v] : b[v];
    top[v] = fa > top[v] ? fa : top[v];
    fa = c[v] < 0 ? -c[v] : c[v];
    top[v] = fa > top[v] ? fa : top[v];
  }
  for (int v = 0; v < NV; ++v) {
    const V r0 = m[v] / top[v], r1 = a[v] / top[v], r2 = b[v] / top[v], r3 = c[v] / top[v];
    splat(sum[v], 0.0);
    sum[v] += r0 * r0;
    sum[v] += r1 * r1;
    sum[v] += r2 * r2;
    sum[v] += r3 * r3;
  }
  for (int v = 0; v < NV; ++v) root(sum[v]);
  for (int v = 0; v < NV; ++v) {
    const M special = (top[v] == 0) | ((top[v] - top[v]) != 0);
    const V n = top[v] * sum[v];
    out[v] = special ? top[v] : n;
  }
}

// Boris's push (ZLV::volume::boris_rotation) of the momenta P of every
// vector over the kick tau per lane (mm/c), with the terms kE, kB of the
// field (MeV/c per mm/c); the arithmetic of the one-particle form.
template <int L, class Root>
inline __attribute__((always_inline)) void boris(typename Lanes<L>::V* Px, typename Lanes<L>::V* Py,
                                                 typename Lanes<L>::V* Pz, State<L> const& s,
                                                 typename Lanes<L>::V const* kEx, typename Lanes<L>::V const* kEy,
                                                 typename Lanes<L>::V const* kEz, typename Lanes<L>::V const* kBx,
                                                 typename Lanes<L>::V const* kBy, typename Lanes<L>::V const* kBz,
                                                 typename Lanes<L>::V const* tau, Root root) {
  typedef typename Lanes<L>::V V;
  constexpr int NV = State<L>::NV;
  V half[NV], W[NV];
  for (int v = 0; v < NV; ++v) {
    half[v] = tau[v] / 2.0;
    ZLV::volume::boris_electric_half(Px[v], Py[v], Pz[v], kEx[v], kEy[v], kEz[v], half[v]);
  }
  norm4<L>(W, s.mass, Px, Py, Pz, root);
  for (int v = 0; v < NV; ++v) {
    ZLV::volume::boris_rotation(Px[v], Py[v], Pz[v], kBx[v], kBy[v], kBz[v], half[v], W[v]);
    ZLV::volume::boris_electric_half(Px[v], Py[v], Pz[v], kEx[v], kEy[v], kEz[v], half[v]);
  }
}

// Sub-steps i, i+1, ... of the common case (every lane active, none lost,
// the field a sum of slabs) with the arithmetic of the general loop: stops
// before a sub-step in which a lane's offsets are not finite or its field
// is undefined or that the end time cuts short (i is then that sub-step,
// the state as before it), or at the end of the chunk.  True when the
// chunk's sub-steps are all done (the clamped end reached included).
template <int L, class Root>
inline __attribute__((always_inline)) bool fast_steps(State<L>& s, LeapfrogChunk const& c, std::uint64_t& i,
                                                      Root root) {
  typedef typename Lanes<L>::V V;
  typedef typename Lanes<L>::M M;
  constexpr int NV = State<L>::NV;
  // The slab sum of force() without its masks and its lane-by-lane field
  // sum, which this loop leaves to the general one (calling force() here
  // made a step in one uniform field about 30 % slower).
  std::vector<VolumeFieldSum::Slab> const& slabs = *c.slabs;
  StaticVector<3> const& sE = c.field->get_static_E();
  StaticVector<3> const& sB = c.field->get_static_B();
  for (; i < c.k; ++i) {
    const double ti = c.t_c + double(i) * c.dt, whole = ti + c.dt, ei = c.clamp(whole);
    if (!c.backward ? ei <= ti : ei >= ti) return true;
    // A sub-step cut short by the end time weighs its kick otherwise
    // (LeapfrogKicks): the general loop takes it.
    if (ei != whole) return false;
    if (i % interrupt_poll_steps == 0) ZLV::check_interrupt_in_part();
    const double h = ei - ti, kick = i == 0 ? h / 2 : h, dS = h * 0.0;
    V E[3][NV] = {}, B[3][NV] = {};
    for (int v = 0; v < NV; ++v)
      for (int j = 0; j < 3; ++j) {
        splat(E[j][v], sE[j]);
        splat(B[j][v], sB[j]);
      }
    M odd = E[0][0] != E[0][0];  // none set
    for (VolumeFieldSum::Slab const& slab : slabs)
      for (int v = 0; v < NV; ++v) {
        const V dx = s.X[v] - slab.origin[0], dy = s.Y[v] - slab.origin[1], dz = s.Z[v] - slab.origin[2];
        // The sum is finite only when all three are (or goes to the
        // general loop when it overflows, which is exact too).
        const V sum = dx + dy + dz;
        odd |= (sum - sum) != 0;
        const M in = (dz >= 0) & (dz < slab.length) & ~((dz < 0) | (dz > slab.z_max));
        // A zero component adds nothing: the sums hold no -0.
        for (int j = 0; j < 3; ++j) {
          if (slab.E[j] != 0) E[j][v] = in ? E[j][v] + slab.E[j] : E[j][v];
          if (slab.B[j] != 0) B[j][v] = in ? B[j][v] + slab.B[j] : B[j][v];
        }
      }
    for (int v = 0; v < NV; ++v) odd |= E[0][v] != E[0][v];
    if (any_set<L>(odd)) return false;
    V Px[NV], Py[NV], Pz[NV], W[NV], kE[3][NV], kB[3][NV], tau[NV], vkick;
    splat(vkick, kick);
    for (int v = 0; v < NV; ++v) {
      for (int j = 0; j < 3; ++j) {
        kE[j][v] = s.kq[v] * E[j][v];
        kB[j][v] = s.kq[v] * (B[j][v] * ZLV::clight);  // cB in V/m
      }
      tau[v] = vkick;
      Px[v] = s.Px[v];
      Py[v] = s.Py[v];
      Pz[v] = s.Pz[v];
    }
    boris<L>(Px, Py, Pz, s, kE[0], kE[1], kE[2], kB[0], kB[1], kB[2], tau, root);
    norm4<L>(W, s.mass, Px, Py, Pz, root);
    // The proper time is not summed here: with an infinite lifetime it
    // changes nothing as long as every m/W is a number (W finite and not 0;
    // else the general loop takes the sub-step).
    for (int v = 0; v < NV; ++v) odd |= (W[v] == 0) | ((W[v] - W[v]) != 0);
    if (any_set<L>(odd)) return false;
    for (int v = 0; v < NV; ++v) {
      s.Px[v] = Px[v];
      s.Py[v] = Py[v];
      s.Pz[v] = Pz[v];
      s.W[v] = W[v];
      s.bx[v] = Px[v] / W[v];
      s.by[v] = Py[v] / W[v];
      s.bz[v] = Pz[v] / W[v];
      s.X[v] += s.bx[v] * h;
      s.Y[v] += s.by[v] * h;
      s.Z[v] += s.bz[v] * h;
      s.Sx[v] += dS;
      s.Sy[v] += dS;
      s.Sz[v] += dS;
    }
  }
  return false;
}

template <int L, class Root>
inline __attribute__((always_inline)) void leapfrog(ParticleT* const* particles, LeapfrogChunk const& c, Root root) {
  typedef typename Lanes<L>::V V;
  typedef typename Lanes<L>::M M;
  constexpr int NV = State<L>::NV;
  State<L> s;
  {
    // Gathered lane by lane into plain rows, then read as vectors.
    enum { rX, rY, rZ, rPx, rPy, rPz, rSx, rSy, rSz, rW, rbx, rby, rbz, rmass, rkq, rt0, rt1, rlife, rows };
    alignas(64) double row[rows][leapfrog_lanes];
    for (std::size_t j = 0; j < leapfrog_lanes; ++j) {
      ParticleT const& p = *particles[j];
      row[rX][j] = p.X;
      row[rY][j] = p.Y;
      row[rZ][j] = p.Z;
      row[rPx][j] = p.Px;
      row[rPy][j] = p.Py;
      row[rPz][j] = p.Pz;
      row[rSx][j] = p.Sx;
      row[rSy][j] = p.Sy;
      row[rSz][j] = p.Sz;
      const double W = ZLV::norm4(p.mass, p.Px, p.Py, p.Pz);
      row[rW][j] = W;
      row[rbx][j] = p.Px / W;
      row[rby][j] = p.Py / W;
      row[rbz][j] = p.Pz / W;
      row[rmass][j] = p.mass;
      row[rkq][j] = p.Q / eV_per_MeV_per_mm;
      row[rt0][j] = p.t0;
      row[rt1][j] = p.t1;
      row[rlife][j] = p.lifetime;
    }
    V* const to[rows] = {s.X, s.Y, s.Z, s.Px, s.Py, s.Pz, s.Sx, s.Sy, s.Sz, s.W, s.bx, s.by, s.bz, s.mass, s.kq, s.t0, s.t1, s.life};
    for (int r = 0; r < rows; ++r)
      for (int v = 0; v < NV; ++v) __builtin_memcpy(&to[r][v], &row[r][v * L], sizeof(V));
    for (int v = 0; v < NV; ++v) {
      splat(s.tau[v], 0.0);
      splat(s.t_lost[v], 0.0);
    }
  }
  V zero;
  splat(zero, 0.0);
  for (int v = 0; v < NV; ++v) {
    s.stepping[v] = zero == zero;
    s.lost[v] = zero != zero;
    s.started[v] = s.cut_first[v] = s.whole_end[v] = zero != zero;
    s.h_last[v] = zero;
    s.b_last[v] = zero;
  }
  const double t_c = c.t_c, dt = c.dt;
  std::uint64_t i = 0;
  bool ended = false;
  // The common case first: every lane inside its window over the whole
  // chunk (the sub-step times are monotonic, so the first and the last
  // bound them), lifetimes infinite, the field a sum of slabs.  Then every
  // lane steps every sub-step and none is lost: no masks.  A sub-step where
  // a lane meets anything else (a point whose offsets are not finite, an
  // undefined field) is left, untouched, to the general loop below, which
  // goes on from there.
  if (c.slabs != nullptr && c.k > 0) {
    const double e_last = c.clamp(t_c + double(c.k - 1) * dt + dt);
    bool fast = true;
    for (std::size_t j = 0; j < leapfrog_lanes && fast; ++j) {
      ParticleT const& p = *particles[j];
      fast = p.lifetime == std::numeric_limits<double>::infinity() &&
             (!c.backward ? p.t0 < t_c && p.t1 > e_last : p.t1 > t_c && p.t0 < e_last);
    }
    if (fast) ended = fast_steps<L>(s, c, i, root);
    if (i > 0) {
      // Every lane took sub-steps 0 .. i-1 whole from their start.
      const double t_last = t_c + double(i - 1) * dt, whole = t_last + dt, e_last_taken = c.clamp(whole);
      const M last_whole = i == c.k && e_last_taken == whole ? zero == zero : zero != zero;
      for (int v = 0; v < NV; ++v) {
        s.started[v] = zero == zero;
        s.cut_first[v] = zero != zero;
        s.whole_end[v] = last_whole;
        splat(s.h_last[v], e_last_taken - t_last);
        splat(s.b_last[v], e_last_taken);
      }
    }
  }
  for (; i < c.k && !ended; ++i) {
    const double ti = t_c + double(i) * dt, whole = ti + dt, ei = c.clamp(whole);
    if (!c.backward ? ei <= ti : ei >= ti) break;
    if (i % interrupt_poll_steps == 0) ZLV::check_interrupt_in_part();
    V vti, vei, vwhole;
    splat(vti, ti);
    splat(vei, ei);
    splat(vwhole, whole);
    const M last = i + 1 == c.k ? zero == zero : zero != zero;
    // The window: waiting lanes sit the sub-step out, ended ones stop.
    M act[NV];
    V a[NV], b[NV];
    bool active = false;
    for (int v = 0; v < NV; ++v) {
      if (!c.backward) {
        const M waiting = s.t0[v] > vei;
        s.stepping[v] &= ~(~waiting & (vti > s.t1[v]));
        act[v] = s.stepping[v] & ~waiting;
        a[v] = s.t0[v] < vti ? vti : s.t0[v];  // std::max(t0, ti)
        b[v] = vei < s.t1[v] ? vei : s.t1[v];  // std::min(t1, ei)
      } else {
        s.stepping[v] &= ~(vti < s.t0[v]);
        const M waiting = vei > s.t1[v];
        act[v] = s.stepping[v] & ~waiting;
        a[v] = vti < s.t1[v] ? vti : s.t1[v];  // std::min(t1, ti)
        b[v] = s.t0[v] < vei ? vei : s.t0[v];  // std::max(t0, ei)
      }
      active = active || any_set<L>(act[v]);
    }
    if (active) {
      M bad[NV];
      force<L>(s, act, a, c, bad);
      V Px[NV], Py[NV], Pz[NV], W[NV], h[NV], tau[NV];
      for (int v = 0; v < NV; ++v) {
        s.lost[v] |= bad[v];
        s.t_lost[v] = bad[v] ? a[v] : s.t_lost[v];
        s.stepping[v] &= ~bad[v];
        act[v] &= ~bad[v];
        // Kick (LeapfrogKicks::step), then drift with the new momentum.
        h[v] = b[v] - a[v];
        const M first = ~s.started[v], merged = s.started[v] & (s.cut_first[v] | (b[v] != vwhole));
        const V kick = first ? h[v] / 2 : (merged ? (s.h_last[v] + h[v]) / 2 : h[v]);
        const M on = act[v];
        s.cut_first[v] = on ? first & (a[v] != vti) : s.cut_first[v];
        s.started[v] |= on;
        s.whole_end[v] = on ? last & (a[v] == vti) & (b[v] == vwhole) : s.whole_end[v];
        s.h_last[v] = on ? h[v] : s.h_last[v];
        s.b_last[v] = on ? b[v] : s.b_last[v];
        tau[v] = kick;
        Px[v] = s.Px[v];
        Py[v] = s.Py[v];
        Pz[v] = s.Pz[v];
      }
      boris<L>(Px, Py, Pz, s, s.kEx, s.kEy, s.kEz, s.kBx, s.kBy, s.kBz, tau, root);
      norm4<L>(W, s.mass, Px, Py, Pz, root);
      for (int v = 0; v < NV; ++v) {
        const V bx = Px[v] / W[v], by = Py[v] / W[v], bz = Pz[v] / W[v];
        const V X = s.X[v] + bx * h[v], Y = s.Y[v] + by * h[v], Z = s.Z[v] + bz * h[v];
        const V tau = s.tau[v] - s.mass[v] / W[v] * h[v];
        const V dS = h[v] * 0.0;  // the spin's derivative is 0 here
        const M on = act[v];
        s.Px[v] = on ? Px[v] : s.Px[v];
        s.Py[v] = on ? Py[v] : s.Py[v];
        s.Pz[v] = on ? Pz[v] : s.Pz[v];
        s.W[v] = on ? W[v] : s.W[v];
        s.bx[v] = on ? bx : s.bx[v];
        s.by[v] = on ? by : s.by[v];
        s.bz[v] = on ? bz : s.bz[v];
        s.X[v] = on ? X : s.X[v];
        s.Y[v] = on ? Y : s.Y[v];
        s.Z[v] = on ? Z : s.Z[v];
        s.tau[v] = on ? tau : s.tau[v];
        s.Sx[v] = on ? s.Sx[v] + dS : s.Sx[v];
        s.Sy[v] = on ? s.Sy[v] + dS : s.Sy[v];
        s.Sz[v] = on ? s.Sz[v] + dS : s.Sz[v];
        // Its proper lifetime run out: lost at the start of the sub-step.
        const M died = on & ((s.life[v] + s.tau[v]) <= 0);
        s.lost[v] |= died;
        s.t_lost[v] = died ? a[v] : s.t_lost[v];
        s.stepping[v] &= ~died;
      }
    }
    bool any = false;
    for (int v = 0; v < NV; ++v) any = any || any_set<L>(s.stepping[v]);
    if (!any) break;
  }
  // The closing half kick of every lane not lost that took a sub-step in
  // the chunk: dt/2 at the chunk's end after a whole last sub-step, else
  // half the last sub-step where it ended (LeapfrogKicks).
  const double t_f = t_c + double(c.k) * dt;
  V vtf, half_dt;
  splat(vtf, t_f);
  splat(half_dt, dt / 2);
  V t_end[NV], half[NV];
  M want[NV];
  bool active = false;
  for (int v = 0; v < NV; ++v) {
    t_end[v] = s.whole_end[v] ? vtf : s.b_last[v];
    half[v] = s.whole_end[v] ? half_dt : s.h_last[v] / 2;
    want[v] = ~s.lost[v] & s.started[v];
    active = active || any_set<L>(want[v]);
  }
  if (active) {
    M bad[NV];
    force<L>(s, want, t_end, c, bad);
    V Px[NV], Py[NV], Pz[NV];
    for (int v = 0; v < NV; ++v) {
      Px[v] = s.Px[v];
      Py[v] = s.Py[v];
      Pz[v] = s.Pz[v];
    }
    boris<L>(Px, Py, Pz, s, s.kEx, s.kEy, s.kEz, s.kBx, s.kBy, s.kBz, half, root);
    for (int v = 0; v < NV; ++v) {
      s.lost[v] |= bad[v];
      s.t_lost[v] = bad[v] ? t_end[v] : s.t_lost[v];
      const M on = want[v] & ~bad[v];
      s.Px[v] = on ? Px[v] : s.Px[v];
      s.Py[v] = on ? Py[v] : s.Py[v];
      s.Pz[v] = on ? Pz[v] : s.Pz[v];
    }
  }
  // Scattered back through plain rows.
  enum { rX, rY, rZ, rPx, rPy, rPz, rtau, rSx, rSy, rSz, rt_lost, rows };
  alignas(64) double row[rows][leapfrog_lanes];
  alignas(64) std::int64_t lost[leapfrog_lanes];
  V const* const from[rows] = {s.X, s.Y, s.Z, s.Px, s.Py, s.Pz, s.tau, s.Sx, s.Sy, s.Sz, s.t_lost};
  for (int r = 0; r < rows; ++r)
    for (int v = 0; v < NV; ++v) __builtin_memcpy(&row[r][v * L], &from[r][v], sizeof(V));
  for (int v = 0; v < NV; ++v) __builtin_memcpy(&lost[v * L], &s.lost[v], sizeof(M));
  for (std::size_t j = 0; j < leapfrog_lanes; ++j) {
    ParticleT& p = *particles[j];
    p.X = row[rX][j];
    p.Y = row[rY][j];
    p.Z = row[rZ][j];
    p.Px = row[rPx][j];
    p.Py = row[rPy][j];
    p.Pz = row[rPz][j];
    p.lifetime += row[rtau][j];
    p.Sx = row[rSx][j];
    p.Sy = row[rSy][j];
    p.Sz = row[rSz][j];
    if (lost[j] != 0) p.lost_at(row[rt_lost][j]);
  }
}

typedef Lanes<2>::V V2;
typedef Lanes<4>::V V4;

void leapfrog_sse2(ParticleT* const* p, LeapfrogChunk const& c) {
  leapfrog<2>(p, c, [](V2& v) { v = __builtin_ia32_sqrtpd(v); });
}

__attribute__((target("avx2"))) void leapfrog_avx2(ParticleT* const* p, LeapfrogChunk const& c) {
  leapfrog<4>(p, c, [](V4& v) __attribute__((target("avx2"))) { v = __builtin_ia32_sqrtpd256(v); });
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

void ZLV::volume::leapfrog_block(ParticleT* const* p, LeapfrogChunk const& chunk, LeapfrogForm form) {
  if (form == LeapfrogForm::avx2 && !has_avx2()) form = LeapfrogForm::sse2;
  if (form == LeapfrogForm::avx2 || (form == LeapfrogForm::best && has_avx2()))
    leapfrog_avx2(p, chunk);
  else
    leapfrog_sse2(p, chunk);
}
