#include "beam/uniform_field.hpp"

#include <cmath>

#include "beam/safe_norms.hpp"
#include "numerics/rotation.hpp"
#include "runtime/constants.hpp"

namespace {

using V3 = StaticVector<3>;

// Field scales to MeV/mm per unit charge: 1 V/m is 1e-9 MeV/mm, and a charge
// moving at c through 1 T feels 0.299792458 MeV/mm.
constexpr double E_scale = 1e-9;
constexpr double B_scale = ZLV::clight * 1e-9;

// Steps of one s-based move.  The iteration dt = (L - z)/v_z converges in one
// step when v_z does not change and quadratically otherwise (linearly, halving
// the distance, only when L sits at the turning point of z); a particle that
// has not arrived after this many steps never will.
constexpr int max_track_steps = 1000;

bool is_zero(V3 const& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }

V3 momentum(ParticleT const& s) { return {s.Px, s.Py, s.Pz}; }
double total_energy(ParticleT const& s) { return ZLV::norm4(s.mass, s.Px, s.Py, s.Pz); }

void move(ParticleT& s, V3 const& dr) {
  s.X += dr[0];
  s.Y += dr[1];
  s.Z += dr[2];
}
void set_momentum(ParticleT& s, V3 const& P) {
  s.Px = P[0];
  s.Py = P[1];
  s.Pz = P[2];
}

// q v q* - v, evaluated as w t + u x t with t = 2 u x v: free of the
// cancellation of the plain difference when the turning angle is small.
V3 rotation_change(Rotation const& q, V3 const& v) {
  const V3 u(q.x, q.y, q.z);
  const V3 t = 2.0 * cross(u, v);
  return q.w * t + cross(u, t);
}

// The turn of a momentum under dP/dt = -Omega x P over dt: by |Omega| dt about
// -Omega.
Rotation gyration(V3 const& Omega, double dt) {
  const double w = norm(Omega);
  const V3 n = Omega / w;
  const double h = 0.5 * w * dt;
  const double s = -std::sin(h);
  return Rotation::unit(std::cos(h), s * n[0], s * n[1], s * n[2]);
}

void straight_step(ParticleT& s, double dt) {
  const double E = total_energy(s);
  move(s, momentum(s) * (dt / E));
  s.lifetime -= s.mass * dt / E;
}

// Thomas-BMT: dS/dt = Omega_s x S with
//   Omega_s = -(Q/m) [(a + 1/g) B' - a g/(1 + g) (beta.B') beta - (a + 1/(1 + g)) beta x E'],
// beta and gamma from the start of the step.
void precess_spin(ParticleT& s, V3 const& beta, double gamma, V3 const& Bp, V3 const& Ep, double dt) {
  const double a = s.anomalous_magnetic_moment;
  if (std::isnan(a)) return;
  const V3 Omega = -(s.Q / s.mass) * ((a + 1 / gamma) * Bp - (a * gamma / (1 + gamma)) * dot(beta, Bp) * beta -
                                      (a + 1 / (1 + gamma)) * cross(beta, Ep));
  const V3 h = Omega * (0.5 * dt);
  const double hn = norm(h);
  if (!(hn > 0)) return;
  const double k = std::sin(hn) / hn;
  const V3 S = Rotation::unit(std::cos(hn), k * h[0], k * h[1], k * h[2]).rotate(V3(s.Sx, s.Sy, s.Sz));
  s.Sx = S[0];
  s.Sy = S[1];
  s.Sz = S[2];
}

// Field-free s-based move over L_mm with the speed |Pc|/E.
void straight_move(Particle& p, double L_mm) {
  const double L_m = L_mm / ZLV::mm_per_m;
  const double E = std::hypot(p.mass, p.Pc);
  const double dt = L_m * ZLV::hypot3(p.xp, p.yp, ZLV::mrad_per_rad) / (std::fabs(p.Pc) / E);
  p.x += p.xp * L_m;
  p.y += p.yp * L_m;
  p.t += dt;
  p.lifetime -= p.mass * dt / E;
}

// The s-based move through repeated time steps on a time-based copy; the
// particle is written only when the copy arrives moving forward.
template <class Step>
bool track_by_steps(Particle& p, double L_mm, bool energy_changes, Step&& step) {
  ParticleT s;
  s.mass = p.mass;
  s.Q = p.Q;
  s.X = p.x;
  s.Y = p.y;
  s.Z = 0;
  s.Pz = ZLV::mrad_per_rad * p.Pc / ZLV::hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  s.Px = p.xp * s.Pz / ZLV::mrad_per_rad;
  s.Py = p.yp * s.Pz / ZLV::mrad_per_rad;
  s.lifetime = p.lifetime;
  s.Sx = p.Sx;
  s.Sy = p.Sy;
  s.Sz = p.Sz;
  s.anomalous_magnetic_moment = p.anomalous_magnetic_moment;

  const double tolerance = std::fabs(L_mm) * 0x1p-20;
  double E = total_energy(s), time = 0;
  for (int n = 0;; ++n) {
    if (n == max_track_steps || !(s.Pz > 0)) return false;
    if (energy_changes) E = total_energy(s);
    const double dt = (L_mm - s.Z) / (s.Pz / E);
    if (!std::isfinite(dt)) return false;
    step(s, dt);
    time += dt;
    if (std::fabs(L_mm - s.Z) <= tolerance) break;
  }
  if (!(s.Pz > 0)) return false;

  p.x = s.X;
  p.y = s.Y;
  p.t += time;
  p.xp = ZLV::mrad_per_rad * s.Px / s.Pz;
  p.yp = ZLV::mrad_per_rad * s.Py / s.Pz;
  if (energy_changes) p.Pc = ZLV::hypot3(s.Px, s.Py, s.Pz);
  p.lifetime = s.lifetime;
  p.Sx = s.Sx;
  p.Sy = s.Sy;
  p.Sz = s.Sz;
  return true;
}

}  // namespace

