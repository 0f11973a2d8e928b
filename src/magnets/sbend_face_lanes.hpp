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
// and left to the scalar map.  K vectors side by side: their chains of
// dependent operations (roots and quotients of long latency) overlap.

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
// u^2 + v^2 (mrad^2): their expressions, each lane by its own branch.
ZLV_LANES_INLINE T inverse_sqrt_one_plus_mrad2(T a) {
  T r = (1.0 - 0.5e-6 * a) + 0.375e-12 * (a * a);
  const M beyond1 = !(a <= 1.0);
  if (any(beyond1)) {
    const T a2 = a * a;
    T r2 = ((1.0 - 0.5e-6 * a) + a2 * (0.375e-12 - 0.3125e-18 * a)) + a2 * a2 * 0.2734375e-24;
    const M beyond100 = !(a <= 100.0);
    if (any(beyond100)) r2 = pick(beyond100, 1.0 / root(1.0 + a * 1e-6), r2);
    r = pick(beyond1, r2, r);
  }
  return r;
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

// 1/sqrt(1 - e) for a small e of either sign (the fringe's change of the
// longitudinal momentum): its binomial series to e^2 where |e| <= 10^-6, to
// e^4 up to 10^-4 (the first term left out, 5/16 e^3 or 63/256 e^5, below
// 4e-19), the root beyond; e >= 1 (no longitudinal momentum) is a loss.
ZLV_LANES_INLINE T inverse_sqrt_one_minus(T e, M& off) {
  const T a = magnitude(e);
  T r = (1.0 + 0.5 * e) + 0.375 * (e * e);
  const M beyond1 = !(a <= 1e-6);
  if (any(beyond1)) {
    const T e2 = e * e;
    T r2 = ((1.0 + 0.5 * e) + e2 * (0.375 + 0.3125 * e)) + e2 * e2 * 0.2734375;
    const M beyond100 = !(a <= 1e-4);
    if (any(beyond100)) {
      off |= beyond100 & !(e < 1.0);
      r2 = pick(beyond100, 1.0 / root(1.0 - e), r2);
    }
    r = pick(beyond1, r2, r);
  }
  return r;
}

// atan(z)/z: 1 - z^2/3 below 2^-13 (z^4/5 below 5e-17), with z^4/5 up to
// 0.011048543456039806 (z^6/7 below 2.7e-13 z^2 ... below 2^-54), the
// quotients by 3 and 5 taken as products; atan(z)/z beyond.
ZLV_LANES_INLINE T face_atanc(T z, M& off) {
  const T a = magnitude(z), z2 = z * z;
  T r = 1.0 - z2 * (1.0 / 3);
  const M longer = !(a < 0x1p-13);
  if (any(longer)) {
    r = pick(longer, (1.0 - z2 * (1.0 / 3)) + z2 * z2 * 0.2, r);
    const M beyond = !(a < 0.011048543456039806);
    ZLV_LANES_RARE(beyond, off, r = std::atan(z) / z);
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
// the vm of its own new dv (the slow mode of the iteration, dv through dy
// and dy through vm, then shrinks by the product of both couplings, of
// order k0^2 y^2 u^2); the iterates' changes shrink geometrically, by far
// more than a factor 2^20 per iterate for any beam that fits a magnet's gap,
// and the iteration ends after the second iterate, or any later one, whose
// change foretells (by the ratio of the last two) a next change below
// 2^-60 of the new y and v, five iterates at most.  The iterates' w follows
// from the w handed in, w^2 (1 - e) with e = (vm^2 - v^2)/w^2 of order
// k0 y^2 v, by the binomial series (no root).  With psi' = 0,
// sec^2(phi)/(w (u^2 + w^2)) = 1/w^3.
struct Fringe {
  T u, y0, v0, v2, w0, inv_w0, inv_w02;
  T na, ha;    // -c k0 and c k0/2 (1/mm)
  T psi, tp;   // psi' and tan(psi')
  bool with_psi;
};

// One iterate from dv, dy (first: from dv = dy = 0) to the next dv, dy,
// with the dx and dtau of its midpoint (mm).
ZLV_LANES_INLINE void fringe_iterate(Fringe const& F, T dv, T dy, bool first, T& dv_next, T& dy_next, T& dx,
                                     T& dtau, M& off) {
  T ym = F.y0, inv_w = F.inv_w0, w = F.w0;
  if (!first) {
    ym = F.y0 + 0.5 * dy;
    const T dvh = 0.5 * dv;
    const T e = dvh * (F.v2 + dvh) * F.inv_w02;
    const T ce = inverse_sqrt_one_minus(e, off);
    inv_w = F.inv_w0 * ce;
    if (F.with_psi) w = F.w0 * ((1.0 - e) * ce);
  }
  T tn, k3;  // tan(phi - psi') and sec^2(phi - psi')/(w (u^2 + w^2))
  if (!F.with_psi) {
    tn = F.u * inv_w;
    k3 = inv_w * inv_w * inv_w;
  } else {
    // One quotient for tan(phi - psi') = (u - tan(psi') w)/(w + u tan(psi'))
    // and 1/(u^2 + w^2).
    const T D = w + F.u * F.tp, S = F.u * F.u + w * w;
    const T R = 1.0 / (D * S);
    tn = (F.u - F.tp * w) * S * R;
    k3 = (1.0 + tn * tn) * inv_w * (D * R);
  }
  const T sec2 = 1.0 + tn * tn;
  dv_next = F.na * ym * tn;
  const T half = F.ha * ym * ym;
  const T hku = half * k3 * F.u;
  dy_next = hku * (F.v0 + 0.5 * dv_next);
  dx = half * sec2 * inv_w;
  dtau = F.with_psi ? hku - half * sec2 * F.psi : hku;
}

// Whether an iterate that changed dv by cv and dy by cy, after changes of
// cv_before and cy_before, leaves a next change below 2^-60 of v and y.
ZLV_LANES_INLINE M fringe_settled(T cv, T cy, T cv_before, T cy_before, T v, T y) {
  constexpr double below = 0x1p-60;
  return (cv * cv <= below * magnitude(cv_before * v)) & (cy * cy <= below * magnitude(cy_before * y));
}

// The fringe on x, y (mm) and v, with u, w = sqrt(1 - u^2 - v^2) and 1/w
// given, w and 1/w returned at the new v; k0 in 1/mm; dtau its time term
// (mm, times E/|P| by the caller).
ZLV_LANES_INLINE void edge_fringe(T& x, T u, T& y, T& v, T& w, T& inv_w, T k0, double sign, double psi_per_k0_mm,
                                  bool with_psi, T& dtau, M& off) {
  Fringe F;
  const T a = sign * k0;
  F.u = u;
  F.y0 = y;
  F.v0 = v;
  F.v2 = v + v;
  F.w0 = w;
  F.inv_w0 = inv_w;
  F.inv_w02 = inv_w * inv_w;
  F.na = -a;
  F.ha = 0.5 * a;
  F.with_psi = with_psi;
  F.psi = F.tp = T{};
  if (with_psi) {
    F.psi = k0 * psi_per_k0_mm;
    F.tp = face_tan(F.psi, off);
  }
  T dv0, dy0, dx, dv, dy;
  fringe_iterate(F, T{}, T{}, true, dv0, dy0, dx, dtau, off);
  fringe_iterate(F, dv0, dy0, false, dv, dy, dx, dtau, off);
  T cv = dv - dv0, cy = dy - dy0;
  M done = fringe_settled(cv, cy, dv0, dy0, F.v0 + dv, F.y0 + dy);
  for (int it = 2; it < 5 && !all(done); ++it) {
    T dv_n, dy_n, dx_n, dtau_n;
    fringe_iterate(F, dv, dy, false, dv_n, dy_n, dx_n, dtau_n, off);
    const T cv_n = dv_n - dv, cy_n = dy_n - dy;
    const M now = fringe_settled(cv_n, cy_n, cv, cy, F.v0 + dv_n, F.y0 + dy_n);
    dv = pick(done, dv, dv_n);
    dy = pick(done, dy, dy_n);
    dx = pick(done, dx, dx_n);
    dtau = pick(done, dtau, dtau_n);
    cv = cv_n;
    cy = cy_n;
    done = done | now;
  }
  x = x + dx;
  y = F.y0 + dy;
  v = F.v0 + dv;
  // w at the new v.
  const T e = dv * (F.v2 + dv) * F.inv_w02;
  const T ce = inverse_sqrt_one_minus(e, off);
  w = F.w0 * ((1.0 - e) * ce);
  inv_w = F.inv_w0 * ce;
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
  const T l = x * s * inv_pzr;
  x = x * w * inv_pzr;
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
// and 1/w given and returned for the turned axes, 1/w' with
// (pxr + u')/(w' + pzr) and W/dot from one quotient.
ZLV_LANES_INLINE void field_turn(T& x, T& u, T& y, T v, T& w, T& inv_w, T& path, T k0, double c, double s,
                                 M& off) {
  T pxr, pzr;
  turn_axes(u, w, c, s, pxr, pzr);
  const T A = x * s;
  const T kA = k0 * A;
  const T uo = pxr - kA;
  const T num = pxr + uo;
  // 1 - v^2 - u'^2 written without its cancellation.
  const T pzo2 = pzr * pzr + kA * num;
  off |= !(pzo2 > 0.0);
  const T pzo = root(pzo2);
  const T den = pzo + pzr, dot = uo * pxr + pzo * pzr;
  const T dd = den * dot;
  const T R = 1.0 / (dd * pzo);
  const T Rd = R * pzo;  // 1/(den dot)
  T q = num * dot * Rd;
  const T W = A * (pxr * num + pzr * den) * Rd;  // W/dot
  T l = W * face_atanc(k0 * W, off);
  T inv_pzo = R * dd;
  // The momentum turning by more than a right angle in the turn.
  ZLV_LANES_RARE(!(dot > 0.0), off, q = num / den; l = std::atan2(kA * (pxr * q + pzr), dot) / k0;
                 inv_pzo = 1 / pzo);
  x = x * c + A * q;
  u = uo;
  y = y + v * l;
  path = path + l;
  w = pzo;
  inv_w = inv_pzo;
}

// What the face map reads of the face and the bend (sbend_faces.cpp).
// face_kick of the first face crossed on x, x', y, y' (mm, mrad), t and
// the lifetime (mm/c) of particles of momentum Pc (MeV/c), charge Q (e),
// mass (MeV/c^2) and total energy E (MeV): the field-free turn into the
// face's plane, the fringe, the turn back in the field, the wedge's
// gradient; one quotient for 1/Pc and the 1/w of the face's plane, and the
// slopes at the end from the turn's 1/w.  Returns the lanes lost (scalar)
// or left to the scalar map (vectors).
ZLV_LANES_INLINE M first_face(T& x, T& xp, T& y, T& yp, T& t, T& life, T Pc, T Q, T mass, T E,
                              FaceLaneConstants const& f) {
  M off{};
  // The momenta u, v = (Px, Py)/|P| and w = Pz/|P| (slopes_to_momenta).
  const T r = xp * xp + yp * yp;
  const T g = inverse_sqrt_one_plus_mrad2(r);
  const T g_rad = g * 1e-3;
  T u = xp * g_rad, v = yp * g_rad;
  const M steep = !(r <= 100.0);
  if (any(steep)) off |= steep & !((g > 0.0) & (1.0 - u * u - v * v > 0.0));
  T w, inv_w, inv_Pc, path;
  if (f.turned) {
    // The field-free turn into the face's plane.
    T pxr, pzr;
    turn_axes(u, g, f.c, f.s, pxr, pzr);
    off |= !(pzr > 0.0);
    const T R = 1.0 / (Pc * pzr);
    inv_w = R * Pc;
    inv_Pc = R * pzr;
    path = T{};
    move_to_turned_plane(x, y, v, g, inv_w, f.s, path);
    u = pxr;
    w = pzr;
  } else {
    const T R = 1.0 / (Pc * g);
    inv_w = R * Pc;
    inv_Pc = R * g;
    path = T{};
    w = g;
  }
  const T k0 = f.K0_P_over_Q_mm * Q * inv_Pc;  // 1/mm
  T dtau;
  edge_fringe(x, u, y, v, w, inv_w, k0, f.sign, f.psi_per_k0_mm, f.with_psi, dtau, off);
  if (f.turned) field_turn(x, u, y, v, w, inv_w, path, k0, f.c, -f.s, off);
  if (f.wedge) {
    // The body's gradient at the turned face, then slopes from the kicked
    // momenta.
    wedge_kick(x, u, y, v, f.k1_P_over_Q_mm * Q * inv_Pc);
    xp = 1000.0 * u;
    yp = 1000.0 * v;
    const T q = xp * xp + yp * yp;
    off |= q >= 1e6;  // a NaN goes on to NaN slopes
    const T gs = inverse_sqrt_one_minus_mrad2(q);
    xp = xp * gs;
    yp = yp * gs;
  } else {
    xp = (1000.0 * u) * inv_w;
    yp = (1000.0 * v) * inv_w;
  }
  // The turns' path and the fringe's time term over beta.
  const T inv_P = magnitude(inv_Pc);
  const T dl = path + dtau;
  t = t + dl * (E * inv_P);
  life = life - dl * (mass * inv_P);
  return off;
}

// ------------------------------------------------------- the thin dipole

// The kick of a thin dipole (SBend::thin_body) on x' and y' (mrad) of
// particles at x, y (mm): dPx = f (angle (Pc - P0) - (K1L + h angle) P0 x
// - K2L P0 (x^2 - y^2)/2), dPy = f (K1L P0 y + K2L P0 x y) with P0 = (P/Q) Q
// (x, y in m, MeV/c), on the momenta over |P| (|P| stays), and the longer
// path f angle x (mm) of a particle at x in t and the lifetime.  Returns the
// lanes lost (scalar: no longitudinal momentum left) or left to the scalar
// map (vectors).
ZLV_LANES_INLINE M thin_dipole(T x, T& xp, T y, T& yp, T& t, T& life, T Pc, T Q, T mass, T E,
                               ThinDipoleConstants const& c) {
  M off{};
  const T P0 = c.P_over_Q * Q;
  const T xm = x * 1e-3, ym = y * 1e-3;  // m
  const T quad = c.focusing_L * P0, sext = c.K2L * P0;
  const T dPx = c.f * (c.angle * (Pc - P0) - quad * xm - sext * (xm - ym) * (xm + ym) * 0.5);
  const T dPy = c.f * (c.K1L * P0 * ym + sext * xm * ym);
  const T inv_P = magnitude(1.0 / Pc);
  const T g_rad = inverse_sqrt_one_plus_mrad2(xp * xp + yp * yp) * 1e-3;
  xp = 1000.0 * (xp * g_rad + dPx * inv_P);
  yp = 1000.0 * (yp * g_rad + dPy * inv_P);
  const T q = xp * xp + yp * yp;
  off |= q >= 1e6;  // a NaN goes on to NaN slopes
  const T gs = inverse_sqrt_one_minus_mrad2(q);
  xp = xp * gs;
  yp = yp * gs;
  const T path = c.f_angle * x;  // mm
  t = t + path * (E * inv_P);
  life = life - path * (mass * inv_P);
  return off;
}

#ifdef ZLV_LANES_VECTOR

// ------------------------------------------------------------ over columns

// Entries i ... i + width - 1 of a column; a vector from end on (beyond the
// padding) repeats the first, never written.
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
  const bool whole = all(keep);
  put_column(c.x, i, end, keep, whole, x);
  put_column(c.xp, i, end, keep, whole, xp);
  put_column(c.y, i, end, keep, whole, y);
  put_column(c.yp, i, end, keep, whole, yp);
  put_column(c.t, i, end, keep, whole, t);
  put_column(c.lifetime, i, end, keep, whole, life);
  if (any(keep & !(life > 0.0))) lost = true;  // decayed on the way
  return bits(plain & off);
}

// first_face over entries i ... i + width - 1 of the columns.  Returns the
// bit mask of the lanes left to the scalar map.
int face_columns(RecordColumns& c, std::size_t i, FaceLaneConstants const& f, double S_entrance, bool& lost) {
  const std::size_t end = c.padded();
  const V8 Pc = column(c.Pc, i, end);
  const M8 plain = entering(c, i, Pc, S_entrance, lost);
  if (!any(plain)) return 0;
  V8 x = column(c.x, i, end), xp = column(c.xp, i, end), y = column(c.y, i, end), yp = column(c.yp, i, end);
  V8 t = column(c.t, i, end), life = column(c.lifetime, i, end);
  const V8 mass = column(c.mass, i, end);
  const M8 off = first_face(x, xp, y, yp, t, life, Pc, column(c.Q, i, end), mass, column(c.E, i, end), f);
  return finish(c, i, plain, off, x, xp, y, yp, t, life, mass, lost);
}

// thin_dipole over entries i ... i + width - 1 of the columns, likewise.
int thin_dipole_columns(RecordColumns& c, std::size_t i, ThinDipoleConstants const& d, double S_entrance,
                        bool& lost) {
  const std::size_t end = c.padded();
  const V8 Pc = column(c.Pc, i, end);
  const M8 plain = entering(c, i, Pc, S_entrance, lost);
  if (!any(plain)) return 0;
  const V8 x = column(c.x, i, end), y = column(c.y, i, end);
  V8 xp = column(c.xp, i, end), yp = column(c.yp, i, end), t = column(c.t, i, end), life = column(c.lifetime, i, end);
  const V8 mass = column(c.mass, i, end);
  const M8 off = thin_dipole(x, xp, y, yp, t, life, Pc, column(c.Q, i, end), mass, column(c.E, i, end), d);
  return finish(c, i, plain, off, x, xp, y, yp, t, life, mass, lost);
}

#endif

#undef ZLV_LANES_RARE
