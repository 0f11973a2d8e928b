#include "magnets/sbend.hpp"

#include <cmath>
#include <limits>

#include "beam/bunch6d.hpp"
#include "elements/visitor.hpp"
#include "numerics/small_angle.hpp"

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
  f.sign = entrance ? sigma : -sigma;
  const double fringe = 2 * hgap * fringe_integral;  // m
  const double sE = std::sin(E), cE = std::cos(E);
  // psi/k0 with the sign of the face (see the header).
  const double psi_per_k0 = fringe * (1 + sE * sE) / cE;
  f.psi_per_k0 = entrance ? psi_per_k0 : -psi_per_k0;
  f.cos_turn = std::cos(sigma * E);
  f.sin_turn = std::sin(sigma * E);
  f.sigma_tan_E = sigma * std::tan(E);
  f.active = K0 != 0 && (L != 0 || E != 0 || fringe != 0);
  return f;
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

// A zero-length bend is a thin kick; a thick body is in sbend_body.cpp.
bool SBend::track_body(Particle& p, int a, int b, int N, double r) const {
  return L == 0 ? thin_body(p, a, b, N) : thick_body(p, a, b, N, r);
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
