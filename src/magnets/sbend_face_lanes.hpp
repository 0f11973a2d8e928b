// The lanes of the DIPEDGE face kernel and of the thin dipole's
// (sbend_faces.cpp), included there
// once per instruction set (no include guard), in a namespace that defines
// before it
//   VN, MN          a vector of N doubles and its mask (N long longs),
//   N, K            the lanes of one vector and the vectors side by side,
//   native_root     the vector unit's square root of a VN,
//   native_bits     the bit mask of a MN's lanes (lane l: bit l),
//   native_gather   the doubles at the byte offsets of a MN from a pointer,
//   ZLV_LANES_INLINE the attributes of these small functions,
// under the instruction set's `#pragma GCC target`.
//
// K vectors side by side, N K lanes: the vectors' chains of dependent
// operations (roots and quotients of long latency) overlap.  Every
// operation is the vector unit's on each vector in turn.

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
ZLV_LANES_INLINE V8 operator/(V8 a, double b) { ZLV_LANES(r.v[k] = a.v[k] / b); }
ZLV_LANES_INLINE V8 operator+(double a, V8 b) { ZLV_LANES(r.v[k] = a + b.v[k]); }
ZLV_LANES_INLINE V8 operator-(double a, V8 b) { ZLV_LANES(r.v[k] = a - b.v[k]); }
ZLV_LANES_INLINE V8 operator*(double a, V8 b) { ZLV_LANES(r.v[k] = a * b.v[k]); }
ZLV_LANES_INLINE V8 operator/(double a, V8 b) { ZLV_LANES(r.v[k] = a / b.v[k]); }
ZLV_LANES_INLINE V8 operator-(V8 a) { ZLV_LANES(r.v[k] = -a.v[k]); }
ZLV_LANES_INLINE M8 operator<(V8 a, V8 b) { ZLV_MASKS(r.v[k] = a.v[k] < b.v[k]); }
ZLV_LANES_INLINE M8 operator<=(V8 a, V8 b) { ZLV_MASKS(r.v[k] = a.v[k] <= b.v[k]); }
ZLV_LANES_INLINE M8 operator>(V8 a, V8 b) { ZLV_MASKS(r.v[k] = a.v[k] > b.v[k]); }
ZLV_LANES_INLINE M8 operator==(V8 a, V8 b) { ZLV_MASKS(r.v[k] = a.v[k] == b.v[k]); }
ZLV_LANES_INLINE M8 operator&(M8 a, M8 b) { ZLV_MASKS(r.v[k] = a.v[k] & b.v[k]); }
ZLV_LANES_INLINE M8 operator|(M8 a, M8 b) { ZLV_MASKS(r.v[k] = a.v[k] | b.v[k]); }
ZLV_LANES_INLINE M8 operator~(M8 a) { ZLV_MASKS(r.v[k] = ~a.v[k]); }
ZLV_LANES_INLINE M8& operator|=(M8& a, M8 b) { return a = a | b; }

ZLV_LANES_INLINE V8 splat(double a) { ZLV_LANES(r.v[k] = VN{} + a); }
ZLV_LANES_INLINE M8 no_lanes() { ZLV_MASKS(r.v[k] = MN{}); }
ZLV_LANES_INLINE V8 pick(M8 m, V8 a, V8 b) { ZLV_LANES(r.v[k] = (VN)(((MN)a.v[k] & m.v[k]) | ((MN)b.v[k] & ~m.v[k]))); }
ZLV_LANES_INLINE int bits(M8 m) {
  int b = 0;
  for (int k = 0; k < K; ++k) b |= native_bits(m.v[k]) << (N * k);
  return b;
}
ZLV_LANES_INLINE V8 root(V8 a) { ZLV_LANES(r.v[k] = native_root(a.v[k])); }
ZLV_LANES_INLINE V8 magnitude(V8 a) {
  constexpr long long m = 0x7fffffffffffffffLL;
  ZLV_LANES(r.v[k] = (VN)((MN)a.v[k] & (MN{} | m)));
}

