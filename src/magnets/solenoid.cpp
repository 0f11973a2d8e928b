#include "magnets/solenoid.hpp"

#include <cfloat>
#include <cmath>
#include <string>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_sf_ellint.h>

#include "magnets/canonical_slopes.hpp"
#include "magnets/quadrupole.hpp"  // rotate_spin, shared by the magnets
#include "elements/visitor.hpp"
#include "numerics/upstream_root.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"

namespace {

using ZLV::mm_per_m;
using ZLV::pi;

// Carlson's symmetric integrals in the arguments the complete elliptic
// integrals need, K(m) = RF(0, 1-m, 1), E(m) = RF - m RD(0, 1-m, 1)/3 and
// Pi(nu, m) = RF + nu RJ(0, 1-m, 1, 1-nu)/3 (Pi with 1 - nu sin^2 in the
// denominator).  The complementary parameter m1 = 1 - m is passed as computed
// from the geometry, not as 1 - m, so that it keeps its digits near a sheet.
// Callers keep the arguments inside GSL's domain; a failure reported by GSL
// gives NaN.
double RF(double m1) {
  gsl_sf_result r;
  return gsl_sf_ellint_RF_e(0, m1, 1, GSL_PREC_DOUBLE, &r) == GSL_SUCCESS ? r.val : NAN;
}
double RD(double m1) {
  gsl_sf_result r;
  return gsl_sf_ellint_RD_e(0, m1, 1, GSL_PREC_DOUBLE, &r) == GSL_SUCCESS ? r.val : NAN;
}
double RJ(double m1, double p) {
  gsl_sf_result r;
  return gsl_sf_ellint_RJ_e(0, m1, 1, p, GSL_PREC_DOUBLE, &r) == GSL_SUCCESS ? r.val : NAN;
}

// The smallest complementary parameter used.  The sheet's edge itself
// (r = rho, zeta = 0, where 1 - m = 0 and K diverges logarithmically) takes
// the value at 1 - m = DBL_EPSILON, about 3e-8 rho from the edge.
constexpr double m1_floor = DBL_EPSILON;
// Below this 1 - nu (a point on the sheet to within 1e-50 of its radius) the
// Pi term, whose factor (rho - r)/(rho + r) vanishes, is taken as 0, as on
// the sheet itself; GSL's RJ needs a larger last argument.
constexpr double p_floor = 1e-100;

struct SheetTerms {
  double fr, fz;
};

// The end terms of a sheet of radius rho (mm) at radius r > 0 and axial
// distance zeta from the end (mm), with m = 4 r rho / v^2 and
// v^2 = (r + rho)^2 + zeta^2:
//   fr = [(m - 2) K + 2 E] v / r = m (RF - 2 RD / 3) v / r,
//   fz = [K + (rho - r)/(rho + r) Pi(nu, m)] zeta / v,  nu = 4 r rho / (r + rho)^2.
// The Carlson form of fr avoids the cancellation of (m - 2) K + 2 E near the
// axis.  Br = B0 [fr(zeta1) - fr(zeta2)] / (4 pi), Bz = B0 [fz(zeta1) - fz(zeta2)] / (2 pi).
SheetTerms sheet_terms(double r, double rho, double zeta) {
  const double sum = r + rho, dif = rho - r;
  const double v2 = sum * sum + zeta * zeta;
  const double v = std::sqrt(v2);
  const double m = 4 * r * rho / v2;
  const double m1 = std::fmax((dif * dif + zeta * zeta) / v2, m1_floor);
  const double ratio = dif / sum;
  const double p = ratio * ratio;
  // Both lie in [0, 1] for radii >= 0; anything else (a negative radius, an
  // infinite coordinate) has no field, and GSL is not asked.
  if (!(m1 <= 1 && p <= 1)) return {NAN, NAN};
  const double rf = RF(m1);
  const double rd = RD(m1);
  const double fr = m * (rf - 2 * rd / 3) * v / r;
  double bracket = rf;
  if (p >= p_floor) {
    const double nu = 4 * r * rho / (sum * sum);
    bracket += ratio * (rf + nu * RJ(m1, p) / 3);
  }
  return {fr, bracket * zeta / v};
}

// zeta / sqrt(rho^2 + zeta^2), 0 in the end plane (also for rho = 0, where
// the hard-edge field of a zero-radius sheet is the mean of its two sides).
double on_axis_term(double rho, double zeta) { return zeta == 0 ? 0.0 : zeta / std::sqrt(rho * rho + zeta * zeta); }

}  // namespace

Solenoid::Solenoid() = default;

Solenoid::Solenoid(double L_m, double B0_T, double R_m)
    : L(L_m), B0(B0_T), R1(R_m * mm_per_m), R2(R_m * mm_per_m), n(1) {
  init();
}

Solenoid::Solenoid(double L_m, double B0_T, double R1_m, double R2_m, int layers)
    : L(L_m), B0(B0_T), R1(R1_m * mm_per_m), R2(R2_m * mm_per_m), n(layers) {
  if (layers < 1)
    ZLV::fail("Solenoid: the number of current sheets must be at least 1, got " + std::to_string(layers));
  init();
}

