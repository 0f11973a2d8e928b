#include "magnets/sbend.hpp"

#include <cmath>
#include <limits>

#include "beam/bunch6d.hpp"
#include "beam/for_each_alive.hpp"
#include "magnets/magnet_terms.hpp"
#include "magnets/quadrupole.hpp"
#include "elements/step_fraction.hpp"
#include "elements/visitor.hpp"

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

SBend::Face SBend::face(double E, double tan_E, double sigma, double fringe_integral) const {
  Face f;
  f.E = E;
  f.tan_E = tan_E;
  f.sigma = sigma;
  const double fringe = 2 * hgap * fringe_integral;  // m
  const double sE = std::sin(E);
  f.psi_per_k0 = fringe * (1 + sE * sE) / std::cos(E);
  f.active = E != 0 || fringe != 0;
  return f;
}

void SBend::face_kick(Particle& p, Face const& f, double inv_Pc) const {
  const double k0 = K0 * P_over_Q * p.Q * inv_Pc;  // K0/p_rel, 1/m
  const double tan_y = f.psi_per_k0 == 0 ? f.tan_E : ZLV::tan_of_difference(f.E, f.tan_E, k0 * f.psi_per_k0);
  p.xp += f.sigma * k0 * f.tan_E * p.x;
  p.yp -= f.sigma * k0 * tan_y * p.y;
}

void SBend::pole_face_kick(Bunch6d& bunch, Face const& f) const {
  if (!f.active) return;
  ZLV::for_each_alive(ZLV::any_partition, bunch, [&](Particle& p, std::size_t) { face_kick(p, f, 1 / p.Pc); });
}

void SBend::track0_initialize(Bunch6d& bunch, bool backward) { pole_face_kick(bunch, first_face(backward)); }

void SBend::track0_finalize(Bunch6d& bunch, bool backward) { pole_face_kick(bunch, last_face(backward)); }

void SBend::track0_initialize(Beam& beam, bool backward) {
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
  if (faces_in_body && entrance_face.active && a == (forward ? 0 : N)) face_kick(p, entrance_face, r);
  if (!track_body(p, a, b, N, r)) return;
  if (faces_in_body && exit_face.active && b == (forward ? N : 0)) face_kick(p, exit_face, r);
}

