#include "magnets/sbend.hpp"
#include "magnets/sbend_field_turn.hpp"

#include <cmath>
#include <limits>

#include "beam/bunch6d.hpp"
#include "beam/for_each_alive.hpp"
#include "magnets/canonical_slopes.hpp"
#include "magnets/magnet_terms.hpp"
#include "magnets/thin_kick.hpp"
#include "magnets/quadrupole.hpp"
#include "elements/step_fraction.hpp"
#include "elements/visitor.hpp"
#include "numerics/small_angle.hpp"

using ZLV::atanc;
using ZLV::sinc;

SBend::SBend(double L_m, double angle_rad, double P_over_Q_, double E1_rad, double E2_rad, double K1_per_m2)
    : L(L_m), angle(angle_rad), K1(K1_per_m2), P_over_Q(P_over_Q_) {
  h = L != 0 ? angle / L : 0;
  K0 = h;
  rho = ZLV::mm_per_m / h;
  K1L = K1 * L;
  set_E1(E1_rad);
  set_E2(E2_rad);
  if (angle != 0) {
    // The end of the arc, turned by -angle about y; 1 - cos = 2 sin^2(angle/2)
    // keeps the digits of a small angle.  A zero-length bend ends where it
    // starts.
    const double r = L != 0 ? rho : 0.0, sh = std::sin(angle / 2);
    exit_position = StaticVector<3>(-r * 2 * sh * sh, 0.0, r * std::sin(angle));
    exit_orientation = Rotation::about_y(-angle);
  } else {
    exit_position = StaticVector<3>(0.0, 0.0, ZLV::mm_per_m * L);
    exit_orientation = Rotation();
  }
}

SBend::Face SBend::face(double E, double sigma, double fringe_integral, bool entrance, bool first) const {
  Face f;
  f.sigma = sigma;
  f.first = first;
  f.c = entrance ? sigma : -sigma;
  const double fringe = 2 * hgap * fringe_integral;  // m
  const double sE = std::sin(E), cE = std::cos(E);
  // psi/k0 with the sign of the face (see the header).
  const double psi_per_k0 = fringe * (1 + sE * sE) / cE;
  f.psi_per_k0 = entrance ? psi_per_k0 : -psi_per_k0;
  // The field-free turn and the turn back in the field, by -+sigma E.
  const double free_angle = sigma * E;
  f.free = {std::cos(free_angle), std::sin(free_angle), 0, 0};
  f.sigma_tan_E = sigma * std::tan(E);
  f.field = {f.free.c, -f.free.s, 0, 0};
  f.active = K0 != 0 && (L != 0 || E != 0 || fringe != 0);
  return f;
}

bool SBend::face_kick(Particle& p, Face const& f, double inv_Pc) const {
  const double k0 = K0 * P_over_Q * p.Q * inv_Pc;  // K0/p_rel, 1/m
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  // slopes_to_momenta, whose factor 1/sqrt(1 + x'^2 + y'^2) is the
  // longitudinal momentum over |P| at the entrance, sqrt(1 - u^2 - v^2).
  const double g = ZLV::inverse_sqrt_one_plus_mrad2(p.xp * p.xp + p.yp * p.yp);
  p.xp *= g;
  p.yp *= g;
  double x = p.x * m_per_mm, u = p.xp * m_per_mm, y = p.y * m_per_mm, v = p.yp * m_per_mm;
  double path = 0, dt_edge = 0;  // m
  const double S = f.sigma > 0 ? (f.first ? 0 : L) : (f.first ? L : 0);
  bool forward;
  // The body's gradient at the turned face, a thin kick where the body
  // begins (see wedge_kick).
  const double k1 = f.sigma_tan_E * K1 * P_over_Q * p.Q * inv_Pc;
  // A face without angle has no turns (each the identity); edge_fringe
  // refuses a particle without longitudinal momentum as they would.  The
  // longitudinal momentum pz = sqrt(1 - u^2 - v^2) passes from one part to
  // the next: each gives it for its own end.
  const bool turned = f.free.s != 0;
  double pz2 = 1 - u * u - v * v;
  if (!(pz2 > 0) || (f.first && !(g > 0))) {
    forward = false;
  } else if (f.first) {
    double pz = g, inv_pz;
    forward = turned ? free_turn(x, u, y, v, f.free, pz, inv_pz, path) : (inv_pz = 1 / pz, true);
    forward = forward && edge_fringe(x, u, y, v, k0, f, dt_edge, pz, inv_pz);
    forward = forward && (!turned || field_turn(x, u, y, v, k0, f.field, pz, path));
    wedge_kick(x, u, y, v, k1);
  } else {
    wedge_kick(x, u, y, v, k1);
    pz2 = 1 - u * u - v * v;
    double pz = pz2 > 0 ? std::sqrt(pz2) : 0, inv_pz;
    forward = pz2 > 0 && (!turned || field_turn(x, u, y, v, k0, f.field, pz, path));
    inv_pz = 1 / pz;
    forward = forward && edge_fringe(x, u, y, v, k0, f, dt_edge, pz, inv_pz);
    forward = forward && (!turned || free_turn(x, u, y, v, f.free, pz, inv_pz, path));
  }
  if (!forward) {
    ZLV::momenta_to_slopes(p);
    p.lost_at(S);
    return false;
  }
  p.x = ZLV::mm_per_m * x;
  p.xp = ZLV::mm_per_m * u;
  p.y = ZLV::mm_per_m * y;
  p.yp = ZLV::mm_per_m * v;
  if (!ZLV::momenta_to_slopes(p)) {
    p.lost_at(S);
    return false;
  }
  const double E2 = p.mass * p.mass + p.Pc * p.Pc;
  const double E = E2 < 1e300 ? std::sqrt(E2) : std::hypot(p.mass, p.Pc);  // MeV
  const double inv_P = std::fabs(inv_Pc);
  // The turns' path over beta, and the fringe's own time term.
  const double dt = ZLV::mm_per_m * (path * E * inv_P + dt_edge * E * inv_P);  // mm/c
  p.t += dt;
  p.lifetime -= dt * p.mass / E;
  return true;
}