// ZLV::inverse_sqrt_one_minus_mrad2 and inverse_sqrt_one_plus_mrad2 lane by
// lane: each lane takes its own branch of the same expressions (a NaN the
// root's, as there).
ZLV_LANES_INLINE V8 inverse_sqrt_one_minus(V8 a) {
  V8 r = (1.0 + 0.5e-6 * a) + 0.375e-12 * (a * a);
  const M8 beyond1 = ~(a <= splat(1));
  if (bits(beyond1)) {
    const V8 a2 = a * a;
    V8 r2 = ((1.0 + 0.5e-6 * a) + a2 * (0.375e-12 + 0.3125e-18 * a)) + a2 * a2 * 0.2734375e-24;
    const M8 beyond100 = ~(a <= splat(100));
    if (bits(beyond100)) r2 = pick(beyond100, 1.0 / root(1.0 - a * 1e-6), r2);
    r = pick(beyond1, r2, r);
  }
  return r;
}
ZLV_LANES_INLINE V8 inverse_sqrt_one_plus(V8 a) {
  V8 r = (1.0 - 0.5e-6 * a) + 0.375e-12 * (a * a);
  const M8 beyond1 = ~(a <= splat(1));
  if (bits(beyond1)) {
    const V8 a2 = a * a;
    V8 r2 = ((1.0 - 0.5e-6 * a) + a2 * (0.375e-12 - 0.3125e-18 * a)) + a2 * a2 * 0.2734375e-24;
    const M8 beyond100 = ~(a <= splat(100));
    if (bits(beyond100)) r2 = pick(beyond100, 1.0 / root(1.0 + a * 1e-6), r2);
    r = pick(beyond1, r2, r);
  }
  return r;
}

// ZLV::atanc lane by lane for |x| < 0.011048543456039806 (its series); the
// lanes beyond are marked in `other`.
ZLV_LANES_INLINE V8 atanc_series(V8 x, M8& other) {
  const V8 a = magnitude(x), x2 = x * x;
  other |= ~(a < splat(0.011048543456039806));
  const M8 second = ~(a < splat(1.4901161193847656e-8));
  if (!bits(second)) return splat(1);
  V8 r = 1.0 - x2 / 3.0;
  const M8 third = ~(a < splat(0.0001220703125));
  if (bits(third)) r = pick(third, (1.0 - x2 / 3.0) + x2 * x2 / 5.0, r);
  return pick(second, r, splat(1));
}

// The fringe's tan(psi) by the series of tan_of (sbend.cpp) for |psi| <= 0.1;
// the lanes beyond are marked in `other`.
ZLV_LANES_INLINE V8 tan_series(V8 psi, M8& other) {
  other |= ~(magnitude(psi) <= splat(0.1));
  const V8 v = psi * psi, v2 = v * v, v4 = v2 * v2;
  const V8 a = (1.0 + v * (1.0 / 3)) + v2 * (2.0 / 15 + v * (17.0 / 315));
  const V8 b = (62.0 / 2835 + v * (1382.0 / 155925)) + v2 * (21844.0 / 6081075 + v * (929569.0 / 638512875));
  return psi * (a + v4 * b);
}

// The byte offsets of the records q[0..m) from the first (the lanes beyond m
// repeat the first, unwritten), and one field of theirs by the vector unit's
// gathers at them.
ZLV_LANES_INLINE M8 offsets_of(Particle* const* q, std::size_t m) {
  M8 at;
  for (std::size_t l = 0; l < width; ++l)
    at.v[l / N][l % N] = reinterpret_cast<char const*>(q[l < m ? l : 0]) - reinterpret_cast<char const*>(q[0]);
  return at;
}
ZLV_LANES_INLINE V8 gather(M8 const& at, Particle* const* q, double Particle::*member) {
  V8 r;
  for (int k = 0; k < K; ++k) r.v[k] = native_gather(at.v[k], &(q[0]->*member));
  return r;
}

