// The thick body of SBend (see sbend.hpp): the exact dipole pieces, the
// kicks of K1 and K2 between them, the plan of a step, the map of one
// particle and the same map for groups of particles side by side.

#include <cmath>
#include <limits>

#include "beam/particle.hpp"
#include "elements/step_fraction.hpp"
#include "magnets/canonical_slopes.hpp"
#include "magnets/quadrupole.hpp"  // rotate_spin
#include "magnets/sbend.hpp"
#include "magnets/sbend_field_turn.hpp"
#include "numerics/small_angle.hpp"

// The kick of the body's multipoles over the length w (m): the potential
// k1 [(x^2 - y^2)/2 + h (x^3/3 - x y^2/2)] + k2 (x^3 - 3 x y^2)/6 (the
// normal quadrupole, its field lines following the curved frame, and the
// sextupole, relative to the particle's momentum), u and v per unit of
// momentum.
inline void SBend::body_kick(double x, double& u, double y, double& v, double h, double wk1, double wk2) {
  u -= wk1 * (x + h * (x * x - y * y / 2)) + wk2 * (x - y) * (x + y) / 2;
  v += wk1 * y * (1 + h * x) + wk2 * x * y;
}

// One exact dipole piece of the body (the uniform field of curvature k0
// across the frame turned by the Arc g, E. Forest, Beam Dynamics: A New
// Attitude, ch. 12; the formulas of field_turn, from pz = sqrt(1 - u^2 - v^2)
// taken here): the particle's own operations, in the order that
// body_lanes repeats for groups of particles.
inline bool SBend::body_dipole(double& x, double& u, double& y, double v, double k0, Arc const& g, double& path) {
  const double pz2 = 1 - v * v - u * u;
  if (!(pz2 > 0)) return false;
  double pz = std::sqrt(pz2);
  return turn_in_field(x, u, y, v, k0, g, pz, path, [](double z) { return ZLV::atanc(z); });
}

bool SBend::thick_body(Particle& p, int a, int b, int N, double r) const {
  // 1/p_rel = (P/Q) Q/Pc and 1/|Pc| from the one division r = 1/Pc.
  const double inv_prel = P_over_Q * p.Q * r;
  const double s = (b < a ? -L : L) / N;  // m
  if (a == b) return true;
  const double k0 = K0 * inv_prel, k1 = K1 * inv_prel, k2 = K2 * inv_prel;

  const double E2 = p.mass * p.mass + p.Pc * p.Pc;
  const double E = E2 < 1e300 ? std::sqrt(E2) : std::hypot(p.mass, p.Pc);  // MeV
  const double inv_P = std::fabs(r);
  const double time_per_mm = E * inv_P;      // 1/beta
  const double tau_per_mm = p.mass * inv_P;  // 1/(beta gamma)

  // Without multipoles a step is one exact dipole piece; with them each step
  // is `pieces` symmetric splittings into dipole pieces and kicks (see
  // body_plan).  The call's plan when it was made for this step and these
  // strengths (the set-up of the tracking call), else one of its own.
  BodyPlan own;
  BodyPlan const* plan = &call_plan;
  if (!call_plan.made_for(s, N, h, K1, K2)) {
    own = body_plan(s, N);
    plan = &own;
  }
  const bool kicks = plan->kicks && (k1 != 0 || k2 != 0);
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const StaticVector<3> B_spin(0.0, K0 * P_over_Q / ZLV::MeV_per_T_m, 0.0);  // T
  // The curvilinear frame turns by h s about y over a step (the arc bends
  // towards -x for h > 0): the spin is expressed in the turned frame.
  const Rotation frame_turn = spin ? Rotation::about_y(h * s) : Rotation();
  const int dj = b > a ? 1 : -1;
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;

  // Positions in m and the momenta u, v = (Px, Py)/|P| inside.
  ZLV::slopes_to_momenta(p);
  double x = p.x * m_per_mm, u = p.xp * m_per_mm, y = p.y * m_per_mm, v = p.yp * m_per_mm;
  for (int j = a; j != b; j += dj) {
    if (!is_particle_inside_aperture(p)) {
      ZLV::momenta_to_slopes(p);
      p.lost_at(StepFraction(j, N).of(L));
      return false;
    }
    double path = 0;  // m
    bool forward = true;
    if (!kicks) {
      forward = body_dipole(x, u, y, v, k0, plan->whole, path);
    } else {
      // Stages kick, dipole, with the last dipole of a piece and the first
      // of the next joined into one exact piece.
      const int stages = plan->stages;
      forward = body_dipole(x, u, y, v, k0, plan->edge, path);
      for (int i = 0; i < plan->pieces && forward; ++i) {
        for (int st = 0; st < stages - 1 && forward; ++st) {
          body_kick(x, u, y, v, h, plan->kick_m[st] * k1, plan->kick_m[st] * k2);
          forward = body_dipole(x, u, y, v, k0, plan->inner[st], path);
        }
        body_kick(x, u, y, v, h, plan->kick_m[stages - 1] * k1, plan->kick_m[stages - 1] * k2);
        forward = forward && body_dipole(x, u, y, v, k0, i + 1 < plan->pieces ? plan->junction : plan->edge, path);
      }
      path += s;
    }
    if (!forward) {  // turned back inside the magnet: lost where the step began
      ZLV::momenta_to_slopes(p);
      p.lost_at(StepFraction(j, N).of(L));
      return false;
    }
    p.x = ZLV::mm_per_m * x;
    p.xp = ZLV::mm_per_m * u;
    p.y = ZLV::mm_per_m * y;
    p.yp = ZLV::mm_per_m * v;
    const double path_mm = ZLV::mm_per_m * path;
    const double dt = path_mm * time_per_mm;
    p.t += dt;
    p.lifetime -= path_mm * tau_per_mm;
    if (spin) {
      if (!ZLV::momenta_to_slopes(p)) {
        p.lost_at(StepFraction(j + dj, N).of(L));
        return false;
      }
      rotate_spin(p, B_spin, dt, 1 / time_per_mm, E / p.mass);
      const StaticVector<3> S = frame_turn.rotate(StaticVector<3>(p.Sx, p.Sy, p.Sz));
      p.Sx = S[0];
      p.Sy = S[1];
      p.Sz = S[2];
      ZLV::slopes_to_momenta(p);
    }
  }
  if (ZLV::momenta_to_slopes(p)) return true;
  p.lost_at(StepFraction(b, N).of(L));
  return false;
}