void Solenoid::init() {
  radii.resize(static_cast<std::size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) radii[i] = ((n - i) * R1 + i * R2) / n;
  aperture.ax = aperture.ay = R1;
  aperture.shape = R1 == 0 ? Aperture::NONE : Aperture::CIRCULAR;
  rebuild();
}

// The table is filled into new storage and takes the old one's place only
// when complete.  A node costs two Carlson integrals of every sheet (some
// hundred microseconds with a hundred sheets), so every node asks whether
// the loop was interrupted.
void Solenoid::rebuild() {
  set_F();
  TMesh2d_LINT<StaticVector<2>> fresh;
  fresh.resize(nr, nz);
  const double dr = 2 * R2 / (nr - 1);
  const double dz = (F + L * mm_per_m / 2) / (nz - 1);
  ZLV::parallel_for(nr, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < nz; ++j) {
        ZLV::check_interrupt_in_part();
        fresh(i, j) = get_field_exact(dr * i, dz * j);
      }
  });
  table = std::move(fresh);
}

template <class Change>
void Solenoid::rebuild_after(Change&& change) {
  const double saved_L = L, saved_B0 = B0, saved_F = F, saved_R1 = R1, saved_R2 = R2;
  std::vector<double> saved_radii = radii;
  const Aperture saved_aperture = aperture;
  try {
    change();
  } catch (...) {
    L = saved_L;
    B0 = saved_B0;
    F = saved_F;
    R1 = saved_R1;
    R2 = saved_R2;
    radii.swap(saved_radii);
    aperture = saved_aperture;
    throw;
  }
}

namespace {
struct FringeTarget {
  double R, Lambda, level;  // mm, mm, 1e-4 of the central value
};
// On-axis field of one sheet of radius R and length Lambda at the distance x
// from its entrance end, normalised to B0, minus the target level.
double fringe_target(double x, void* params) {
  auto const* t = static_cast<FringeTarget const*>(params);
  const double d = t->Lambda - x;
  return 0.5 * (d / std::sqrt(t->R * t->R + d * d) + x / std::sqrt(t->R * t->R + x * x)) - t->level;
}
}  // namespace

void Solenoid::set_F() {
  const double R = (R1 + R2) / 2;
  const double Lambda = L * mm_per_m;
  F = 0;
  if (R == 0) return;
  const double half = Lambda / 2;
  FringeTarget target{R, Lambda, 1e-4 * half / std::sqrt(R * R + half * half)};
  gsl_function g{&fringe_target, &target};
  // Stepping upstream by D = max(R, Lambda): b falls as 1/x^3, so a few
  // dozen steps bracket any finite target.
  F = -ZLV::upstream_root(g, std::fmax(R, Lambda), "Solenoid");
}

StaticVector<2> Solenoid::get_field_exact(double r, double z) const {
  if (std::isnan(r) || std::isnan(z)) return StaticVector<2>(NAN);
  if (r < 0) {
    // Br is odd and Bz even in r.
    StaticVector<2> b = get_field_exact(-r, z);
    b[0] = -b[0];
    return b;
  }
  const double half = L * mm_per_m / 2;
  const double zeta1 = z + half, zeta2 = z - half;
  if (zeta1 < -F || zeta2 > F) return StaticVector<2>();
  const bool one_sheet = R1 == R2;
  const int sheets = one_sheet ? 1 : n;
  double Br = 0, Bz = 0;
  for (int i = 0; i < sheets; ++i) {
    const double rho = one_sheet ? R1 : (radii[i] + radii[i + 1]) / 2;
    if (r == 0) {
      Bz += on_axis_term(rho, zeta1) - on_axis_term(rho, zeta2);
    } else {
      const SheetTerms t1 = sheet_terms(r, rho, zeta1), t2 = sheet_terms(r, rho, zeta2);
      Br += t1.fr - t2.fr;
      Bz += t1.fz - t2.fz;
    }
  }
  if (r == 0) return {0.0, B0 / 2 * Bz / sheets};
  return {B0 * Br / (4 * pi) / sheets, B0 * Bz / (2 * pi) / sheets};
}

Element::Field Solenoid::get_field(double x, double y, double z, double) const {
  const double f = z - L * mm_per_m / 2;
  const double r2 = x * x + y * y;
  Field field;
  if (is_hard_edge()) {
    // Uniform between the end planes at every radius, the mean of both sides
    // on them; a NaN position gives NaN.
    const double half = L * mm_per_m / 2, d = std::fabs(f);
    if (std::isnan(r2) || std::isnan(d)) return Field(StaticVector<3>(NAN), StaticVector<3>(NAN));
    field.second[2] = d < half ? B0 : d == half ? B0 / 2 : 0.0;
    return field;
  }
  if (r2 > 4 * R2 * R2) {
    const double r = std::sqrt(r2);
    const StaticVector<2> b = get_field_exact(r, f);
    field.second = {b[0] * x / r, b[0] * y / r, b[1]};
    return field;
  }
  // Without a table (Solenoid()) or without extent (L = 0 and F = 0) the
  // field is zero; the index mapping below holds only for the full table.
  const double extent = F + L * mm_per_m / 2;
  if (!has_table() || !(extent > 0)) return field;
  const double j = (nz - 1) * std::fabs(f) / extent;
  if (r2 == 0) {
    field.second[2] = table(0.0, j)[1];
    return field;
  }
  const double r = std::sqrt(r2);
  const StaticVector<2> b = table((nr - 1) * r / (2 * R2), j);
  const double Br = f < 0 ? -b[0] : b[0];
  field.second = {Br * x / r, Br * y / r, b[1]};
  return field;
}