void step_in_uniform_B(ParticleT& s, StaticVector<3> const& B_T, double dt) {
  if (s.Q == 0 || is_zero(B_T)) return straight_step(s, dt);
  const V3 P = momentum(s), Bp = B_T * B_scale;
  const double E = total_energy(s);
  const V3 beta = P / E;
  const V3 Omega = Bp * (s.Q / E);
  const Rotation q = gyration(Omega, dt);
  // The part of beta along B moves straight; the rest turns on a circle of
  // radius vector rho = Omega x beta/|Omega|^2 about the guiding centre.
  const V3 n = B_T / norm(B_T);
  const V3 rho = cross(Omega, beta) / norm2(Omega);
  move(s, n * (dot(beta, n) * dt) + rotation_change(q, rho));
  set_momentum(s, P + rotation_change(q, P));
  s.lifetime -= s.mass * dt / E;
  precess_spin(s, beta, E / s.mass, Bp, V3(), dt);
}

void step_in_uniform_E(ParticleT& s, StaticVector<3> const& E_Vm, double dt) {
  if (s.Q == 0 || is_zero(E_Vm)) return straight_step(s, dt);
  const V3 P = momentum(s), Ep = E_Vm * E_scale;
  const double E = total_energy(s);
  const V3 beta = P / E;
  const V3 F = s.Q * Ep;
  const V3 a = (F - beta * dot(beta, F)) / E;
  move(s, (beta + a * (0.5 * dt)) * dt);
  set_momentum(s, P + F * dt);
  s.lifetime -= s.mass * dt / E;
  precess_spin(s, beta, E / s.mass, V3(), Ep, dt);
}

void step_in_uniform_EB(ParticleT& s, StaticVector<3> const& E_Vm, StaticVector<3> const& B_T, double dt) {
  if (s.Q == 0) return straight_step(s, dt);
  if (is_zero(E_Vm)) return step_in_uniform_B(s, B_T, dt);
  if (is_zero(B_T)) return step_in_uniform_E(s, E_Vm, dt);
  const V3 P = momentum(s), Ep = E_Vm * E_scale, Bp = B_T * B_scale;
  const double E = total_energy(s);
  const V3 beta = P / E;
  const double B2 = norm2(Bp);
  if (B2 >= norm2(Ep)) {
    // In the frame drifting with v_d the electric field across B vanishes:
    // the velocity relative to the drift, w, gyrates about B, while the
    // field along B accelerates the motion along B.
    const V3 vd = cross(Ep, Bp) / B2;
    const V3 QE_par = Bp * (s.Q * dot(Ep, Bp) / B2);
    const V3 w = beta - vd;
    const V3 Omega = Bp * (s.Q / E);
    const Rotation q = gyration(Omega, dt);
    const V3 rho = cross(Omega, w) / norm2(Omega);
    const V3 a_par = (QE_par - beta * dot(beta, QE_par)) / E;
    move(s, vd * dt + Bp * (dot(Bp, beta) / B2 * dt) + a_par * (0.5 * dt * dt) + rotation_change(q, rho));
    // E (v_d + q w q*) = P + E (q w q* - w).
    set_momentum(s, P + rotation_change(q, w) * E + QE_par * dt);
  } else {
    const V3 QE = s.Q * Ep;
    const V3 a = (QE + s.Q * cross(beta, Bp) - beta * dot(beta, QE)) / E;
    move(s, (beta + a * (0.5 * dt)) * dt);
    set_momentum(s, P + (s.Q * dt) * (Ep + cross(beta, Bp) + (0.5 * s.Q / E * dt) * (cross(Ep, Bp) - B2 * beta)));
  }
  s.lifetime -= s.mass * dt / E;
  precess_spin(s, beta, E / s.mass, Bp, Ep, dt);
}

bool track_in_uniform_B(Particle& p, StaticVector<3> const& B_T, double L_mm) {
  if (!std::isfinite(L_mm)) return false;
  if (L_mm == 0) return true;
  if (p.Q == 0 || is_zero(B_T)) {
    straight_move(p, L_mm);
    return true;
  }
  return track_by_steps(p, L_mm, false, [&](ParticleT& s, double dt) { step_in_uniform_B(s, B_T, dt); });
}

bool track_in_uniform_E(Particle& p, StaticVector<3> const& E_Vm, double L_mm) {
  if (!std::isfinite(L_mm)) return false;
  if (L_mm == 0) return true;
  if (p.Q == 0 || is_zero(E_Vm)) {
    straight_move(p, L_mm);
    return true;
  }
  return track_by_steps(p, L_mm, true, [&](ParticleT& s, double dt) { step_in_uniform_E(s, E_Vm, dt); });
}

bool track_in_uniform_EB(Particle& p, StaticVector<3> const& E_Vm, StaticVector<3> const& B_T, double L_mm) {
  if (is_zero(E_Vm)) return track_in_uniform_B(p, B_T, L_mm);
  if (is_zero(B_T)) return track_in_uniform_E(p, E_Vm, L_mm);
  if (!std::isfinite(L_mm)) return false;
  if (L_mm == 0) return true;
  if (p.Q == 0) {
    straight_move(p, L_mm);
    return true;
  }
  return track_by_steps(p, L_mm, true, [&](ParticleT& s, double dt) { step_in_uniform_EB(s, E_Vm, B_T, dt); });
}