bool SBend::track_body(Particle& p, int a, int b, int N, double r) const {
  // 1/p_rel = (P/Q) Q/Pc and 1/|Pc| from the one division r = 1/Pc.
  const double inv_prel = P_over_Q * p.Q * r;
  if (L == 0) {
    // Thin combined-function kick: the fraction f of K1L/p_rel, and of the
    // dipole, whose frame turns by the angle while the particle turns by
    // angle/p_rel (the limit of the thick map's 1000 (h - k0) L); a frame
    // curvature h adds the weak focusing h angle/p_rel of the slice of arc
    // angle/h it stands for (0 as constructed).  The path length f angle x
    // (mm) is the limit of the thick map's h x s_x.
    const double f = static_cast<double>(b - a) / N;
    const double k1l = f * K1L * inv_prel;
    const double weak = f * h * angle * inv_prel;  // 1/m
    const double path = f * angle * p.x;          // mm
    p.xp += -(k1l + weak) * p.x + ZLV::mrad_per_rad * f * angle * (1 - inv_prel);
    p.yp += k1l * p.y;
    if (path != 0) {
      const double inv_P = std::fabs(r);
      const double E2 = p.mass * p.mass + p.Pc * p.Pc;
      const double E = E2 < 1e300 ? std::sqrt(E2) : std::hypot(p.mass, p.Pc);  // MeV
      p.t += path * E * inv_P;
      p.lifetime -= path * p.mass * inv_P;
    }
    return true;
  }
  const double s = (b < a ? -L : L) / N;  // m
  const double k0 = K0 * inv_prel, k1 = K1 * inv_prel;
  const double Kx = h * k0 + k1, Ky = -k1;
  const ZLV::PlaneTerms X = ZLV::plane_terms(Kx, s), Y = ZLV::plane_terms(Ky, s);
  if (a == b) return true;

  const double E2 = p.mass * p.mass + p.Pc * p.Pc;
  const double E = E2 < 1e300 ? std::sqrt(E2) : std::hypot(p.mass, p.Pc);  // MeV
  const double inv_P = std::fabs(r);
  const double time_per_mm = E * inv_P;      // 1/beta
  const double tau_per_mm = p.mass * inv_P;  // 1/(beta gamma)

  // The map in mm and mrad: the drive d = h - k0 (1/m) gives 1000 d D mm and
  // 1000 d s mrad; w = 1000 d - Kx x is the slope drive (mrad per m).
  const double d = h - k0;
  const double x_drive = ZLV::mm_per_m * d * X.D;
  const double w0 = ZLV::mrad_per_rad * d;
  // Path length over one step, in mm (x mm, x' mrad):
  //   1000 s + h (x s_x + x' D_x) + 1000 h d I_x
  //   + 1/2000 [x'^2 (s + c s)/2 + w x' s^2 + w^2 T/2]_x
  //   + 1/2000 [y'^2 (s + c s)/2 + v y' s^2 + v^2 T/2]_y,  v = k1 y.
  const double path0 = ZLV::mm_per_m * (s + h * d * X.I);
  const double hsx = h * X.s, hDx = h * X.D;
  constexpr double k = ZLV::mm_per_m / (2 * ZLV::mrad_per_rad * ZLV::mrad_per_rad);  // 1/2 mrad^2 m -> mm
  const double ax = k * (s + X.c * X.s) / 2, bx = k * X.s * X.s, cxx = k * X.T / 2;
  const double ay = k * (s + Y.c * Y.s) / 2, by = k * Y.s * Y.s, cyy = k * Y.T / 2;
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const StaticVector<3> B_spin(0.0, K0 * P_over_Q / ZLV::MeV_per_T_m, 0.0);  // T
  // The curvilinear frame turns by h s about y over a step (the arc bends
  // towards -x for h > 0): the spin is expressed in the turned frame.
  const Rotation frame_turn = spin ? Rotation::about_y(h * s) : Rotation();
  const int dj = b > a ? 1 : -1;

  for (int j = a; j != b; j += dj) {
    if (!is_particle_inside_aperture(p)) {
      p.lost_at(StepFraction(j, N).of(L));
      return false;
    }
    const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
    const double w = w0 - Kx * x;  // mrad per m
    const double v = k1 * y;       // mrad per m
    p.x = X.c * x + X.s * xp + x_drive;
    p.xp = X.c * xp + X.s * w;
    p.y = Y.c * y + Y.s * yp;
    p.yp = Y.c * yp + Y.s * v;
    const double path = path0 + hsx * x + hDx * xp + ax * xp * xp + bx * w * xp + cxx * w * w + ay * yp * yp +
                        by * v * yp + cyy * v * v;
    const double dt = path * time_per_mm;
    p.t += dt;
    p.lifetime -= path * tau_per_mm;
    if (spin) {
      rotate_spin(p, B_spin, dt, 1 / time_per_mm, E / p.mass);
      const StaticVector<3> S = frame_turn.rotate(StaticVector<3>(p.Sx, p.Sy, p.Sz));
      p.Sx = S[0];
      p.Sy = S[1];
      p.Sz = S[2];
    }
  }
  return true;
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
    if (K1 != 0) {
      const double sr = rho > 0 ? r : -r;
      f.second[0] = (rho + x) / sr * y * g;
      f.second[1] += (rho > 0 ? delta : -delta) * g;
      f.second[2] = z / sr * y * g;
    }
  } else {
    f.second[1] = B0;
    if (K1 != 0) {
      f.second[0] = y * g;
      f.second[1] += x * g;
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
  if (K1 != 0) {
    const double g = P_over_Q * K1 / (ZLV::MeV_per_T_m * ZLV::mm_per_m);  // T/mm
    f.second[0] = y * g;
    f.second[1] += x * g;
  }
  return f;
}

double SBend::get_path_curvature(double s) const {
  return L != 0 && s >= 0 && s <= ZLV::mm_per_m * L ? h : 0.0;
}

SBend RBend(double L_m, double angle_rad, double P_over_Q, double E1_rad, double E2_rad) {
  // sin(a)/a of the half angle, with the series where the quotient loses digits.
  const double a = angle_rad / 2, abs_a = std::fabs(a);
  double sinc;
  if (abs_a >= 0.011048543456039806) {
    sinc = std::sin(a) / a;
  } else if (abs_a >= 1.4901161193847656e-8) {
    const double a2 = a * a;
    sinc = 1 - a2 / 6;
    if (abs_a >= 0.0001220703125) sinc += a2 * a2 / 120;
  } else {
    sinc = 1;
  }
  return SBend(L_m / sinc, angle_rad, P_over_Q, E1_rad + a, E2_rad + a, 0);
}