void Solenoid::set_KS(double P_over_q, double KS) {
  rebuild_after([&] {
    B0 = KS * P_over_q / ZLV::MeV_per_T_m;
    rebuild();
  });
}

void Solenoid::set_R(double R1_m, double R2_m) {
  rebuild_after([&] {
    R1 = R1_m * mm_per_m;
    R2 = R2_m * mm_per_m;
    init();
  });
}

void Solenoid::set_length(double L_m) {
  rebuild_after([&] {
    L = L_m;
    rebuild();
  });
}

void Solenoid::set_max_current(double I_A) {
  rebuild_after([&] {
    B0 = I_A / (L * A_per_T_m);
    rebuild();
  });
}

void Solenoid::set_current_density(double j) {
  rebuild_after([&] {
    B0 = (R2 - R1) * L * j / (L * A_per_T_m);
    rebuild();
  });
}

void Solenoid::track0(Particle& p, int a, int b, int N, unsigned long) const {
  if (a == b) return;
  // Half the particle's KS (1/m); the step matrix with theta = k s composes
  // the entrance kick, the rotation in the body and the exit kick.
  const double k = B0 / (p.Pc / p.Q) * ZLV::MeV_per_T_m / 2;
  const double s = (b < a ? -L : L) / N;  // m
  const double theta = k * s;
  const double c = std::cos(theta), sn = std::sin(theta);
  const double sinc = std::fabs(theta) > 3.650024149988857e-08 ? sn / theta : 1.0;
  const double cc = c * c, sc = sn * c;
  const double s2_k = sn * sinc * s, sc_k = s * sinc * c;  // sin^2/k and sin cos/k, m
  const double ksc = k * sc, ks2 = k * sn * sn;            // 1/m
  const double s_mm = s * mm_per_m;
  const double E = std::sqrt(p.mass * p.mass + p.Pc * p.Pc);
  const double beta = std::fabs(p.Pc) / E, gamma = E / p.mass;
  const bool spin = !std::isnan(p.anomalous_magnetic_moment);
  const StaticVector<3> B(0.0, 0.0, B0);
  const int dj = b > a ? 1 : -1;
  // The steps map (x, u, y, v), u = 1000 Px/|P| (canonical_slopes.hpp): outside
  // the field the kinetic momenta are the canonical ones, and the step matrix
  // is the flow of the paraxial Hamiltonian
  // -P + [(Px + Q B0 y/2)^2 + (Py - Q B0 x/2)^2]/(2P) between the end kicks.
  ZLV::slopes_to_momenta(p);
  for (int j = a; j != b; j += dj) {
    if (!is_particle_inside_aperture(p)) {
      ZLV::momenta_to_slopes(p);
      p.lost_at(j * L / N);
      return;
    }
    const double x = p.x, xp = p.xp, y = p.y, yp = p.yp;
    p.x = cc * x + sc_k * xp + sc * y + s2_k * yp;
    p.xp = -ksc * x + cc * xp - ks2 * y + sc * yp;
    p.y = -sc * x - s2_k * xp + cc * y + sc_k * yp;
    p.yp = ks2 * x - sc * xp - ksc * y + cc * yp;
    // Inside the uniform field the transverse speed is constant: the kinetic
    // momenta just past the entrance kick, u + k y and v - k x (mrad), hold
    // over the whole step, and the path is s (1 + (u^2 + v^2)/2), the
    // Hamiltonian's own (its derivative in -E over beta).
    const double xp_in = xp + k * y, yp_in = yp - k * x;
    const double dl = s_mm * (1 + 0.5 * (xp_in * xp_in + yp_in * yp_in) / (ZLV::mrad_per_rad * ZLV::mrad_per_rad));
    const double dt = dl / beta;
    p.t += dt;
    p.lifetime -= dt / gamma;
    if (spin) {
      if (!ZLV::momenta_to_slopes(p)) return p.lost_at((j + dj) * L / N);
      rotate_spin(p, B, dt, beta, gamma);
      ZLV::slopes_to_momenta(p);
    }
  }
  if (!ZLV::momenta_to_slopes(p)) p.lost_at(b * L / N);
}

void Solenoid::accept_(Visitor& v) { v.visit(static_cast<Element*>(this)); }
void Solenoid::accept_(ConstVisitor& v) const { v.visit(static_cast<Element const*>(this)); }