// A face turned by E moves the end of the body's gradient by x tan(E)
// (into the magnet at x > 0 for E > 0); the field of a gradient ended by a
// turned face, with its longitudinal component, kicks as the harmonic
// generator -sigma tan(E) k1 (x^3/3 - x y^2) (K. L. Brown, SLAC-75, the
// second-order terms of a turned pole face in a combined-function magnet):
//   du = sigma tan(E) k1 (x^2 - y^2),   dv = -2 sigma tan(E) k1 x y
// (k1 handed over times sigma tan(E)).
inline void SBend::wedge_kick(double x, double& u, double y, double& v, double k1) {
  if (k1 == 0) return;
  u += k1 * (x - y) * (x + y);
  v -= 2 * k1 * x * y;
}

namespace {

// tan(psi), by its Taylor series for |psi| <= 0.1 (the first term left out
// below 1e-17 of the sum), the library's beyond.
double tan_of(double psi) {
  if (!(std::fabs(psi) <= 0.1)) return std::tan(psi);
  const double v = psi * psi, v2 = v * v, v4 = v2 * v2;
  const double a = (1 + v * (1.0 / 3)) + v2 * (2.0 / 15 + v * (17.0 / 315));
  const double b = (62.0 / 2835 + v * (1382.0 / 155925)) + v2 * (21844.0 / 6081075 + v * (929569.0 / 638512875));
  return psi * (a + v4 * b);
}

}  // namespace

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
// generator), iterated until an iterate leaves the new y and v as the one
// before, or until what is left of the iteration is below their rounding
// (the increments are of order k0 y^2 and converge geometrically: the next
// change of each, estimated by the ratio of the last two, c^2/|c_before|,
// below 2^-60 of the new y and v), five times at most.  dy is proportional
// to the midpoint's vm, which the first iterate's dv moves by a part of
// order k0 y/v: the first iterate takes dy at the vm of its own dv, which
// leaves the slow mode of the iteration (dv through dy, dy through vm) at
// the order of the other terms and spares it two iterates.  The iterates' w
// follows from the w handed in by the binomial series of sqrt(1 - e),
// e = (vm^2 - v^2)/w^2 (e of order k0 y^2 v: no root), and
// 1/(u^2 + w^2) = 1/(1 - vm^2) likewise.
inline void SBend::fringe_start(Fringe& F, double u, double y, double v, double k0, Face const& f, double w0,
                                double inv_w0) {
  F.ck = f.c * k0;
  F.psi = k0 * f.psi_per_k0;
  F.tan_psi = F.psi != 0 ? tan_of(F.psi) : 0;
  F.u = u;
  F.y0 = y;
  F.v0 = v;
  F.w0 = w0;
  F.inv_w0 = inv_w0;
  F.inv_w02 = inv_w0 * inv_w0;
  F.dx = F.dy = F.dv = F.dtau = 0;
  F.failed = F.fixed = false;
  F.first = true;
  F.cdv = F.cdy = 0;
}

