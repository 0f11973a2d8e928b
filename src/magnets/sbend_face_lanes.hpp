// The arithmetic of SBend's DIPEDGE face and thin dipole (sbend_faces.cpp),
// written once over a number type T and its mask M, and included there once
// for the scalar map (T = double, M = bool) and once per vector unit (T: K
// vectors of N doubles side by side, M: their masks), with no include
// guard.  The including namespace defines before it
//   ZLV_LANES_INLINE  the attributes of the functions here,
// and, for a vector unit (ZLV_LANES_VECTOR defined, under the instruction
// set's `#pragma GCC target`),
//   VN, MN          a vector of N doubles and its mask (N long longs),
//   N, K            the lanes of one vector and the vectors side by side,
//   native_root     the vector unit's square root of a VN,
//   native_bits     the bit mask of a MN's lanes (lane l: bit l),
//   native_pick     the lanes of a VN where a MN is set, of another elsewhere.
//
// The scalar map takes every branch of the map itself (a series' root form,
// atan and tan beyond their series, a turn beyond a right angle) and reports
// a loss in the mask a map returns.  The lanes take the same operations in
// the same order (square roots, quotients, products and sums are correctly
// rounded in the vector unit as in the scalar one, and nothing is fused: the
// same bits), the series' longer forms where any lane needs them; a lane
// that would take a rare branch, or is lost, is marked in the returned mask
// and left to the scalar map.  K vectors side by side overlap their chains
// of dependent operations (roots and quotients of long latency); the face
// overlaps those of many groups by running each of its parts over the
// groups of a block in turn (face_block), a group of one vector each.

#ifdef ZLV_LANES_VECTOR

constexpr std::size_t width = N * K;

struct V8 {
  VN v[K];
};
struct M8 {
  MN v[K];
};
#define ZLV_LANES(...)                     \
  V8 r;                                    \
  for (int k = 0; k < K; ++k) __VA_ARGS__; \
  return r
#define ZLV_MASKS(...)                     \
  M8 r;                                    \
  for (int k = 0; k < K; ++k) __VA_ARGS__; \
  return r
ZLV_LANES_INLINE V8 operator+(V8 a, V8 b) { ZLV_LANES(r.v[k] = a.v[k] + b.v[k]); }
ZLV_LANES_INLINE V8 operator-(V8 a, V8 b) { ZLV_LANES(r.v[k] = a.v[k] - b.v[k]); }
ZLV_LANES_INLINE V8 operator*(V8 a, V8 b) { ZLV_LANES(r.v[k] = a.v[k] * b.v[k]); }
ZLV_LANES_INLINE V8 operator/(V8 a, V8 b) { ZLV_LANES(r.v[k] = a.v[k] / b.v[k]); }
ZLV_LANES_INLINE V8 operator+(V8 a, double b) { ZLV_LANES(r.v[k] = a.v[k] + b); }
ZLV_LANES_INLINE V8 operator-(V8 a, double b) { ZLV_LANES(r.v[k] = a.v[k] - b); }
ZLV_LANES_INLINE V8 operator*(V8 a, double b) { ZLV_LANES(r.v[k] = a.v[k] * b); }
ZLV_LANES_INLINE V8 operator+(double a, V8 b) { ZLV_LANES(r.v[k] = a + b.v[k]); }
ZLV_LANES_INLINE V8 operator-(double a, V8 b) { ZLV_LANES(r.v[k] = a - b.v[k]); }
ZLV_LANES_INLINE V8 operator*(double a, V8 b) { ZLV_LANES(r.v[k] = a * b.v[k]); }
ZLV_LANES_INLINE V8 operator/(double a, V8 b) { ZLV_LANES(r.v[k] = a / b.v[k]); }
ZLV_LANES_INLINE V8 operator-(V8 a) { ZLV_LANES(r.v[k] = -a.v[k]); }
ZLV_LANES_INLINE M8 operator<(V8 a, double b) { ZLV_MASKS(r.v[k] = a.v[k] < b); }
ZLV_LANES_INLINE M8 operator<=(V8 a, double b) { ZLV_MASKS(r.v[k] = a.v[k] <= b); }
ZLV_LANES_INLINE M8 operator>(V8 a, double b) { ZLV_MASKS(r.v[k] = a.v[k] > b); }
ZLV_LANES_INLINE M8 operator>=(V8 a, double b) { ZLV_MASKS(r.v[k] = a.v[k] >= b); }
ZLV_LANES_INLINE M8 operator==(V8 a, double b) { ZLV_MASKS(r.v[k] = a.v[k] == b); }
ZLV_LANES_INLINE M8 operator<=(V8 a, V8 b) { ZLV_MASKS(r.v[k] = a.v[k] <= b.v[k]); }
ZLV_LANES_INLINE M8 operator==(V8 a, V8 b) { ZLV_MASKS(r.v[k] = a.v[k] == b.v[k]); }
ZLV_LANES_INLINE M8 operator&(M8 a, M8 b) { ZLV_MASKS(r.v[k] = a.v[k] & b.v[k]); }
ZLV_LANES_INLINE M8 operator|(M8 a, M8 b) { ZLV_MASKS(r.v[k] = a.v[k] | b.v[k]); }
ZLV_LANES_INLINE M8 operator!(M8 a) { ZLV_MASKS(r.v[k] = ~a.v[k]); }
ZLV_LANES_INLINE M8& operator|=(M8& a, M8 b) { return a = a | b; }