#ifdef ZLV_LANES_ROWS
// Records one after the other (the usual chunk), m = width: their fields by
// three whole loads of four doubles of each and transposes (mass Q N x,
// xp y yp t, Pc S_lost lifetime) in place of the gathers, of many cycles
// each; false (nothing read) for any other records.
static_assert(N == 4, "the transposes are of four records");
ZLV_LANES_INLINE bool read_rows(Particle* const* q, std::size_t m, V8& Pc, V8& Q, V8& x, V8& xp, V8& y, V8& yp,
                                V8& mass, V8& t, V8& life) {
  bool in_rows = m == width && fields_in_rows();
  for (std::size_t l = 1; in_rows && l < width; ++l) in_rows = q[l] == q[0] + l;
  if (!in_rows) return false;
  for (int k = 0; k < K; ++k) {
    Particle* const* r = q + N * k;
    VN a[4], b[4], c[4];
    for (int j = 0; j < 4; ++j) {
      a[j] = native_load(&r[j]->mass);
      b[j] = native_load(&r[j]->xp);
      c[j] = native_load(&r[j]->Pc);
    }
    native_transpose(a[0], a[1], a[2], a[3]);
    native_transpose(b[0], b[1], b[2], b[3]);
    native_transpose(c[0], c[1], c[2], c[3]);
    mass.v[k] = a[0];
    Q.v[k] = a[1];
    x.v[k] = a[3];
    xp.v[k] = b[0];
    y.v[k] = b[1];
    yp.v[k] = b[2];
    t.v[k] = b[3];
    Pc.v[k] = c[0];
    life.v[k] = c[2];
  }
  return true;
}
// The records read by read_rows get x, x', y, y' (one store of a row of
// four doubles each), t and the lifetime, but for the lanes in left.
ZLV_LANES_INLINE void write_rows(Particle* const* q, int left, V8 const& x, V8 const& xp, V8 const& y, V8 const& yp,
                                 V8 const& t, V8 const& life) {
  for (int k = 0; k < K; ++k) {
    VN row[4] = {x.v[k], xp.v[k], y.v[k], yp.v[k]};
    native_transpose(row[0], row[1], row[2], row[3]);
    for (std::size_t j = 0; j < N; ++j) {
      const std::size_t l = N * k + j;
      if (left & (1 << l)) continue;
      Particle& p = *q[l];
      native_store(&p.x, row[j]);
      p.t = t.v[k][j];
      p.lifetime = life.v[k][j];
    }
  }
}
#endif