// One iterate; nothing once the iterates repeat or failed.
inline void SBend::fringe_iterate(Fringe& F) {
  if (F.failed || F.fixed) return;
  constexpr double mrad2_per_rad2 = ZLV::mrad_per_rad * ZLV::mrad_per_rad;
  const double u = F.u, y0 = F.y0, v0 = F.v0, w0 = F.w0, inv_w0 = F.inv_w0, inv_w02 = F.inv_w02;
  const double ck = F.ck, psi = F.psi, tan_psi = F.tan_psi, dy = F.dy, dv = F.dv;
  // sqrt(1 - e) = (1 - e) g and 1/sqrt(1 - e) = g, g = 1/sqrt(1 - e).
  const double ym = y0 + dy / 2, dvh = dv / 2, vm = v0 + dvh;
  const double e = dvh * (2 * v0 + dvh) * inv_w02;
  if (!(e < 1)) {
    F.failed = true;
    return;
  }
  const double g = dv != 0 ? ZLV::inverse_sqrt_one_minus_mrad2(e * mrad2_per_rad2) : 1;
  const double w = dv != 0 ? w0 * (1 - e) * g : w0, inv_w = inv_w0 * g;
  const double t_phi = u * inv_w;
  // tan(phi - psi')
  const double T = psi != 0 ? (u - tan_psi * w) / (w + u * tan_psi) : t_phi;
  const double sec2 = 1 + T * T;
  const double half = ck * ym * ym / 2;
  const double gq = ZLV::inverse_sqrt_one_minus_mrad2(vm * vm * mrad2_per_rad2);
  const double inv_wq = inv_w * gq * gq;  // 1/(w (u^2 + w^2))
  const double dv_next = -ck * ym * T;
  const double vq = F.first ? v0 + dv_next / 2 : vm;
  const double dy_next = half * sec2 * u * vq * inv_wq;
  F.dx = half * sec2 * inv_w;
  F.dtau = half * sec2 * (u * inv_wq - psi);
  const double cv = dv_next - dv, cy = dy_next - dy;
  constexpr double rounding = 0x1p-60;
  const bool settled = !F.first && cv * cv <= rounding * std::fabs(F.cdv * (v0 + dv_next)) &&
                       cy * cy <= rounding * std::fabs(F.cdy * (y0 + dy_next));
  F.fixed = (y0 + dy_next == y0 + dy && v0 + dv_next == v0 + dv) || settled;
  F.cdv = cv;
  F.cdy = cy;
  F.first = false;
  F.dv = dv_next;
  F.dy = dy_next;
}

inline bool SBend::fringe_end(Fringe const& F, double& x, double& y, double& v, double& dt, double& w0) {
  if (F.failed) return false;
  constexpr double mrad2_per_rad2 = ZLV::mrad_per_rad * ZLV::mrad_per_rad;
  const double dv = F.dv, v0 = F.v0;
  x += F.dx;
  y = F.y0 + F.dy;
  v = v0 + dv;
  dt += F.dtau;
  // w at the new v.
  const double e = dv * (2 * v0 + dv) * F.inv_w02;
  if (!(e < 1)) return false;
  w0 = dv != 0 ? w0 * (1 - e) * ZLV::inverse_sqrt_one_minus_mrad2(e * mrad2_per_rad2) : w0;
  return true;
}

inline bool SBend::edge_fringe(double& x, double u, double& y, double& v, double k0, Face const& f, double& dt,
                               double& w0, double inv_w0) {
  Fringe F;
  fringe_start(F, u, y, v, k0, f, w0, inv_w0);
  for (int it = 0; it < fringe_iterates && !F.failed && !F.fixed; ++it) fringe_iterate(F);
  return fringe_end(F, x, y, v, dt, w0);
}

// turn_in_field with k0 = 0 and a turn about the reference point: the
// momentum turns into the new axes, (pxr, pzr), the particle moves to the
// new plane along its line, x' = x pz/pzr, by the path x sin/pzr.
inline bool SBend::free_turn(double& x, double& u, double& y, double v, Arc const& g, double& pz, double& inv_pz,
                      double& path) {
  const double pxr = u * g.c + pz * g.s, pzr = pz * g.c - u * g.s;
  if (!(pzr > 0)) return false;
  const double inv = 1 / pzr;
  const double l = x * g.s * inv;
  x = x * pz * inv;
  u = pxr;
  y += v * l;
  path += l;
  pz = pzr;
  inv_pz = inv;
  return true;
}