ZLV_LANES_INLINE V8 pick(M8 m, V8 a, V8 b) { ZLV_LANES(r.v[k] = native_pick(m.v[k], a.v[k], b.v[k])); }
ZLV_LANES_INLINE int bits(M8 m) {
  int b = 0;
  for (int k = 0; k < K; ++k) b |= native_bits(m.v[k]) << (N * k);
  return b;
}
ZLV_LANES_INLINE bool any(M8 m) { return bits(m) != 0; }
ZLV_LANES_INLINE bool all(M8 m) { return bits(m) == (1 << width) - 1; }
ZLV_LANES_INLINE V8 root(V8 a) { ZLV_LANES(r.v[k] = native_root(a.v[k])); }
ZLV_LANES_INLINE V8 magnitude(V8 a) {
  constexpr long long m = 0x7fffffffffffffffLL;
  ZLV_LANES(r.v[k] = (VN)((MN)a.v[k] & (MN{} | m)));
}
#undef ZLV_LANES
#undef ZLV_MASKS

using T = V8;
using M = M8;
// A lane that would take a rare branch is left to the scalar map.
#define ZLV_LANES_RARE(mask, off, ...) off |= (mask)

#else

using T = double;
using M = bool;
inline double pick(bool m, double a, double b) { return m ? a : b; }
inline bool any(bool m) { return m; }
inline bool all(bool m) { return m; }
inline double root(double a) { return std::sqrt(a); }
inline double magnitude(double a) { return std::fabs(a); }
// The scalar map takes the rare branch itself.
#define ZLV_LANES_RARE(mask, off, ...) \
  static_cast<void>(off);              \
  if (mask) {                          \
    __VA_ARGS__;                       \
  }

#endif

// ------------------------------------------------------------------ series

// ZLV::inverse_sqrt_one_plus_mrad2 and inverse_sqrt_one_minus_mrad2
// (canonical_slopes.hpp), 1/sqrt(1 +- a/10^6) for a = x'^2 + y'^2 or
// u^2 + v^2 (mrad^2): their expressions, each lane by its own branch
// (wide: whether any lane is beyond 1 mrad^2).
ZLV_LANES_INLINE T inverse_sqrt_one_plus_mrad2(T a, bool& wide) {
  T r = (1.0 - 0.5e-6 * a) + 0.375e-12 * (a * a);
  const M beyond1 = !(a <= 1.0);
  wide = any(beyond1);
  if (wide) {
    const T a2 = a * a;
    T r2 = ((1.0 - 0.5e-6 * a) + a2 * (0.375e-12 - 0.3125e-18 * a)) + a2 * a2 * 0.2734375e-24;
    const M beyond100 = !(a <= 100.0);
    if (any(beyond100)) r2 = pick(beyond100, 1.0 / root(1.0 + a * 1e-6), r2);
    r = pick(beyond1, r2, r);
  }
  return r;
}
ZLV_LANES_INLINE T inverse_sqrt_one_plus_mrad2(T a) {
  bool wide;
  return inverse_sqrt_one_plus_mrad2(a, wide);
}
ZLV_LANES_INLINE T inverse_sqrt_one_minus_mrad2(T a) {
  T r = (1.0 + 0.5e-6 * a) + 0.375e-12 * (a * a);
  const M beyond1 = !(a <= 1.0);
  if (any(beyond1)) {
    const T a2 = a * a;
    T r2 = ((1.0 + 0.5e-6 * a) + a2 * (0.375e-12 + 0.3125e-18 * a)) + a2 * a2 * 0.2734375e-24;
    const M beyond100 = !(a <= 100.0);
    if (any(beyond100)) r2 = pick(beyond100, 1.0 / root(1.0 - a * 1e-6), r2);
    r = pick(beyond1, r2, r);
  }
  return r;
}

// 1/sqrt(1 - e) for a small e of either sign: its binomial series to e^2
// where |e| <= 10^-6, to e^4 up to 10^-4 (the first term left out, 5/16 e^3
// or 63/256 e^5, below 4e-19), the root beyond; e >= 1 (no longitudinal
// momentum) is a loss, and so is a NaN unless nan_goes_on.
ZLV_LANES_INLINE T inverse_sqrt_one_minus(T e, M& off, bool nan_goes_on = false) {
  const T a = magnitude(e);
  T r = (1.0 + 0.5 * e) + 0.375 * (e * e);
  const M beyond1 = !(a <= 1e-6);
  if (any(beyond1)) {
    const T e2 = e * e;
    T r2 = ((1.0 + 0.5 * e) + e2 * (0.375 + 0.3125 * e)) + e2 * e2 * 0.2734375;
    const M beyond100 = !(a <= 1e-4);
    if (any(beyond100)) {
      off |= beyond100 & (nan_goes_on ? e >= 1.0 : !(e < 1.0));
      r2 = pick(beyond100, 1.0 / root(1.0 - e), r2);
    }
    r = pick(beyond1, r2, r);
  }
  return r;
}

// sqrt(1 + a/10^6) for a = x'^2 + y'^2 (mrad^2): its binomial series to
// (a/10^6)^2 where a <= 1, to (a/10^6)^5 up to 1000 (the first term left
// out, 1/16 (a/10^6)^3 or 21/1024 (a/10^6)^6, below 7e-20), the root beyond.
ZLV_LANES_INLINE T sqrt_one_plus_mrad2(T a) {
  const T r = a * 1e-6;
  T s = (1.0 + 0.5 * r) - 0.125 * (r * r);
  const M beyond1 = !(a <= 1.0);
  if (any(beyond1)) {
    const T r2 = r * r;
    T s2 = ((1.0 + 0.5 * r) + r2 * (-0.125 + 0.0625 * r)) + r2 * r2 * (-0.0390625 + 0.02734375 * r);
    const M beyond1000 = !(a <= 1000.0);
    if (any(beyond1000)) s2 = pick(beyond1000, root(1.0 + r), s2);
    s = pick(beyond1, s2, s);
  }
  return s;
}