// The records q[0..m), m <= width, alive with a positive Pc: face_kick of face f
// (the first face crossed) lane by lane — the steps of free_turn,
// fringe_start, fringe_iterate, fringe_end, field_turn and wedge_kick
// written out over vectors in the order of their scalar operations.  The
// iterates of the fringe go on while any lane has not ended its iteration;
// a lane that has keeps its numbers, so that it ends where the scalar map
// stops.  A record is written only when every test of the plain path
// passed in its lane and what it gets is finite; the function returns the
// bit mask of the lanes left for the scalar map.
int face_lanes(Particle* const* q, std::size_t m, FaceLaneConstants const& f) {
  constexpr double m_per_mm = 1 / ZLV::mm_per_m, mm_per_m = ZLV::mm_per_m;
  constexpr double mrad2_per_rad2 = ZLV::mrad_per_rad * ZLV::mrad_per_rad;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The records' fields lane by lane, each where it is first needed (fewer
  // vectors held through the fringe).
  // By the vector unit's gathers at the records' byte offsets from the
  // first (the lanes beyond m repeat the first, unwritten).
  const M8 at = offsets_of(q, m);
  const auto field = [&](double Particle::*member) { return gather(at, q, member); };
  V8 Pc, Q, x, xp, y, yp, mass, t, life;
  bool in_rows = false;
#ifdef ZLV_LANES_ROWS
  in_rows = read_rows(q, m, Pc, Q, x, xp, y, yp, mass, t, life);
#endif
  if (!in_rows) {
    Pc = field(&Particle::Pc);
    Q = field(&Particle::Q);
    x = field(&Particle::x);
    xp = field(&Particle::xp);
    y = field(&Particle::y);
    yp = field(&Particle::yp);
  }
  // Values not finite take the scalar map (which gives them their NaNs).
  M8 other = ~((x - x) + (xp - xp) + (y - y) + (yp - yp) + (Pc - Pc) + (Q - Q) == splat(0));
  const V8 inv_Pc = 1.0 / Pc;
  other |= ~(inv_Pc - inv_Pc == splat(0));  // a Pc below 1/DBL_MAX
  const V8 k0 = f.K0_P_over_Q * Q * inv_Pc;
  const V8 g = inverse_sqrt_one_plus(xp * xp + yp * yp);
  xp = xp * g;
  yp = yp * g;
  x = x * m_per_mm;
  V8 u = xp * m_per_mm;
  y = y * m_per_mm;
  V8 v = yp * m_per_mm;
  const V8 pz2 = 1.0 - u * u - v * v;
  other |= ~(pz2 > splat(0)) | ~(g > splat(0));
  V8 pz = g;
  // free_turn by f.free (a face without angle has no turns).
  V8 path = splat(0), inv_w0;
  if (!f.turned) {
    inv_w0 = 1.0 / pz;
  } else {
    const double c = f.free.c, s = f.free.s;
    const V8 pxr = u * c + pz * s, pzr = pz * c - u * s;
    other |= ~(pzr > splat(0));
    const V8 inv = 1.0 / pzr;
    const V8 l = x * s * inv;
    x = x * pz * inv;
    u = pxr;
    y = y + v * l;
    path = 0.0 + l;
    pz = pzr;
    inv_w0 = inv;
  }
  // fringe_start
  const V8 ck = f.c * k0, psi = k0 * f.psi_per_k0;
  const M8 with_psi = ~(psi == splat(0));
  const V8 tan_psi = bits(with_psi) ? pick(with_psi, tan_series(psi, other), splat(0)) : splat(0);
  const V8 y0 = y, v0 = v, w0 = pz, inv_w02 = inv_w0 * inv_w0;
  V8 dx = splat(0), dy = splat(0), dv = splat(0), dtau = splat(0);
  // fringe_iterate; a lane whose iteration ended keeps the numbers of its
  // last iterate.
  M8 fixed = no_lanes();
  V8 cdv = splat(0), cdy = splat(0);
  for (int it = 0; it < f.iterates; ++it) {
    const V8 ym = y0 + dy / 2.0, dvh = dv / 2.0, vm = v0 + dvh;
    const V8 e = dvh * (2.0 * v0 + dvh) * inv_w02;
    other |= ~(e < splat(1));
    const M8 moved = ~(dv == splat(0));
    V8 g = splat(1), w = w0;
    if (bits(moved)) {
      g = pick(moved, inverse_sqrt_one_minus(e * mrad2_per_rad2), g);
      w = pick(moved, w0 * (1.0 - e) * g, w0);
    }
    const V8 inv_w = inv_w0 * g;
    const V8 t_phi = u * inv_w;
    const V8 T = bits(with_psi) ? pick(with_psi, (u - tan_psi * w) / (w + u * tan_psi), t_phi) : t_phi;
    const V8 sec2 = 1.0 + T * T;
    const V8 half = ck * ym * ym / 2.0;
    const V8 gq = inverse_sqrt_one_minus(vm * vm * mrad2_per_rad2);
    const V8 inv_wq = inv_w * gq * gq;
    const V8 dv_next = -ck * ym * T;
    const V8 dy_next = half * sec2 * u * (it == 0 ? v0 + dv_next / 2.0 : vm) * inv_wq;
    dx = pick(fixed, dx, half * sec2 * inv_w);
    dtau = pick(fixed, dtau, half * sec2 * (u * inv_wq - psi));
    M8 now = (y0 + dy_next == y0 + dy) & (v0 + dv_next == v0 + dv);
    const V8 cv = dv_next - dv, cy = dy_next - dy;
    if (it > 0)
      now |= (cv * cv <= 0x1p-60 * magnitude(cdv * (v0 + dv_next))) & (cy * cy <= 0x1p-60 * magnitude(cdy * (y0 + dy_next)));
    cdv = cv;
    cdy = cy;
    dv = pick(fixed, dv, dv_next);
    dy = pick(fixed, dy, dy_next);
    fixed |= now;
    if (bits(fixed) == (1 << width) - 1) break;
  }
  // fringe_end
  x = x + dx;
  y = y0 + dy;
  v = v0 + dv;
  const V8 dt_edge = 0.0 + dtau;
  {
    const V8 e = dv * (2.0 * v0 + dv) * inv_w02;
    other |= ~(e < splat(1));
    const M8 moved = ~(dv == splat(0));
    if (bits(moved)) pz = pick(moved, w0 * (1.0 - e) * inverse_sqrt_one_minus(e * mrad2_per_rad2), w0);
  }
  // field_turn by f.field (a turn about the reference point: no arc).
  if (f.turned) {
    const double c = f.field.c, s = f.field.s;
    const V8 pxr = u * c + pz * s, pzr = pz * c - u * s;
    const V8 A = x * s + f.field.sinc_ds;
    const V8 uo = pxr - k0 * A;
    const V8 pzo2 = pzr * pzr + k0 * A * (pxr + uo);
    other |= ~(pzo2 > splat(0));
    const V8 pzo = root(pzo2);
    const V8 num = pxr + uo, den = pzo + pzr, dot = uo * pxr + pzo * pzr;
    other |= ~(dot > splat(0));
    const V8 R = 1.0 / (den * dot);
    const V8 qq = num * dot * R;
    const V8 w = A * (pxr * num + pzr * den) * R;
    const V8 l = w * atanc_series(k0 * w, other);
    x = x * c - f.field.versine_over_h + A * qq;
    u = uo;
    y = y + v * l;
    path = path + (l - f.field.length);
  }
  // wedge_kick (k1 is a zero in every lane without a gradient)
  if (f.tan_K1_P_over_Q != 0) {
    const V8 k1 = f.tan_K1_P_over_Q * Q * inv_Pc;
    const M8 kicked = ~(k1 == splat(0));
    if (bits(kicked)) {
      u = pick(kicked, u + k1 * (x - y) * (x + y), u);
      v = pick(kicked, v - 2.0 * k1 * x * y, v);
    }
  }
  xp = mm_per_m * u;
  yp = mm_per_m * v;
  // momenta_to_slopes
  {
    const V8 qs = xp * xp + yp * yp;
    other |= ~(qs < splat(mrad2_per_rad2));
    const V8 g = inverse_sqrt_one_minus(qs);
    xp = xp * g;
    yp = yp * g;
  }
  if (!in_rows) {
    mass = field(&Particle::mass);
    t = field(&Particle::t);
    life = field(&Particle::lifetime);
  }
  other |= ~((mass - mass) + (t - t) == splat(0));
  const V8 E2 = mass * mass + Pc * Pc;
  other |= ~(E2 < splat(1e300));
  const V8 E = root(E2);
  const V8 inv_P = magnitude(inv_Pc);
  const V8 dt = mm_per_m * (path * E * inv_P + dt_edge * E * inv_P);
  other |= ~(dt - dt == splat(0));
  t = t + dt;
  // An infinite lifetime stays infinite (dt is finite here).
  const M8 mortal = ~(life == splat(inf));
  if (bits(mortal)) life = pick(mortal, life - dt * mass / E, life);
  const V8 xo = mm_per_m * x, yo = mm_per_m * y;
  other |= ~((xo - xo) + (xp - xp) + (yo - yo) + (yp - yp) + (t - t) == splat(0));
  const int left = bits(other) & ((1 << m) - 1);
#ifdef ZLV_LANES_ROWS
  if (in_rows) {
    write_rows(q, left, xo, xp, yo, yp, t, life);
    return left;
  }
#endif
  for (std::size_t l = 0; l < m; ++l) {
    if (left & (1 << l)) continue;
    Particle& p = *q[l];
    const std::size_t k = l / N, j = l % N;
    p.x = xo.v[k][j];
    p.xp = xp.v[k][j];
    p.y = yo.v[k][j];
    p.yp = yp.v[k][j];
    p.t = t.v[k][j];
    p.lifetime = life.v[k][j];
  }
  return left;
}