void SBend::pole_face_kick(Bunch6d& bunch, Face const& f) const {
  if (!f.active) return;
  ZLV::for_each_alive(ZLV::any_partition, bunch, [&](Particle& p, std::size_t) { face_kick(p, f, 1 / p.Pc); });
}

void SBend::track0_initialize(Bunch6d& bunch, bool backward) { pole_face_kick(bunch, first_face(backward)); }

void SBend::track0_finalize(Bunch6d& bunch, bool backward) { pole_face_kick(bunch, last_face(backward)); }

void SBend::track0_initialize(Beam& beam, bool backward) {
  const int N = schedule_steps();
  call_plan = body_plan((backward ? -L : L) / N, N);
  faces_in_body = schedule_has_no_events();
  entrance_face = first_face(backward);
  exit_face = last_face(backward);
  if (!faces_in_body) Element::track0_initialize(beam, backward);
}

void SBend::track0_finalize(Beam& beam, bool backward) {
  if (faces_in_body)
    faces_in_body = false;
  else
    Element::track0_finalize(beam, backward);
}

void SBend::track0(Particle& p, int a, int b, int N, unsigned long) const {
  const double r = 1 / p.Pc;
  const bool forward = b >= a;
  if (faces_in_body && entrance_face.active && a == (forward ? 0 : N) && !face_kick(p, entrance_face, r)) return;
  if (!track_body(p, a, b, N, r)) return;
  if (faces_in_body && exit_face.active && b == (forward ? N : 0)) face_kick(p, exit_face, r);
}


SBend::Arc SBend::arc(double ds) const {
  const double theta = h * ds, half = sinc(theta / 2);
  return {std::cos(theta), std::sin(theta), ds * sinc(theta), h * ds * ds * half * half / 2};
}

// The turn in the field with the library's atan(z)/z (see sbend_field_turn.hpp).
inline bool SBend::field_turn(double& x, double& u, double& y, double v, double k0, Arc const& g, double& pz,
                              double& path) {
  return turn_in_field(x, u, y, v, k0, g, pz, path, [](double z) { return atanc(z); });
}

// The thin combined-function kick of a zero-length bend (see track_body).
bool SBend::thin_body(Particle& p, int a, int b, int N, double r) const {
  // Thin combined-function kick, the fraction f of it: the dipole, whose
  // frame turns by the angle while a particle turns by angle/p_rel (the
  // limit of the thick map at fixed angle), dPx = f angle (Pc - P0) with
  // P0 = (P/Q) Q; K1L and K2L of the reference momentum; with a frame
  // curvature h the weak focusing h angle of the slice of arc angle/h it
  // stands for (0 as constructed): dPx -= f (K1L + h angle) P0 x, dPy += f K1L P0 y
  // (x, y in m; MeV/c), recomposed at constant |P|.  A particle at x
  // travels f angle x (mm) further (the thick map's h x s in the limit),
  // which pairs with the kick's dependence on Pc: its time advances by
  // that over beta.
  // A bend of no angle, curvature or multipoles (a DIPEDGE's body) kicks
  // by nothing.
  if (angle == 0 && K1L == 0 && K2L == 0) return true;
  const double f = static_cast<double>(b - a) / N;
  const double P0 = P_over_Q * p.Q;  // MeV/c
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  const double x = p.x * m_per_mm, y = p.y * m_per_mm;  // m
  const double quad = (K1L + h * angle) * P0, sext = K2L * P0;
  const double dPx = f * (angle * (p.Pc - P0) - quad * x - sext * (x - y) * (x + y) / 2);
  const double dPy = f * (K1L * P0 * y + sext * x * y);
  ZLV::apply_thin_kick(p, dPx, dPy);
  const double path = f * angle * p.x;  // mm
  if (path != 0) {
    const double inv_P = std::fabs(r);
    const double E2 = p.mass * p.mass + p.Pc * p.Pc;
    const double E = E2 < 1e300 ? std::sqrt(E2) : std::hypot(p.mass, p.Pc);  // MeV
    p.t += path * E * inv_P;
    p.lifetime -= path * p.mass * inv_P;
  }
  return true;
}

// A zero-length bend is a thin kick; a thick body is in sbend_body.cpp.
bool SBend::track_body(Particle& p, int a, int b, int N, double r) const {
  return L == 0 ? thin_body(p, a, b, N, r) : thick_body(p, a, b, N, r);
}