// sqrt(1 - e) for a small e of either sign: its binomial series to e^2
// where |e| <= 10^-6, to e^4 up to 10^-4 (the first term left out, e^3/16
// or 7/256 e^5, below 1e-19), the root beyond; e >= 1 (no longitudinal
// momentum) is a loss, and so is a NaN.
ZLV_LANES_INLINE T sqrt_one_minus(T e, M& off) {
  const T a = magnitude(e);
  T r = 1.0 + e * (-0.5 - 0.125 * e);
  const M beyond1 = !(a <= 1e-6);
  if (any(beyond1)) {
    T r2 = 1.0 + e * (-0.5 + e * (-0.125 + e * (-0.0625 - 0.0390625 * e)));
    const M beyond100 = !(a <= 1e-4);
    if (any(beyond100)) {
      off |= beyond100 & !(e < 1.0);
      r2 = pick(beyond100, root(1.0 - e), r2);
    }
    r = pick(beyond1, r2, r);
  }
  return r;
}

// atan(z)/z: 1 - z^2/3 below 2^-13 (z^4/5 below 5e-17), to z^6/7 up to
// 2^-7 (z^8/9 below 2e-18), the quotients by 3, 5 and 7 taken as products;
// atan(z)/z beyond.
ZLV_LANES_INLINE T face_atanc(T z, M& off) {
  const T a = magnitude(z), z2 = z * z;
  T r = 1.0 - z2 * (1.0 / 3);
  const M longer = !(a < 0x1p-13);
  if (any(longer)) {
    r = pick(longer, 1.0 - z2 * (1.0 / 3 - z2 * (0.2 - z2 * (1.0 / 7))), r);
    ZLV_LANES_RARE(!(a < 0x1p-7), off, r = std::atan(z) / z);
  }
  return r;
}

// tan(psi) by its Taylor series for |psi| <= 0.1 (the first term left out
// below 1e-17 of the sum), the library's beyond.
ZLV_LANES_INLINE T face_tan(T psi, M& off) {
  const T v = psi * psi, v2 = v * v, v4 = v2 * v2;
  const T a = (1.0 + v * (1.0 / 3)) + v2 * (2.0 / 15 + v * (17.0 / 315));
  const T b = (62.0 / 2835 + v * (1382.0 / 155925)) + v2 * (21844.0 / 6081075 + v * (929569.0 / 638512875));
  T r = psi * (a + v4 * b);
  ZLV_LANES_RARE(!(magnitude(psi) <= 0.1), off, r = std::tan(psi));
  return r;
}

// ------------------------------------------------------------- the face

// The parts a face map takes (turned: the face has an angle; with_psi: a
// fringe field integral; wedge: the body's gradient): the members of a
// FaceLaneConstants for the scalar map, fixed at compile time for the
// lanes' kernels (FixedFaceForm), the same operations either way.
template <int parts>
struct FixedFaceForm {
  static constexpr bool turned = parts & 1, with_psi = parts & 2, wedge = parts & 4;
};

// The hard-edge fringe of the dipole in the frame of the face: the flow of
// the generator
//   G = c (k0/2) y^2 tan(phi - psi'),   tan(phi) = u/w,  w = sqrt(1 - u^2 - v^2),
// (phi the particle's horizontal angle to the face's normal, psi' = k0 times
// psi_per_k0 the fringe-field correction of the particle's own curvature,
// with the sign of the face), whose kick dv = -c k0 y tan(phi - psi') is the
// vertical edge lens k0 tan(E - psi) for a particle crossing at the face
// angle and turns with its crossing angle.  The particle turns in the
// fringe by its own k0, so psi follows it: the integration of a soft
// (tanh) edge of the same fringe integral gives the chromatic change of the
// lens of psi = k0 g fint (1 + sin^2 E)/cos E to 1e-4, and misses 2 % of it
// with the reference's K0.  dG/du and dG/dv move x and y, and G's
// dependence on |P| (at fixed Px, Py: through w and psi' = psi_per_k0 Q B/|P|)
// the time, -dG/d|P| over beta in the units of the particle's P:
//   dtau = (c k0 y^2/2) sec^2(phi - psi') (u/(w (u^2 + w^2)) - psi');
// u stays.  Solved by the implicit midpoint rule (symplectic for any
// generator) at ym = y + dy/2, vm = v + dv/2.
//
// The fixed point is iterated from dv = dy = 0, each iterate taking dy at
// the vm of its own new dv (Gauss-Seidel); an iterate's changes c_v of
// dv/2 and c_y of dy move the next one's by the derivatives of the
// iterate, to first order
//   c_v' = |hku vm/y| c_v + |dv/(4 y)| c_y,   c_y' = |hku| c_v' + |dy/y| c_y
// (hku = dy/vm: dv through w at vm and through ym, dy through vm and ym),
// factors of order k0 y^2 v and k0 y u, far below 1 for any beam that fits
// a magnet's gap.  The iteration ends after the second iterate, or any
// later one, whose changes foretell next ones below 2^-60 of the new v and
// y, five iterates at most.  The iterates carry hv = dv/2.  Their w
// follows from the w handed in, w^2 (1 - e) with e = (vm^2 - v^2)/w^2 of
// order k0 y^2 v, by the binomial series (no root).  With psi' = 0,
// sec^2(phi)/(w (u^2 + w^2)) = 1/w^3.
struct Fringe {
  T u, y0, v0, v2, w0, inv_w0, inv_w02;
  T ha;        // c k0/2 (1/mm)
  T psi, tp;   // psi' and tan(psi') (with psi)
};