namespace {

// The sixth-order symmetric splitting of S. Blanes and P. C. Moan (J.
// Comput. Appl. Math. 142 (2002) 313, their method S6 of ten stages): the
// dipole pieces a1 ... a5 a6 a5 ... a1 and between them the kicks
// b1 ... b5 b5 ... b1, a6 = 1 - 2 (a1 + ... + a5), b5 = 1/2 - (b1 + ... + b4),
// in units of the piece.  Its error constants are some hundred times
// smaller than those of H. Yoshida's sixth-order composition of leapfrogs
// (solution A, seven kicks a piece, whose weight -1.18 loses digits at
// large angles): at a smaller error it takes pieces more than twice as
// long, ten kicks and ten dipole pieces where that one takes some 16 of
// each, and its weights stay below 0.55.
constexpr double splitting_a[] = {0.050262764400392, 0.413514300428344, 0.045079889794398, -0.188054853819569,
                                  0.541960678450780};
constexpr double splitting_b[] = {0.148816447901042, -0.132385865767784, 0.067307604692185, 0.432666402578175};
constexpr int splitting_kicks = 10;

// The phase advance of the body's focusing per piece up to which the
// splitting keeps the map of a combined-function bend to some 1e-11 of the
// amplitude (a synchrotron's bend of phase advance 0.53 in four pieces:
// 9e-12 against the exact Hamiltonian's flow, where the composition of
// leapfrogs in nine pieces of 0.059 erred by 4e-11; the error grows as the
// sixth power of the piece's phase advance).
constexpr double phase_per_piece = 0.15;

// Pieces of the phase advance phi (NaN: one) for the largest piece phase.
int pieces_for(double phi, double piece_phase) {
  const double n = std::ceil(phi / piece_phase);
  if (!(n > 1)) return 1;
  return n > 1000 ? 1000 : static_cast<int>(n);
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

}  // namespace

SBend::BodyPlan SBend::body_plan(double s, int N) const {
  BodyPlan P;
  P.N = N;
  P.s = s;
  P.h = h;
  P.K1 = K1;
  P.K2 = K2;
  P.whole = arc(s);
  P.kicks = K1 != 0 || K2 != 0;
  if (!P.kicks) return P;
  // The weights of the dipole pieces (a, one more than the kicks) and of
  // the kicks (b) of a piece.
  constexpr int S = splitting_kicks;
  double a[S + 1], b[S];
  double sum_a = 0, sum_b = 0;
  for (int i = 0; i < 5; ++i) {
    a[i] = a[S - i] = splitting_a[i];
    sum_a += splitting_a[i];
  }
  a[5] = 1 - 2 * sum_a;
  for (int i = 0; i < 4; ++i) {
    b[i] = b[S - 1 - i] = splitting_b[i];
    sum_b += splitting_b[i];
  }
  b[4] = b[5] = 0.5 - sum_b;
  P.pieces = pieces_for(step_phase_advance(s), phase_per_piece);
  P.stages = S;
  const double ds = s / P.pieces;
  // Each piece's path is summed as its departure from the piece's length
  // (the sum of those lengths is the step): the rounding of a sum of
  // pieces of both signs stays that of the small departures.
  auto piece = [this](double l) {
    Arc a = arc(l);
    a.length = l;
    return a;
  };
  for (int st = 0; st < S; ++st) P.kick_m[st] = b[st] * ds;
  P.edge = piece(a[0] * ds);
  for (int st = 0; st + 1 < S; ++st) P.inner[st] = piece(a[st + 1] * ds);
  P.junction = piece((a[S] + a[0]) * ds);
  return P;
}

double SBend::step_phase_advance(double s) const {
  // The focusing of the multipoles and their coupling to the curvature
  // (sqrt(|K1| + h^2), 1/m) and the sextupole's focusing at 10 mm
  // (0.01 |K2|, 1/m^2).
  return std::fabs(s) * std::sqrt(std::fabs(K1) + h * h + 0.01 * std::fabs(K2));
}

// ------------------------------------------------- groups side by side

namespace {

typedef double V4 __attribute__((vector_size(32)));
typedef long long M4 __attribute__((vector_size(32)));

// The particles of one group: the body's state (m, and the momenta over
// |P|), the particle's strengths (1/m, 1/m^2, 1/m^3), the path of the step
// (m) and the lanes that failed in it (all bits set).
struct Group {
  V4 x, u, y, v, k0, k1, k2, path;
  M4 failed;
};

__attribute__((target("avx2"), always_inline)) inline V4 vsqrt(V4 a) { return __builtin_ia32_sqrtpd256(a); }

__attribute__((target("avx2"), always_inline)) inline int lanes_of(M4 m) {
  return __builtin_ia32_movmskpd256(reinterpret_cast<V4>(m));
}

}  // namespace

// body_kick lane by lane.
__attribute__((target("avx2"), always_inline)) inline void lanes_kick(Group& G, double h, double w) {
  const V4 wk1 = w * G.k1, wk2 = w * G.k2;
  const V4 x = G.x, y = G.y;
  G.u -= wk1 * (x + h * (x * x - y * y / 2)) + wk2 * (x - y) * (x + y) / 2;
  G.v += wk1 * y * (1 + h * x) + wk2 * x * y;
}

// body_dipole lane by lane: the same operations in the same order (square
// roots, quotients, products and sums are correctly rounded in the vector
// unit as in the scalar one, and nothing is fused), the rare branches (the
// momentum turned by more than a right angle, ZLV::atanc beyond its series)
// lane by lane in scalar.  A lane that fails gets the state of a particle
// on the axis, so that it costs nothing further; the step loses it.
template <class ArcT>
__attribute__((target("avx2"), always_inline)) inline void lanes_dipole(Group& G, ArcT const& g) {
  const V4 u = G.u, v = G.v, x = G.x, k0 = G.k0;
  const V4 pz2 = 1 - v * v - u * u;
  const M4 ok_pz = pz2 > 0;
  const V4 pz = vsqrt(pz2);
  const V4 pxr = u * g.c + pz * g.s, pzr = pz * g.c - u * g.s;
  const V4 A = x * g.s + g.sinc_ds;
  const V4 uo = pxr - k0 * A;
  const V4 pzo2 = pzr * pzr + k0 * A * (pxr + uo);
  const M4 ok = ok_pz & (pzo2 > 0);
  const V4 pzo = vsqrt(pzo2);
  const V4 num = pxr + uo, den = pzo + pzr, dot = uo * pxr + pzo * pzr;
  const V4 R = 1 / (den * dot);
  V4 q = num * dot * R;
  const V4 w = A * (pxr * num + pzr * den) * R;  // W/dot
  // ZLV::atanc of k0 w by its series where it is exact.
  const V4 z = k0 * w;
  const V4 az = reinterpret_cast<V4>(reinterpret_cast<M4>(z) & 0x7fffffffffffffffLL);
  const V4 z2 = z * z;
  const V4 t1 = 1 - z2 * (1.0 / 3), t2 = 1 - z2 * (1.0 / 3 - z2 * (0.2 - z2 * (1.0 / 7)));
  const V4 one = {1, 1, 1, 1};
  V4 c = az < 1.4901161193847656e-8 ? one : (az < 0.0001220703125 ? t1 : t2);
  V4 l = w * c;
  const M4 plain = (dot > 0) & (az < 0.0078125);
  const int odd = ~lanes_of(plain) & lanes_of(ok) & 15;
  if (odd) {
    for (int i = 0; i < 4; ++i) {
      if (!(odd >> i & 1)) continue;
      if (dot[i] > 0) {
        l[i] = w[i] * ZLV::atanc(z[i]);
      } else {
        q[i] = num[i] / den[i];
        l[i] = std::atan2(k0[i] * A[i] * (pxr[i] * q[i] + pzr[i]), dot[i]) / k0[i];
      }
    }
  }
  const V4 zero = {0, 0, 0, 0};
  G.x = ok ? x * g.c - g.versine_over_h + A * q : zero;
  G.u = ok ? uo : zero;
  G.y = ok ? G.y + v * l : zero;
  G.v = ok ? v : zero;
  G.path = G.path + (l - g.length);
  G.failed |= ~ok;
}

// The part of one particle's map that body_lanes does not carry: the
// particle, 1/Pc, the time and lifetime per mm of path (1/beta and
// 1/(beta gamma)) and whether it is still followed.
struct SBend::Lane {
  Particle* p;
  double r, time_per_mm, tau_per_mm;
  bool alive;
};

// thick_body's steps a to b of N for up to sixteen particles of the plan's
// kind (no spin), four groups of four side by side (the chains of
// dependent operations of a piece, its roots and quotients, overlap across
// the groups); each lane's alive says whether its particle came through.
__attribute__((target("avx2"))) void SBend::body_lanes(Lane* lanes, int m, BodyPlan const& P, int a, int b,
                                                       int N) const {
  constexpr int groups = 4;
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  Group G[groups];
  bool active[4 * groups];
  for (int i = 0; i < 4 * groups; ++i) {
    Group& g = G[i / 4];
    const int l = i % 4;
    active[i] = i < m;
    if (!active[i]) {
      g.x[l] = g.u[l] = g.y[l] = g.v[l] = g.k0[l] = g.k1[l] = g.k2[l] = 0;
      continue;
    }
    Particle& p = *lanes[i].p;
    const double inv_prel = P_over_Q * p.Q * lanes[i].r;
    g.k0[l] = K0 * inv_prel;
    g.k1[l] = K1 * inv_prel;
    g.k2[l] = K2 * inv_prel;
    ZLV::slopes_to_momenta(p);
    g.x[l] = p.x * m_per_mm;
    g.u[l] = p.xp * m_per_mm;
    g.y[l] = p.y * m_per_mm;
    g.v[l] = p.yp * m_per_mm;
  }
  const double s = P.s;
  const int dj = b > a ? 1 : -1;
  const int stages = P.stages;
  for (int j = a; j != b; j += dj) {
    bool any = false;
    for (int i = 0; i < 4 * groups; ++i) {
      if (!active[i]) continue;
      Particle& p = *lanes[i].p;
      if (!is_particle_inside_aperture(p)) {
        ZLV::momenta_to_slopes(p);
        p.lost_at(StepFraction(j, N).of(L));
        active[i] = false;
        Group& g = G[i / 4];
        g.x[i % 4] = g.u[i % 4] = g.y[i % 4] = g.v[i % 4] = 0;
        continue;
      }
      any = true;
    }
    if (!any) break;
    for (auto& g : G) {
      g.path = V4{0, 0, 0, 0};
      g.failed = M4{0, 0, 0, 0};
    }
    if (!P.kicks) {
      for (auto& g : G) lanes_dipole(g, P.whole);
    } else {
      for (auto& g : G) lanes_dipole(g, P.edge);
      for (int pc = 0; pc < P.pieces; ++pc) {
        for (int st = 0; st < stages - 1; ++st) {
          for (auto& g : G) lanes_kick(g, h, P.kick_m[st]);
          for (auto& g : G) lanes_dipole(g, P.inner[st]);
        }
        for (auto& g : G) lanes_kick(g, h, P.kick_m[stages - 1]);
        Arc const& last = pc + 1 < P.pieces ? P.junction : P.edge;
        for (auto& g : G) lanes_dipole(g, last);
      }
      for (auto& g : G) g.path += s;
    }
    for (int i = 0; i < 4 * groups; ++i) {
      if (!active[i]) continue;
      Group& g = G[i / 4];
      const int l = i % 4;
      Particle& p = *lanes[i].p;
      if (g.failed[l]) {  // turned back inside the magnet: lost where the step began
        ZLV::momenta_to_slopes(p);
        p.lost_at(StepFraction(j, N).of(L));
        active[i] = false;
        continue;
      }
      p.x = ZLV::mm_per_m * g.x[l];
      p.xp = ZLV::mm_per_m * g.u[l];
      p.y = ZLV::mm_per_m * g.y[l];
      p.yp = ZLV::mm_per_m * g.v[l];
      const double path_mm = ZLV::mm_per_m * g.path[l];
      p.t += path_mm * lanes[i].time_per_mm;
      p.lifetime -= path_mm * lanes[i].tau_per_mm;
    }
  }
  for (int i = 0; i < m; ++i) {
    lanes[i].alive = active[i];
    if (!active[i]) continue;
    Particle& p = *lanes[i].p;
    if (ZLV::momenta_to_slopes(p)) continue;
    p.lost_at(StepFraction(b, N).of(L));
    lanes[i].alive = false;
  }
}

// map_particle of a thick bend over a chunk: track0's faces and body and
// the exit aperture, the bodies of sixteen particles side by side
// (body_lanes), the same numbers; a particle whose spin is followed, or of
// no charge in a bend with multipoles, by track0.
bool SBend::body_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  const int N = call_steps();
  const int a = backward ? N : 0, b = backward ? 0 : N;
  const double S_entrance = StepFraction(a, N).of(tracking_length());
  const bool exit_test = exit_aperture_of_call();
  const double S_exit = backward ? 0.0 : tracking_length();
  const double s = (backward ? -L : L) / N;
  BodyPlan own;
  BodyPlan const* plan = &call_plan;
  if (!call_plan.made_for(s, N, h, K1, K2)) {
    own = body_plan(s, N);
    plan = &own;
  }
  const bool entrance = faces_in_body && entrance_face.active, exit = faces_in_body && exit_face.active;
  bool lost = false;
  auto finish = [&](Particle& p, double r) {
    if (exit) face_kick(p, exit_face, r);
    if (exit_test && p.is_valid() && !is_particle_inside_aperture(p)) p.lost_at(S_exit);
    if (!p.is_valid()) lost = true;
  };
  constexpr int most = 16;
  Lane lanes[most];
  int m = 0;
  auto run = [&]() {
    body_lanes(lanes, m, *plan, a, b, N);
    for (int i = 0; i < m; ++i) {
      if (lanes[i].alive)
        finish(*lanes[i].p, lanes[i].r);
      else
        lost = true;
    }
    m = 0;
  };
  const bool vector = has_avx2();
  for (std::size_t i = 0; i < n; ++i) {
    Particle& p = records[i];
    if (refused_at_entrance(p, S_entrance, lost)) continue;
    const double r = 1 / p.Pc;
    const double inv_prel = P_over_Q * p.Q * r;
    const bool kicks = plan->kicks && (K1 * inv_prel != 0 || K2 * inv_prel != 0);
    if (!vector || !std::isnan(p.anomalous_magnetic_moment) || kicks != plan->kicks) {
      SBend::track0(p, a, b, N, part);
      if (p.is_valid()) {
        if (exit_test && !is_particle_inside_aperture(p)) p.lost_at(S_exit);
      }
      if (!p.is_valid()) lost = true;
      continue;
    }
    if (entrance && !face_kick(p, entrance_face, r)) {
      lost = true;
      continue;
    }
    const double E2 = p.mass * p.mass + p.Pc * p.Pc;
    const double E = E2 < 1e300 ? std::sqrt(E2) : std::hypot(p.mass, p.Pc);  // MeV
    const double inv_P = std::fabs(r);
    lanes[m++] = Lane{&p, r, E * inv_P, p.mass * inv_P, true};
    if (m == most) run();
  }
  if (m > 0) run();
  return lost;
}