void SBend::accept_(Visitor& v) { v.visit(this); }
void SBend::accept_(ConstVisitor& v) const { v.visit(this); }

// The visitors' default for this kind: the generic visit.
void Visitor::visit(SBend* e) { visit(static_cast<Element*>(e)); }
void ConstVisitor::visit(SBend const* e) { visit(static_cast<Element const*>(e)); }

Element::Field SBend::get_field(double x, double y, double z, double) const {
  Field f{StaticVector<3>(0.0), StaticVector<3>(0.0)};
  // A zero-length bend acts by its kick and has no field region.
  if (L == 0) return f;
  if (!(std::fabs(y) <= half_height && z >= tan_E1 * x && rho * (rho + x) >= 0)) return f;
  const StaticVector<3> e = exit_orientation.inverse_rotate(StaticVector<3>(x, y, z) - exit_position);
  if (!(e[2] <= -tan_E2 * e[0])) return f;
  const double B0 = K0 * P_over_Q / ZLV::MeV_per_T_m;                // T
  const double g = P_over_Q * K1 / (ZLV::MeV_per_T_m * ZLV::mm_per_m);  // T/mm
  const double g2 = P_over_Q * K2 / (ZLV::MeV_per_T_m * ZLV::mm_per_m * ZLV::mm_per_m);  // T/mm^2
  // The geometry is the frame's: curved while its radius is finite (a field
  // set with set_K0 on a straight frame is a straight magnet, not NaN).
  if (h != 0) {
    // Radial offset from the arc, signed along the local x axis (outwards
    // for rho > 0, towards the centre of curvature for rho < 0), and the
    // local x direction (rho + x, 0, z)/(sign(rho) r).
    const double r = std::sqrt(z * z + (rho + x) * (rho + x));
    const double delta = r - std::fabs(rho);
    if (!(half_width > std::fabs(delta))) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return {StaticVector<3>(nan), StaticVector<3>(nan)};
    }
    f.second[1] = B0;
    if (K1 != 0 || K2 != 0) {
      const double sr = rho > 0 ? r : -r;
      const double d = rho > 0 ? delta : -delta;  // along the local x axis, mm
      const double Bx = (g + g2 * d) * y;         // along the local x axis, T
      f.second[0] = (rho + x) / sr * Bx;
      f.second[1] += g * d + g2 * (d - y) * (d + y) / 2;
      f.second[2] = z / sr * Bx;
    }
  } else {
    f.second[1] = B0;
    if (K1 != 0 || K2 != 0) {
      f.second[0] = (g + g2 * x) * y;
      f.second[1] += x * g + g2 * (x - y) * (x + y) / 2;
    }
  }
  return f;
}

Element::Field SBend::get_field_along_path(double x, double y, double s, double) const {
  Field f{StaticVector<3>(0.0), StaticVector<3>(0.0)};
  if (L == 0) return f;
  // The body spans the arc from s = 0 to s = L, both ends included, as the
  // map tracks it: the pole faces act as thin edge kicks at the ends.
  if (!(s >= 0 && s <= ZLV::mm_per_m * L && std::fabs(y) <= half_height)) return f;
  if (h != 0) {
    if (!(rho * (rho + x) >= 0)) return f;  // beyond the centre of curvature
    if (!(half_width > std::fabs(x))) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      return {StaticVector<3>(nan), StaticVector<3>(nan)};
    }
  }
  // In the path frame the gradient field is along the local axes: x is the
  // radial offset from the arc.
  f.second[1] = K0 * P_over_Q / ZLV::MeV_per_T_m;  // T
  if (K1 != 0 || K2 != 0) {
    const double g = P_over_Q * K1 / (ZLV::MeV_per_T_m * ZLV::mm_per_m);                   // T/mm
    const double g2 = P_over_Q * K2 / (ZLV::MeV_per_T_m * ZLV::mm_per_m * ZLV::mm_per_m);  // T/mm^2
    f.second[0] = (g + g2 * x) * y;
    f.second[1] += x * g + g2 * (x - y) * (x + y) / 2;
  }
  return f;
}

double SBend::get_path_curvature(double s) const {
  return L != 0 && s >= 0 && s <= ZLV::mm_per_m * L ? h : 0.0;
}

SBend RBend(double L_m, double angle_rad, double P_over_Q, double E1_rad, double E2_rad) {
  // sin(a)/a of the half angle, with the series where the quotient loses digits.
  const double a = angle_rad / 2;
  return SBend(L_m / sinc(a), angle_rad, P_over_Q, E1_rad + a, E2_rad + a, 0);
}