// One iterate from hv = dv/2 and dy (first: from 0) to the next ones, with
// the dx, dtau and hku = dy/vm of its midpoint (mm).
template <class Form>
ZLV_LANES_INLINE void fringe_iterate(Fringe const& F, Form const& form, T hv, T dy, bool first, T& hv_next,
                                     T& dy_next, T& dx, T& dtau, T& hku, M& off) {
  T ym = F.y0, inv_w = F.inv_w0, w = F.w0;
  if (!first) {
    ym = F.y0 + 0.5 * dy;
    const T e = hv * (F.v2 + hv) * F.inv_w02;
    const T ce = inverse_sqrt_one_minus(e, off);
    inv_w = F.inv_w0 * ce;
    if (form.with_psi) w = F.w0 * ((1.0 - e) * ce);
  }
  T tn, ku;  // tan(phi - psi') and u sec^2(phi - psi')/(w (u^2 + w^2))
  if (!form.with_psi) {
    tn = F.u * inv_w;
    ku = tn * (inv_w * inv_w);
  } else {
    // One quotient for tan(phi - psi') = (u - tan(psi') w)/(w + u tan(psi'))
    // and 1/(u^2 + w^2).
    const T D = w + F.u * F.tp, S = F.u * F.u + w * w;
    const T R = 1.0 / (D * S);
    tn = (F.u - F.tp * w) * S * R;
    ku = (1.0 + tn * tn) * inv_w * (D * R) * F.u;
  }
  const T hy = F.ha * ym;
  hv_next = -(hy * tn);
  const T hy2 = hy * ym;  // c k0 ym^2/2
  hku = hy2 * ku;
  dy_next = hku * (F.v0 + hv_next);
  const T hs = hy2 * (1.0 + tn * tn);
  dx = hs * inv_w;
  dtau = form.with_psi ? hku - hs * F.psi : hku;
}

// Whether an iterate to hv, dy (with hku) that changed hv by cv and dy by
// cy foretells next changes below 2^-60 of the new v and y (the estimates
// above, times |y|).
ZLV_LANES_INLINE M fringe_settled(T cv, T cy, T hv, T dy, T hku, T v0, T y0) {
  const T v = v0 + (hv + hv), y = y0 + dy;
  const T tv = 0x1p-61 * magnitude(v * y);  // 2^-61 |v y|, for the changes of dv/2
  const T next_v = magnitude(hku * (v0 + hv) * cv) + magnitude(hv * cy) * 0.5;
  const T next_y = magnitude(dy * cy) + magnitude(hku) * tv;
  return (next_v <= tv) & (next_y <= 0x1p-60 * (y * y));
}

// The fringe on x, y (mm) and v, with u, w = sqrt(1 - u^2 - v^2) and 1/w
// given; at the new v, w returned where the axes turn after it
// (form.turned) and 1/w where they do not (both with psi); ha = c k0/2 and
// k0 in 1/mm; dtau its time term (mm, times E/|P| by the caller).  In two
// parts: the iterates and the move of x and y, with hv = dv/2; then v and
// its w.
// The iterates in two parts: psi' and its tangent (with psi) and the first
// iterate, hv0 and dy0; then the others.
ZLV_LANES_INLINE Fringe fringe_of(T u, T y, T v, T w, T inv_w, T ha, T psi, T tp) {
  Fringe F;
  F.u = u;
  F.y0 = y;
  F.v0 = v;
  F.v2 = v + v;
  F.w0 = w;
  F.inv_w0 = inv_w;
  F.inv_w02 = inv_w * inv_w;
  F.ha = ha;
  F.psi = psi;
  F.tp = tp;
  return F;
}
template <class Form>
ZLV_LANES_INLINE void edge_fringe_first(T u, T y, T v, T w, T inv_w, T ha, T k0, double psi_per_k0_mm,
                                        Form const& form, T& psi, T& tp, T& hv0, T& dy0, M& off) {
  psi = tp = T{};
  if (form.with_psi) {
    psi = k0 * psi_per_k0_mm;
    tp = face_tan(psi, off);
  }
  T dx, dtau, hku;
  fringe_iterate(fringe_of(u, y, v, w, inv_w, ha, psi, tp), form, T{}, T{}, true, hv0, dy0, dx, dtau, hku, off);
}
template <class Form>
ZLV_LANES_INLINE void edge_fringe_rest(T& x, T u, T& y, T v, T w, T inv_w, T ha, T psi, T tp, Form const& form,
                                       T& hv, T dy0, T& dtau, M& off) {
  const Fringe F = fringe_of(u, y, v, w, inv_w, ha, psi, tp);
  const T hv0 = hv;
  T dx, dy, hku;
  fringe_iterate(F, form, hv0, dy0, false, hv, dy, dx, dtau, hku, off);
  M done = fringe_settled(hv - hv0, dy - dy0, hv, dy, hku, F.v0, F.y0);
  for (int it = 2; it < 5 && !all(done); ++it) {
    T hv_n, dy_n, dx_n, dtau_n, hku_n;
    fringe_iterate(F, form, hv, dy, false, hv_n, dy_n, dx_n, dtau_n, hku_n, off);
    const M now = fringe_settled(hv_n - hv, dy_n - dy, hv_n, dy_n, hku_n, F.v0, F.y0);
    hv = pick(done, hv, hv_n);
    dy = pick(done, dy, dy_n);
    dx = pick(done, dx, dx_n);
    dtau = pick(done, dtau, dtau_n);
    done = done | now;
  }
  x = x + dx;
  y = F.y0 + dy;
}
template <class Form>
ZLV_LANES_INLINE void edge_fringe_move(T& x, T u, T& y, T v, T w, T inv_w, T ha, T k0, double psi_per_k0_mm,
                                       Form const& form, T& hv, T& dtau, M& off) {
  T psi, tp, dy0;
  edge_fringe_first(u, y, v, w, inv_w, ha, k0, psi_per_k0_mm, form, psi, tp, hv, dy0, off);
  edge_fringe_rest(x, u, y, v, w, inv_w, ha, psi, tp, form, hv, dy0, dtau, off);
}
template <class Form>
ZLV_LANES_INLINE void edge_fringe_momentum(T& v, T& w, T& inv_w, T hv, Form const& form, M& off) {
  const T dv = hv + hv;
  // w at the new v.
  const T e = dv * ((v + v) + dv) * (inv_w * inv_w);
  v = v + dv;
  if (form.with_psi) {
    const T ce = inverse_sqrt_one_minus(e, off);
    w = w * ((1.0 - e) * ce);
    inv_w = inv_w * ce;
  } else if (form.turned) {
    w = w * sqrt_one_minus(e, off);
  } else {
    inv_w = inv_w * inverse_sqrt_one_minus(e, off);
  }
}
template <class Form>
ZLV_LANES_INLINE void edge_fringe(T& x, T u, T& y, T& v, T& w, T& inv_w, T ha, T k0, double psi_per_k0_mm,
                                  Form const& form, T& dtau, M& off) {
  T hv;
  edge_fringe_move(x, u, y, v, w, inv_w, ha, k0, psi_per_k0_mm, form, hv, dtau, off);
  edge_fringe_momentum(v, w, inv_w, hv, form, off);
}

