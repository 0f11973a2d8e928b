#include "magnets/quadrupole.hpp"

#include <cmath>

#include "beam/refuse.hpp"
#include "magnets/canonical_slopes.hpp"
#include "magnets/magnet_terms.hpp"
#include "magnets/thin_kick.hpp"
#include "elements/step_fraction.hpp"
#include "elements/visitor.hpp"
#include "numerics/rotation.hpp"

FocusingTerms focusing_terms(double K, double h) {
  FocusingTerms r;
  ZLV::cos_sinc_terms(K, h, r.c, r.s);
  // k sin(k h) = K sin(k h)/k for either sign of K.
  r.ks = K == 0 ? 0.0 : K * r.s;
  return r;
}

void rotate_spin(Particle& p, StaticVector<3> const& B, double dt_mm, double beta, double gamma) {
  const double a = p.anomalous_magnetic_moment;
  constexpr double z = ZLV::mrad_per_rad;  // the slope of the axis, mrad
  const double n2 = p.xp * p.xp + p.yp * p.yp + z * z;
  // Slopes beyond 1e150 mrad (a particle practically transverse) square out of
  // range: the scaled norm there.
  const double norm = n2 < 1e300 ? std::sqrt(n2) : ZLV::hypot3(p.xp, p.yp, z);
  const double bn = beta / norm;
  const StaticVector<3> b(bn * p.xp, bn * p.yp, bn * z);
  const double bB = b[0] * B[0] + b[1] * B[1] + b[2] * B[2];
  const double w = bB * a * gamma / (1 + gamma);
  // 0.299792458 MeV/c per T per mm and per unit charge; dt in mm/c.
  const double f = -(p.Q / p.mass) * (ZLV::MeV_per_T_m / ZLV::mm_per_m) * (dt_mm / 2);
  const double g = 1 / gamma + a;
  const StaticVector<3> theta(f * (g * B[0] - w * b[0]), f * (g * B[1] - w * b[1]), f * (g * B[2] - w * b[2]));
  const double phi = std::sqrt(theta[0] * theta[0] + theta[1] * theta[1] + theta[2] * theta[2]);
  if (phi == 0) return;
  const double k = std::sin(phi) / phi;
  const StaticVector<3> S =
      Rotation::unit(std::cos(phi), k * theta[0], k * theta[1], k * theta[2]).rotate(StaticVector<3>(p.Sx, p.Sy, p.Sz));
  p.Sx = S[0];
  p.Sy = S[1];
  p.Sz = S[2];
}

void Quadrupole::track0(Particle& p, int a, int b, int N, unsigned long) const {
  if (L == 0) {
    // Thin lens: the fraction (b - a)/N of the kick dPx = -S Q x, dPy = S Q y
    // (x, y in m; MeV/c), handed over as N dP and N.
    const double k = (b - a) * strength * p.Q / ZLV::mm_per_m;  // MeV/c per mm
    ZLV::apply_thin_kick(p, -k * p.x, k * p.y, N);
    return;
  }
  const double h = (b < a ? -L : L) / N;  // m
  // One division: K = S/(L P/q) = S Q/(L Pc), and 1/|Pc| = |L r|.
  const double r = 1 / (L * p.Pc);
  const double K = strength * p.Q * r;
  double cx, sx, cy, sy;
  ZLV::quadrupole_terms(K, h, cx, sx, cy, sy);
  const double ksx = K * sx, ksy = -K * sy;
  if (a == b) return;

  const double E2 = p.mass * p.mass + p.Pc * p.Pc;
  const double E = E2 < 1e300 ? std::sqrt(E2) : std::hypot(p.mass, p.Pc);  // MeV
  const double inv_P = std::fabs(L * r);                                  // 1/|Pc|
  const double time_per_mm = E * inv_P;                                   // 1/beta
  const double tau_per_mm = p.mass * inv_P;                               // 1/(beta gamma)
  // Extra path length 1/2 int (x'^2 + y'^2) ds over one step from its start
  // values (x mm, x' mrad -> mm), in closed form along the map.
  constexpr double k = ZLV::mm_per_m / (2 * ZLV::mrad_per_rad * ZLV::mrad_per_rad);  // 1/2 mrad^2 m -> mm
  const double pxx = k * 0.5 * (cx * sx + h), pyy = k * 0.5 * (cy * sy + h);
  const double qxx = k * 0.5 * K * (h - cx * sx), qyy = -k * 0.5 * K * (h - cy * sy);
  const double rxx = -k * (1 - cx * cx), ryy = -k * (1 - cy * cy);
  const double step_mm = ZLV::mm_per_m * h;
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const int dj = b > a ? 1 : -1;

  // The steps map (x, u, y, v), u = 1000 Px/|P| (see canonical_slopes.hpp):
  // the flow of the paraxial Hamiltonian -P + (Px^2 + Py^2)/(2P) + Q G (x^2 - y^2)/2,
  // whose time is the path above over beta c, symplectic in all six
  // coordinates.
  ZLV::slopes_to_momenta(p);
  for (int j = a; j != b; j += dj) {
    if (!is_particle_inside_aperture(p)) {
      ZLV::momenta_to_slopes(p);
      p.lost_at(StepFraction(j, N).of(L));
      return;
    }
    const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
    p.x = cx * x + sx * xp;
    p.xp = -ksx * x + cx * xp;
    p.y = cy * y + sy * yp;
    p.yp = -ksy * y + cy * yp;
    const double dL = pxx * xp * xp + pyy * yp * yp + qxx * x * x + qyy * y * y + rxx * x * xp + ryy * y * yp;
    const double path = step_mm + dL;
    const double dt = path * time_per_mm;
    p.t += dt;
    p.lifetime -= path * tau_per_mm;
    if (spin) {
      const double z = ZLV::mm_per_m * StepFraction(j, N).of(L);
      if (!ZLV::momenta_to_slopes(p)) return p.lost_at(StepFraction(j + dj, N).of(L));
      rotate_spin(p, get_field(p.x, p.y, z, 0).second, dt, 1 / time_per_mm, E / p.mass);
      ZLV::slopes_to_momenta(p);
    }
  }
  if (!ZLV::momenta_to_slopes(p)) p.lost_at(StepFraction(b, N).of(L));
}

void Quadrupole::accept_(Visitor& v) { v.visit(this); }
void Quadrupole::accept_(ConstVisitor& v) const { v.visit(this); }

// The visitors' default for this kind: the generic visit.
void Visitor::visit(Quadrupole* e) { visit(static_cast<Element*>(e)); }
void ConstVisitor::visit(Quadrupole const* e) { visit(static_cast<Element const*>(e)); }

void Quadrupole::autophase(Particle const& reference) {
  if (!std::isnan(strength)) return;
  const double P_over_q = reference.Pc / reference.Q;
  strength = L != 0 ? P_over_q * K1 * L : P_over_q * K1;
}

std::string Quadrupole::setting_not_finite() const {
  if (!std::isfinite(strength)) return ZLV::reason("its strength K1 L P/q is not finite (", strength, " MeV/m)");
  return Element::setting_not_finite();
}

Element::Field Quadrupole::get_field(double x, double y, double z, double) const {
  Field f{StaticVector<3>(0.0), StaticVector<3>(0.0)};
  if (L == 0) return f;
  const bool inside = z >= 0 && z <= ZLV::mm_per_m * L && std::fabs(x) <= half_width && std::fabs(y) <= half_height;
  if (!inside) return f;
  const double G = strength / (L * ZLV::MeV_per_T_m * ZLV::mm_per_m);  // T/mm
  f.second[0] = G * y;
  f.second[1] = G * x;
  return f;
}