// A thin dipole without faces by thin_chunk, a DIPEDGE face by face_chunk
// (both in sbend_faces.cpp), any other bend by the base.
bool SBend::map_chunk(Particle* records, std::size_t n, bool backward, unsigned long part) const {
  if (L != 0) return body_chunk(records, n, backward, part);
  Face const& f = entrance_face;
  // A thin dipole or multipole kick without faces: track0's kick alone.
  if (L == 0 && faces_in_body && !f.active && !exit_face.active) return thin_chunk(records, n, backward);
  if (!(L == 0 && faces_in_body && angle == 0 && K1L == 0 && K2L == 0 && f.active && f.first && !exit_face.active))
    return Element::map_chunk(records, n, backward, part);
  return face_chunk(records, n, backward);
}

// The scalar lanes: face_kick of the first face for up to sixteen records
// side by side (each record's own operations in their order: the parts of
// their chains of dependent operations overlap).  Returns whether one was
// lost at the face.
bool SBend::face_lanes(Particle* const* q, std::size_t m, Face const& f, double S_face) const {
  constexpr double m_per_mm = 1 / ZLV::mm_per_m;
  struct Lane {
    double inv_Pc, k0, k1, x, u, y, v, path, dt_edge, pz, inv_pz;
    bool forward;
    Fringe F;
  };
  Lane lane[16];
  bool lost = false;
  const bool turned = f.free.s != 0;  // as face_kick
  for (std::size_t l = 0; l < m; ++l) {
    Lane& a = lane[l];
    Particle& p = *q[l];
    a.inv_Pc = 1 / p.Pc;
    a.k0 = K0 * P_over_Q * p.Q * a.inv_Pc;
    const double g = ZLV::inverse_sqrt_one_plus_mrad2(p.xp * p.xp + p.yp * p.yp);  // as face_kick
    p.xp *= g;
    p.yp *= g;
    a.x = p.x * m_per_mm;
    a.u = p.xp * m_per_mm;
    a.y = p.y * m_per_mm;
    a.v = p.yp * m_per_mm;
    a.path = 0;
    a.dt_edge = 0;
    a.k1 = f.sigma_tan_E * K1 * P_over_Q * p.Q * a.inv_Pc;
    const double pz2 = 1 - a.u * a.u - a.v * a.v;
    a.forward = pz2 > 0 && g > 0;
    if (a.forward) {
      a.pz = g;
      a.forward = turned ? free_turn(a.x, a.u, a.y, a.v, f.free, a.pz, a.inv_pz, a.path) : (a.inv_pz = 1 / a.pz, true);
    }
    if (a.forward) fringe_start(a.F, a.u, a.y, a.v, a.k0, f, a.pz, a.inv_pz);
  }
  for (int it = 0; it < fringe_iterates; ++it) {
    bool more = false;
    for (std::size_t l = 0; l < m; ++l) {
      Lane& a = lane[l];
      if (!a.forward) continue;
      fringe_iterate(a.F);
      more = more || !(a.F.failed || a.F.fixed);
    }
    if (!more) break;
  }
  for (std::size_t l = 0; l < m; ++l) {
    Lane& a = lane[l];
    Particle& p = *q[l];
    bool forward = a.forward && fringe_end(a.F, a.x, a.y, a.v, a.dt_edge, a.pz);
    forward = forward && (!turned || field_turn(a.x, a.u, a.y, a.v, a.k0, f.field, a.pz, a.path));
    wedge_kick(a.x, a.u, a.y, a.v, a.k1);
    if (!forward) {
      ZLV::momenta_to_slopes(p);
      p.lost_at(S_face);
      lost = true;
      continue;
    }
    p.x = ZLV::mm_per_m * a.x;
    p.xp = ZLV::mm_per_m * a.u;
    p.y = ZLV::mm_per_m * a.y;
    p.yp = ZLV::mm_per_m * a.v;
    if (!ZLV::momenta_to_slopes(p)) {
      p.lost_at(S_face);
      lost = true;
      continue;
    }
    const double E2 = p.mass * p.mass + p.Pc * p.Pc;
    const double E = E2 < 1e300 ? std::sqrt(E2) : std::hypot(p.mass, p.Pc);  // MeV
    const double inv_P = std::fabs(a.inv_Pc);
    const double dt = ZLV::mm_per_m * (a.path * E * inv_P + a.dt_edge * E * inv_P);  // mm/c
    p.t += dt;
    p.lifetime -= dt * p.mass / E;
  }
  return lost;
}