// The horizontal momentum (u, w) in the axes turned by (c, s) = (cos, sin)
// of an angle about y.
ZLV_LANES_INLINE void turn_axes(T u, T w, double c, double s, T& pxr, T& pzr) {
  pxr = u * c + w * s;
  pzr = w * c - u * s;
}

// The field-free move of a particle at x, y (mm) with the momenta (., v, w)
// to the plane turned by the angle of sine s about the reference point,
// along its line: x' = x w/pzr, by the path x s/pzr (mm, added to path),
// inv_pzr = 1/pzr.
ZLV_LANES_INLINE void move_to_turned_plane(T& x, T& y, T v, T w, T inv_pzr, double s, T& path) {
  const T xi = x * inv_pzr;
  const T l = xi * s;
  x = xi * w;
  y = y + v * l;
  path = path + l;
}

// A face turned by E moves the end of the body's gradient by x tan(E) (into
// the magnet at x > 0 for E > 0); the field of a gradient ended by a turned
// face, with its longitudinal component, kicks as the harmonic generator
// -sigma tan(E) k1 (x^3/3 - x y^2) (K. L. Brown, SLAC-75, the second-order
// terms of a turned pole face in a combined-function magnet):
//   du = sigma tan(E) k1 (x^2 - y^2),   dv = -2 sigma tan(E) k1 x y
// (x, y in mm, k1 times sigma tan(E) in 1/mm^2).
ZLV_LANES_INLINE void wedge_kick(T x, T& u, T y, T& v, T k1) {
  u = u + k1 * (x - y) * (x + y);
  v = v - 2.0 * k1 * x * y;
}

// The exact motion in the uniform field of curvature k0 (1/mm) across the
// frame turned by (c, s) = (cos, sin) of an angle about the reference
// point (E. Forest, Beam Dynamics: A New Attitude, ch. 12): the horizontal
// momentum (u, w) turns at the rate k0 per unit of longitudinal length,
// dPx = -k0 dZ, dPz = k0 dX, and the particle is taken to the turned plane.
// With the momentum in the turned axes (pxr, pzr) and A = x sin:
//   u' = pxr - k0 A,  w' = sqrt(1 - u'^2 - v^2),
//   x' = x cos + A (pxr + u')/(w' + pzr),
// and the path length phi/k0, phi the turn of the horizontal momentum,
// tan(phi) = k0 W/(u' pxr + w' pzr), W = A (pxr (pxr + u')/(w' + pzr) + pzr).
// k0 = 0 is the same formula (a turn without field).  x, y, path in mm; w
// given, w' and 1/w' returned; 1/w' with (pxr + u')/(w' + pzr) and W/dot
// from one quotient.  In two parts: the momenta ((u, w) to (u', w'), with
// (pxr, pzr)), then the move.
ZLV_LANES_INLINE void field_turn_momenta(T x, T& u, T& w, T& pxr, T& pzr, T k0, double c, double s, M& off) {
  turn_axes(u, w, c, s, pxr, pzr);
  const T kA = k0 * (x * s);
  u = pxr - kA;
  // 1 - v^2 - u'^2 written without its cancellation.
  const T pzo2 = pzr * pzr + kA * (pxr + u);
  off |= !(pzo2 > 0.0);
  w = root(pzo2);
}
ZLV_LANES_INLINE void field_turn_move(T& x, T uo, T& y, T v, T pzo, T& inv_w, T& path, T pxr, T pzr, T k0, double c,
                                      double s, M& off) {
  const T A = x * s;
  const T num = pxr + uo;
  const T den = pzo + pzr, dot = uo * pxr + pzo * pzr;
  const T dd = den * dot;
  const T R = 1.0 / (dd * pzo);
  const T Rd = R * pzo;  // 1/(den dot)
  T q = num * dot * Rd;
  const T W = A * (pxr * num + pzr * den) * Rd;  // W/dot
  T l = W * face_atanc(k0 * W, off);
  T inv_pzo = R * dd;
  // The momentum turning by more than a right angle in the turn.
  ZLV_LANES_RARE(!(dot > 0.0), off, q = num / den; l = std::atan2(k0 * A * (pxr * q + pzr), dot) / k0;
                 inv_pzo = 1 / pzo);
  x = x * c + A * q;
  y = y + v * l;
  path = path + l;
  inv_w = inv_pzo;
}
ZLV_LANES_INLINE void field_turn(T& x, T& u, T& y, T v, T& w, T& inv_w, T& path, T k0, double c, double s,
                                 M& off) {
  T pxr, pzr;
  field_turn_momenta(x, u, w, pxr, pzr, k0, c, s, off);
  field_turn_move(x, u, y, v, w, inv_w, path, pxr, pzr, k0, c, s, off);
}