// The records q[0..m), m <= width, alive with a positive Pc: the kick of a
// thin dipole (SBend::thin_body with ZLV::apply_thin_kick's recomposition at
// constant |P|, n = 1) lane by lane, its operations in their order.  A
// record is written only when its lane stays on the plain path (a kick that
// leaves longitudinal momentum, E^2 below 1e300) and what it gets is
// finite; returns the bit mask of the lanes left for the scalar map.
int thin_dipole_lanes(Particle* const* q, std::size_t m, ThinDipoleConstants const& f) {
  constexpr double m_per_mm = 1 / ZLV::mm_per_m, mrad = ZLV::mrad_per_rad;
  const M8 at = offsets_of(q, m);
  V8 Pc, Q, x_mm, xp, y_mm, yp, mass, t, life;
  bool in_rows = false;
#ifdef ZLV_LANES_ROWS
  in_rows = read_rows(q, m, Pc, Q, x_mm, xp, y_mm, yp, mass, t, life);
#endif
  if (!in_rows) {
    Pc = gather(at, q, &Particle::Pc);
    Q = gather(at, q, &Particle::Q);
    x_mm = gather(at, q, &Particle::x);
    y_mm = gather(at, q, &Particle::y);
    xp = gather(at, q, &Particle::xp);
    yp = gather(at, q, &Particle::yp);
  }
  M8 other = ~((x_mm - x_mm) + (xp - xp) + (y_mm - y_mm) + (yp - yp) + (Pc - Pc) + (Q - Q) == splat(0));
  // thin_body's kick (MeV/c)
  const V8 P0 = f.P_over_Q * Q;
  const V8 x = x_mm * m_per_mm, y = y_mm * m_per_mm;
  const V8 quad = f.focusing_L * P0, sext = f.K2L * P0;
  const V8 dPx = f.f * (f.angle * (Pc - P0) - quad * x - sext * (x - y) * (x + y) / 2.0);
  const V8 dPy = f.f * (f.K1L * P0 * y + sext * x * y);
  // apply_thin_kick
  const V8 d = root(xp * xp + yp * yp + mrad * mrad);
  const V8 a = magnitude(Pc) / d;
  const V8 nPx = a * xp + dPx, nPy = a * yp + dPy;
  const V8 az = mrad * a;
  const V8 nPz2 = az * az - 2.0 * a * (xp * dPx + yp * dPy) - dPx * dPx - dPy * dPy;
  other |= ~(nPz2 > splat(0));
  const V8 g = mrad / root(nPz2);
  const V8 xpo = nPx * g, ypo = nPy * g;
  other |= ~((xpo - xpo) + (ypo - ypo) == splat(0));
  // The longer path of a particle at x and its time over beta.
  const V8 path = f.f_angle * x_mm;  // mm
  const M8 moved = ~(path == splat(0));
  const bool any_moved = bits(moved) != 0;
  if (any_moved) {
    if (!in_rows) {
      mass = gather(at, q, &Particle::mass);
      t = gather(at, q, &Particle::t);
      life = gather(at, q, &Particle::lifetime);
    }
    const V8 inv_P = magnitude(1.0 / Pc);
    const V8 E2 = mass * mass + Pc * Pc;
    other |= ~(E2 < splat(1e300)) | ~((mass - mass) + (t - t) == splat(0));
    const V8 E = root(E2);
    const V8 dt = path * E * inv_P;
    other |= ~(dt - dt == splat(0));
    t = pick(moved, t + dt, t);
    life = pick(moved, life - path * mass * inv_P, life);
  }
  const int left = bits(other) & ((1 << m) - 1);
#ifdef ZLV_LANES_ROWS
  if (in_rows) {
    write_rows(q, left, x_mm, xpo, y_mm, ypo, t, life);
    return left;
  }
#endif
  for (std::size_t l = 0; l < m; ++l) {
    if (left & (1 << l)) continue;
    Particle& p = *q[l];
    const std::size_t k = l / N, j = l % N;
    p.xp = xpo.v[k][j];
    p.yp = ypo.v[k][j];
    if (any_moved) {
      p.t = t.v[k][j];
      p.lifetime = life.v[k][j];
    }
  }
  return left;
}

#undef ZLV_LANES
#undef ZLV_MASKS
