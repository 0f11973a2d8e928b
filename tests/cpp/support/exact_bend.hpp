#ifndef ZELVO_TESTS_SUPPORT_EXACT_BEND_HPP
#define ZELVO_TESTS_SUPPORT_EXACT_BEND_HPP

// Independent references for the bending magnets, written without the
// element's code:
//   - body_flow: the exact Hamiltonian of the body of a sector bend in the
//     curvilinear coordinates of its arc, integrated by the classical
//     Runge-Kutta rule in many small steps;
//   - hard_edge_dipole: the exact path through a uniform field between two
//     turned pole faces, a straight line, a helix and a straight line in the
//     Cartesian frame of the entrance.

#include <cmath>

namespace zlv_test {

// A point of phase space at a plane of the reference arc: x, y (m), the
// transverse momenta over the total one u = Px/|P|, v = Py/|P|, and the path
// length l (m) travelled so far.
struct BendState {
  double x, u, y, v, l;
};

// The body of curvature h (1/m) with the particle's own k0 (1/m), k1 (1/m^2),
// k2 (1/m^3) over s (m), in n steps:
//   H = -(1 + h x) w + k0 (x + h x^2/2) + k1 [(x^2 - y^2)/2 + h (x^3/3 - x y^2/2)] + k2 (x^3 - 3 x y^2)/6,
//   w = sqrt(1 - u^2 - v^2),  dl/ds = (1 + h x)/w
// (the vector potential of a uniform field and of a gradient whose field
// lines are the curvilinear ones to first order in h x, and of a sextupole).
inline BendState body_flow(BendState z, double h, double k0, double k1, double k2, double s, int n) {
  auto rate = [&](BendState const& a) {
    const double w = std::sqrt(1 - a.u * a.u - a.v * a.v), g = 1 + h * a.x;
    BendState d;
    d.x = g * a.u / w;
    d.y = g * a.v / w;
    d.u = h * w - k0 * g - k1 * (a.x + h * (a.x * a.x - a.y * a.y / 2)) - k2 * (a.x * a.x - a.y * a.y) / 2;
    d.v = k1 * a.y * g + k2 * a.x * a.y;
    d.l = g / w;
    return d;
  };
  auto plus = [](BendState const& a, BendState const& d, double f) {
    return BendState{a.x + f * d.x, a.u + f * d.u, a.y + f * d.y, a.v + f * d.v, a.l + f * d.l};
  };
  const double ds = s / n;
  for (int i = 0; i < n; ++i) {
    const BendState k1r = rate(z), k2r = rate(plus(z, k1r, ds / 2)), k3r = rate(plus(z, k2r, ds / 2)),
                    k4r = rate(plus(z, k3r, ds));
    z.x += ds * (k1r.x + 2 * k2r.x + 2 * k3r.x + k4r.x) / 6;
    z.u += ds * (k1r.u + 2 * k2r.u + 2 * k3r.u + k4r.u) / 6;
    z.y += ds * (k1r.y + 2 * k2r.y + 2 * k3r.y + k4r.y) / 6;
    z.v += ds * (k1r.v + 2 * k2r.v + 2 * k3r.v + k4r.v) / 6;
    z.l += ds * (k1r.l + 2 * k2r.l + 2 * k3r.l + k4r.l) / 6;
  }
  return z;
}

// A particle at the entrance plane of a bend with slopes instead of
// momenta: x, y (m), x' = Px/Pz, y' = Py/Pz, and its path l (m).
struct SlopeState {
  double x, xp, y, yp, l;
};

// The uniform field of curvature k0 (1/m, the particle's own) between the
// entrance face z = tan(E1) x and the exit face of a bend whose reference
// arc of curvature h (1/m, towards -x for h > 0) has the length L (m), the
// exit face turned by E2 in the exit frame.  The particle goes straight to
// the entrance face (back, where the face lies behind the entrance plane
// there), on the helix of the field to the exit face, and straight to the
// exit plane; the result is given in the exit frame.
inline SlopeState hard_edge_dipole(SlopeState in, double h, double L, double E1, double E2, double k0) {
  const double theta = h * L, rho = 1 / h;
  // Cartesian (x, y, z) of the entrance frame; the exit frame's origin and axes.
  const double Px = -rho * (1 - std::cos(theta)), Pz = rho * std::sin(theta);
  const double ex[3] = {std::cos(theta), 0, std::sin(theta)}, ez[3] = {-std::sin(theta), 0, std::cos(theta)};
  const double d = std::sqrt(1 + in.xp * in.xp + in.yp * in.yp);
  double n[3] = {in.xp / d, in.yp / d, 1 / d};
  double r[3] = {in.x, in.y, 0};
  double l = in.l;
  // To the entrance face.
  const double t1 = std::tan(E1) * r[0] / (n[2] - std::tan(E1) * n[0]);
  for (int i = 0; i < 3; ++i) r[i] += t1 * n[i];
  l += t1;
  // The helix: n_x, n_z turn by phi = k0 l about y (towards -x for k0 > 0).
  auto at = [&](double phi, double p[3], double m[3]) {
    const double c = std::cos(phi), s = std::sin(phi);
    m[0] = n[0] * c - n[2] * s;
    m[1] = n[1];
    m[2] = n[2] * c + n[0] * s;
    p[0] = r[0] + (n[0] * s - n[2] * (1 - c)) / k0;
    p[1] = r[1] + n[1] * phi / k0;
    p[2] = r[2] + (n[2] * s + n[0] * (1 - c)) / k0;
  };
  auto exit_face = [&](double phi) {
    double p[3], m[3];
    at(phi, p, m);
    const double a = (p[0] - Px) * ex[0] + (p[2] - Pz) * ex[2], b = (p[0] - Px) * ez[0] + (p[2] - Pz) * ez[2];
    return b + std::tan(E2) * a;
  };
  // The exit face is crossed near phi = k0 L: Newton's rule from there, the
  // derivative by central differences.
  double phi = k0 * L;
  for (int it = 0; it < 20; ++it) {
    const double e = 1e-6 * (std::fabs(phi) + 1e-3);
    const double df = (exit_face(phi + e) - exit_face(phi - e)) / (2 * e);
    phi -= exit_face(phi) / df;
  }
  double p[3], m[3];
  at(phi, p, m);
  l += phi / k0;
  // Straight to the exit plane.
  const double mz = m[0] * ez[0] + m[2] * ez[2];
  const double t3 = -((p[0] - Px) * ez[0] + (p[2] - Pz) * ez[2]) / mz;
  for (int i = 0; i < 3; ++i) p[i] += t3 * m[i];
  l += t3;
  const double xe = (p[0] - Px) * ex[0] + (p[2] - Pz) * ex[2], mx = m[0] * ex[0] + m[2] * ex[2];
  return {xe, mx / mz, p[1], m[1] / mz, l};
}

}  // namespace zlv_test

#endif