// The face map of the first face crossed, face_kick's (sbend_faces.cpp),
// on x, x', y, y' (mm, mrad), t and the lifetime (mm/c) of particles of
// momentum Pc (MeV/c), charge Q (e), mass (MeV/c^2) and total energy E
// (MeV): the field-free turn into the face's plane (the momenta
// (x' c + s, c - x' s) g in its axes, g = 1/sqrt(1 + x'^2 + y'^2); one
// quotient for 1/Pc and their 1/w), the fringe, the turn back in the field,
// the wedge's gradient, the slopes from the last 1/w.  In parts over a
// state, so that the lanes run each part over the groups of a block in
// turn (the chains of dependent operations of many groups, roots and
// quotients of long latency, overlap in the core).  off: the lanes lost
// (scalar) or left to the scalar map (vectors).
struct FaceState {
  T x, y;          // mm
  T u, v, w;       // the momenta over |P|
  T inv_w;         // 1/w
  T inv_Pc, ha;    // 1/(MeV/c), c k0/2 (1/mm)
  T pxr, pzr;      // the turn's momenta in its axes
  T path, dtau;    // the turns' path and the fringe's time term, mm
  T hv, dy0;       // half the fringe's dv, its first iterate's dy
  T psi, tp;       // psi' and tan(psi')
  M off;
};

template <class Form>
ZLV_LANES_INLINE void face_enter(FaceState& s, T x, T xp, T y, T yp, T Pc, T Q, FaceLaneConstants const& f,
                                 Form const& form) {
  s.off = M{};
  const T r = xp * xp + yp * yp;
  bool wide;
  const T g = inverse_sqrt_one_plus_mrad2(r, wide);
  const T g_rad = g * 1e-3;
  s.x = x;
  s.y = y;
  s.v = yp * g_rad;
  s.path = T{};
  if (wide) {
    // Slopes beyond 10 mrad: no longitudinal momentum is a loss.
    const M steep = !(r <= 100.0);
    if (any(steep)) {
      const T u0 = xp * g_rad;
      s.off |= steep & !((g > 0.0) & (1.0 - u0 * u0 - s.v * s.v > 0.0));
    }
  }
  if (form.turned) {
    s.u = g * (xp * f.c_mrad + f.s);
    s.w = g * (f.c - xp * f.s_mrad);
    s.off |= !(s.w > 0.0);
    const T R = 1.0 / (Pc * s.w);
    s.inv_w = R * Pc;
    s.inv_Pc = R * s.w;
    move_to_turned_plane(s.x, s.y, s.v, g, s.inv_w, f.s, s.path);
  } else {
    s.u = xp * g_rad;
    s.w = g;
    const T R = 1.0 / (Pc * g);
    s.inv_w = R * Pc;
    s.inv_Pc = R * g;
  }
  s.ha = f.half_sign_K0_P_over_Q_mm * Q * s.inv_Pc;
}

// The fringe, in its parts.
template <class Form>
ZLV_LANES_INLINE void face_fringe_first(FaceState& s, FaceLaneConstants const& f, Form const& form) {
  edge_fringe_first(s.u, s.y, s.v, s.w, s.inv_w, s.ha, s.ha * f.two_sign, f.psi_per_k0_mm, form, s.psi, s.tp, s.hv,
                    s.dy0, s.off);
}
template <class Form>
ZLV_LANES_INLINE void face_fringe_rest(FaceState& s, Form const& form) {
  edge_fringe_rest(s.x, s.u, s.y, s.v, s.w, s.inv_w, s.ha, s.psi, s.tp, form, s.hv, s.dy0, s.dtau, s.off);
}
template <class Form>
ZLV_LANES_INLINE void face_fringe_move(FaceState& s, FaceLaneConstants const& f, Form const& form) {
  face_fringe_first(s, f, form);
  face_fringe_rest(s, form);
}
template <class Form>
ZLV_LANES_INLINE void face_fringe_momentum(FaceState& s, Form const& form) {
  edge_fringe_momentum(s.v, s.w, s.inv_w, s.hv, form, s.off);
}

// The turn back in the field (a face with an angle), in its two parts.
ZLV_LANES_INLINE void face_turn_momenta(FaceState& s, FaceLaneConstants const& f) {
  field_turn_momenta(s.x, s.u, s.w, s.pxr, s.pzr, s.ha * f.two_sign, f.c, -f.s, s.off);
}
ZLV_LANES_INLINE void face_turn_move(FaceState& s, FaceLaneConstants const& f) {
  field_turn_move(s.x, s.u, s.y, s.v, s.w, s.inv_w, s.path, s.pxr, s.pzr, s.ha * f.two_sign, f.c, -f.s, s.off);
}

// The body's gradient at the turned face, the slopes, the time.
template <class Form>
ZLV_LANES_INLINE void face_leave(FaceState& s, T& xp, T& yp, T& t, T& life, T Q, T mass, T E,
                                 FaceLaneConstants const& f, Form const& form) {
  if (form.wedge) {
    wedge_kick(s.x, s.u, s.y, s.v, f.k1_P_over_Q_mm * Q * s.inv_Pc);
    xp = 1000.0 * s.u;
    yp = 1000.0 * s.v;
    const T q = xp * xp + yp * yp;
    s.off |= q >= 1e6;  // a NaN goes on to NaN slopes
    const T gs = inverse_sqrt_one_minus_mrad2(q);
    xp = xp * gs;
    yp = yp * gs;
  } else {
    const T k = 1000.0 * s.inv_w;
    xp = s.u * k;
    yp = s.v * k;
  }
  // The turns' path and the fringe's time term over beta.
  const T dl = (s.path + s.dtau) * magnitude(s.inv_Pc);
  t = t + dl * E;
  life = life - dl * mass;
}

template <class Form>
ZLV_LANES_INLINE M first_face(T& x, T& xp, T& y, T& yp, T& t, T& life, T Pc, T Q, T mass, T E,
                              FaceLaneConstants const& f, Form const& form) {
  FaceState s;
  face_enter(s, x, xp, y, yp, Pc, Q, f, form);
  face_fringe_move(s, f, form);
  face_fringe_momentum(s, form);
  if (form.turned) {
    face_turn_momenta(s, f);
    face_turn_move(s, f);
  }
  face_leave(s, xp, yp, t, life, Q, mass, E, f, form);
  x = s.x;
  y = s.y;
  return s.off;
}

// ------------------------------------------------------- the thin dipole

// The parts a thin dipole's kick takes (multipoles: K1L or K2L): the
// members of a ThinDipoleConstants for the scalar map, fixed at compile time
// for the lanes' kernels.
template <bool with_multipoles>
struct FixedThinForm {
  static constexpr bool multipoles = with_multipoles;
};

// The kick of a thin dipole (SBend::thin_body) on x' and y' (mrad) of
// particles at x, y (mm): dPx = f (angle (Pc - P0) - (K1L + h angle) P0 x
// - K2L P0 (x^2 - y^2)/2), dPy = f (K1L P0 y + K2L P0 x y) with P0 = (P/Q) Q
// (x, y in m, MeV/c), at constant |P|, and the longer path f angle x (mm)
// of a particle at x in t and the lifetime.  With the slopes X, Y (rad) and
// D = sqrt(1 + X^2 + Y^2), the momenta u = X/D, v = Y/D over |P| gain
// du = dPx/|P|, dv = dPy/|P|, and the new slopes are (X + D du, Y + D dv)
// over sqrt(1 - e), e = D (2 (X du + Y dv) + D (du^2 + dv^2)) (written
// without the cancellation of 1 - (D w')^2): no root for the slopes of a
// beam.  off: the lanes lost (scalar: no longitudinal momentum left, a NaN
// going on) or left to the scalar map (vectors).
template <class Form>
ZLV_LANES_INLINE M thin_dipole(T x, T& xp, T y, T& yp, T& t, T& life, T Pc, T Q, T mass, T E,
                               ThinDipoleConstants const& c, Form const& form) {
  M off{};
  const T P0 = c.P_over_Q * Q;
  const T inv_P = magnitude(1.0 / Pc);
  const T k = 1000.0 * inv_P;
  const T D = sqrt_one_plus_mrad2(xp * xp + yp * yp);
  T dPx = c.f_angle * (Pc - P0) - (c.focusing_mm * P0) * x;
  if (form.multipoles) {
    const T sext = c.K2_mm2 * P0;
    dPx = dPx - sext * ((x - y) * (x + y) * 0.5);
    const T dPy = (c.K1_mm * P0) * y + sext * (x * y);
    const T du = dPx * k, dv = dPy * k;  // mrad
    const T e = 1e-6 * (D * (2.0 * (xp * du + yp * dv) + D * (du * du + dv * dv)));
    const T g = inverse_sqrt_one_minus(e, off, true);
    xp = (xp + D * du) * g;
    yp = (yp + D * dv) * g;
  } else {
    const T du = dPx * k;  // mrad
    const T e = 1e-6 * (D * (2.0 * (xp * du) + D * (du * du)));
    const T g = inverse_sqrt_one_minus(e, off, true);
    xp = (xp + D * du) * g;
    yp = yp * g;
  }
  const T path = (c.f_angle * x) * inv_P;  // mm, over |P|
  t = t + path * E;
  life = life - path * mass;
  return off;
}

#ifdef ZLV_LANES_VECTOR

// ------------------------------------------------------------ over columns

// Entries i ... i + width - 1 of a column; a vector from end on (beyond the
// padding) repeats the first, never written.  The groups start at
// multiples of N, and a vector of N from one of them stays in the column
// (the lanes beyond the padding read and write back the entries there,
// which store() leaves alone).
static_assert(RecordColumns::capacity % N == 0, "a vector stays in its column");
ZLV_LANES_INLINE V8 column(double const* col, std::size_t i, std::size_t end) {
  V8 r;
  for (int k = 0; k < K; ++k) {
    const std::size_t at = i + N * k < end ? i + N * k : i;
    __builtin_memcpy(&r.v[k], col + at, sizeof(VN));
  }
  return r;
}
// a into the lanes of keep (all of them when all), the others as they are.
ZLV_LANES_INLINE void put_column(double* col, std::size_t i, std::size_t end, M8 keep, bool all, V8 a) {
  for (int k = 0; k < K; ++k) {
    if (i + N * k >= end) break;
    VN out = a.v[k];
    if (!all) {
      VN old;
      __builtin_memcpy(&old, col + i + N * k, sizeof(VN));
      out = native_pick(keep.v[k], out, old);
    }
    __builtin_memcpy(col + i + N * k, &out, sizeof(VN));
  }
}

// The entries i ... i + width - 1 that the map takes: alive with Pc > 0;
// those alive without a positive Pc are lost at S_entrance (m) here.
ZLV_LANES_INLINE M8 entering(RecordColumns& c, std::size_t i, V8 Pc, double S_entrance, bool& lost) {
  const std::size_t end = c.padded();
  const V8 S = column(c.S_lost, i, end), life = column(c.lifetime, i, end);
  M8 alive = (!(S == S)) & (life > 0.0);
  if (i + width > end)
    for (int k = 0; k < K; ++k)
      for (std::size_t j = 0; j < N; ++j)
        if (i + N * k + j >= end) alive.v[k][j] = 0;
  const M8 refused = alive & !(Pc > 0.0);
  if (any(refused)) {
    lost = true;
    for (int left = bits(refused); left; left &= left - 1) c.S_lost[i + __builtin_ctz(left)] = S_entrance;
  }
  return alive & (Pc > 0.0);
}

// The results of the lanes of plain that no branch left, with finite
// numbers (x, x', y, y', t, the mass), into the columns; lost is set when
// one has decayed.  Returns the bit mask of the lanes of plain left.
ZLV_LANES_INLINE int finish(RecordColumns& c, std::size_t i, M8 plain, M8 off, V8 const& x, V8 const& xp,
                            V8 const& y, V8 const& yp, V8 const& t, V8 const& life, V8 const& mass, bool& lost) {
  const std::size_t end = c.padded();
  const V8 s = ((x + xp) + (y + yp)) + (t + mass);
  off |= !(s - s == 0.0);
  const M8 keep = plain & !off;
  const int kept = bits(keep);
  const bool whole = kept == (1 << width) - 1;
  put_column(c.x, i, end, keep, whole, x);
  put_column(c.xp, i, end, keep, whole, xp);
  put_column(c.y, i, end, keep, whole, y);
  put_column(c.yp, i, end, keep, whole, yp);
  put_column(c.t, i, end, keep, whole, t);
  put_column(c.lifetime, i, end, keep, whole, life);
  if (any(keep & !(life > 0.0))) lost = true;  // decayed on the way
  return bits(plain) & ~kept;
}

// The entries a block kernel takes at once.
constexpr std::size_t block = 64;
static_assert(block % width == 0 && block <= 64, "a block's lanes are the bits of one mask");

// A map of the lanes, map(x, x', y, y', t, lifetime, Pc, Q, mass, E)
// returning the lanes it left (first_face or thin_dipole with their
// constants), over entries i ... i + block - 1 of the columns (those before
// padded()), a group at a time.  Returns the bit mask of the entries left
// to the scalar map (bit j: entry i + j).
template <class Map>
ZLV_LANES_INLINE std::uint64_t map_block(RecordColumns& c, std::size_t i, double S_entrance, bool& lost, Map map) {
  const std::size_t end = c.padded();
  std::uint64_t left = 0;
  for (std::size_t g = 0; g < block / width && i + g * width < end; ++g) {
    const std::size_t at = i + g * width;
    const V8 Pc = column(c.Pc, at, end);
    const M8 plain = entering(c, at, Pc, S_entrance, lost);
    if (!any(plain)) continue;
    V8 x = column(c.x, at, end), xp = column(c.xp, at, end), y = column(c.y, at, end);
    V8 yp = column(c.yp, at, end), t = column(c.t, at, end), life = column(c.lifetime, at, end);
    const V8 mass = column(c.mass, at, end);
    const M8 off = map(x, xp, y, yp, t, life, Pc, column(c.Q, at, end), mass, column(c.E, at, end));
    const int lanes = finish(c, at, plain, off, x, xp, y, yp, t, life, mass, lost);
    left |= static_cast<std::uint64_t>(static_cast<unsigned>(lanes)) << (g * width);
  }
  return left;
}

// first_face over entries i ... i + block - 1 of the columns (those before
// padded()), each part over the block's groups in turn.  Returns the bit
// mask of the entries left to the scalar map (bit j: entry i + j).
template <int parts>
std::uint64_t face_block(RecordColumns& c, std::size_t i, FaceLaneConstants const& f, double S_entrance,
                         bool& lost) {
  constexpr FixedFaceForm<parts> form{};
  constexpr std::size_t groups = block / width;
  const std::size_t end = c.padded();
  const std::size_t n = std::min(groups, (end - i + width - 1) / width);
  FaceState s[groups];
  M8 plain[groups];
  // Every group of the block in each part (a group without an entry to map
  // maps what its columns hold, and nothing is written of it).
  for (std::size_t g = 0; g < n; ++g) {
    const std::size_t at = i + g * width;
    const V8 Pc = column(c.Pc, at, end);
    plain[g] = entering(c, at, Pc, S_entrance, lost);
    face_enter(s[g], column(c.x, at, end), column(c.xp, at, end), column(c.y, at, end), column(c.yp, at, end), Pc,
               column(c.Q, at, end), f, form);
  }
  // The fringe's iterates with psi (a quotient in each) in two parts.
  if (form.with_psi) {
    for (std::size_t g = 0; g < n; ++g) face_fringe_first(s[g], f, form);
    for (std::size_t g = 0; g < n; ++g) face_fringe_rest(s[g], form);
  } else {
    for (std::size_t g = 0; g < n; ++g) face_fringe_move(s[g], f, form);
  }
  for (std::size_t g = 0; g < n; ++g) face_fringe_momentum(s[g], form);
  if (form.turned) {
    for (std::size_t g = 0; g < n; ++g) face_turn_momenta(s[g], f);
    for (std::size_t g = 0; g < n; ++g) face_turn_move(s[g], f);
  }
  std::uint64_t left = 0;
  for (std::size_t g = 0; g < n; ++g) {
    if (!any(plain[g])) continue;
    const std::size_t at = i + g * width;
    V8 xp, yp, t = column(c.t, at, end), life = column(c.lifetime, at, end);
    const V8 mass = column(c.mass, at, end);
    face_leave(s[g], xp, yp, t, life, column(c.Q, at, end), mass, column(c.E, at, end), f, form);
    const int lanes = finish(c, at, plain[g], s[g].off, s[g].x, xp, s[g].y, yp, t, life, mass, lost);
    left |= static_cast<std::uint64_t>(static_cast<unsigned>(lanes)) << (g * width);
  }
  return left;
}

template <bool multipoles>
std::uint64_t thin_dipole_block(RecordColumns& c, std::size_t i, ThinDipoleConstants const& d, double S_entrance,
                                bool& lost) {
  return map_block(c, i, S_entrance, lost, [&](V8& x, V8& xp, V8& y, V8& yp, V8& t, V8& life, V8 Pc, V8 Q, V8 mass,
                                                V8 E) {
    return thin_dipole(x, xp, y, yp, t, life, Pc, Q, mass, E, d, FixedThinForm<multipoles>{});
  });
}

#endif

#undef ZLV_LANES_RARE
