#include "effects/multiple_coulomb_scattering.hpp"

#include <cmath>
#include <cstddef>

#include "effects/matter_motion.hpp"
#include "effects/part_engines.hpp"
#include "elements/element.hpp"
#include "runtime/constants.hpp"

namespace {

using ZLV::matter::Motion;

constexpr double m_e = ZLV::electronmass;              // MeV
constexpr double four_pi_re2_NA = 0.6009306432765352;  // 4 pi r_e^2 N_A, cm^2/mol
constexpr double ln2 = 0.6931471805599453;

// N(y) = 1/(1 + y^2) + ln(1 + y^2) - 1/2 - ln 2, the screened Rutherford
// integral with screening parameter y (log1p only where 1 + y^2 would round
// y^2 away; it is several times slower than log).
inline double screening(double y) {
  const double y2 = y * y;
  return 1 / (1 + y2) + (y2 < 0.5 ? std::log1p(y2) : std::log(1 + y2)) - 0.5 - ln2;
}

// 2 asin(s): by its series below s = 1e-3 (theta_e below 2 mrad, as for
// every particle above about 15 MeV/c), where the terms left out are below
// 5e-20 of the sum; else by asin.
inline double twice_asin(double s) {
  if (s < 1e-3) {
    const double s2 = s * s;
    return 2 * s * (1 + s2 * (1.0 / 6 + s2 * (3.0 / 40)));
  }
  return 2 * std::asin(s);
}

// The atomic number Z' the scattering models give a material.  An element
// is its own Z.  The mixtures air and water (Z = 0 in their Material) take
// the effective atomic number of their composition for multiple scattering,
// the electron-weighted mean Z_eff = sum w_i Z_i^2/A_i / sum w_i Z_i/A_i
// (w_i the mass fractions): the Z of an element with the mixture's Z/A and
// nuclear scattering power Z^2/A per gram, so that Z'^2/A' and the electron
// share Z'/A' of the screened Rutherford width are the mixture's.  Water,
// H2O (w_H = 0.111894, w_O = 0.888106): 6.60; dry air at sea level (w_N =
// 0.755267, w_O = 0.231781, w_Ar = 0.012827, w_C = 0.000124, the Particle
// Data Group's composition): 7.36.  A material given by numbers with Z = 0
// has no composition to take it from and keeps Z' = 1.
inline double scattering_Z(Material const& m) {
  if (m.Z != 0) return m.Z;
  if (m.kind == Material::WATER) return 6.60;
  if (m.kind == Material::AIR) return 7.36;
  return 1;
}

// The mean number of scatterings over a path, Omega = chi_c^2/(1.167 chi_a^2)
// (Lynch and Dahl, Nucl. Instrum. Methods B 58 (1991) 6), from Moliere's
// chi_c^2 = 0.157 Z(Z + 1) t/(A (p beta)^2) (t the mass thickness in g/cm^2,
// p in MeV/c) and screening angle chi_a^2 = 2.007e-5 Z^(2/3) (1 + 3.34
// (Z alpha/beta)^2)/p^2: Omega = 6703 (Z + 1) Z^(1/3) t / (A beta^2 (1 + 3.34
// (Z alpha/beta)^2)).  It counts the atoms crossed, so it grows with the
// density: a path in a gas holds far fewer scatterings than the same path in
// a solid.
constexpr double chi_c2 = 0.157;     // MeV^2 cm^2/mol
constexpr double chi_a2 = 2.007e-5;  // MeV^2

// What the material gives every particle of a call.
struct Constants {
  double Zp, Ap;            // Z' (scattering_Z) and A' = Z' / (Z/A), g/mol
  double X0;                // cm
  double d, ln_d;           // nuclear screening parameter
  double Nn;                // nuclear screening term
  double Ie;                // mean excitation energy per electron, MeV
  double wentzel;           // (m_e Z')^2 (4 pi r_e^2 N_A density / A') / 2, MeV^2 per cm
  double scatterings_per_cm;  // Omega beta^2 per cm of path at beta = 1 (below)
  double alpha_screening;     // 3.34 (Z' alpha)^2
  double Z01;                 // Z'^0.1

  explicit Constants(Material const& m) {
    Zp = scattering_Z(m);
    Ap = Zp / m.Z_over_A;
    X0 = m.X0;
    d = 52631.57894736843 / std::cbrt(Zp * Ap);  // 1 / (1.9e-5 (Z' A')^(1/3))
    ln_d = std::log(d);
    Nn = screening(d);
    Ie = 16 * std::pow(Zp, 0.9) * ZLV::MeV_per_eV;
    wentzel = (m_e * Zp) * (m_e * Zp) * (four_pi_re2_NA * m.density / Ap) * 0.5;
    scatterings_per_cm = chi_c2 / (1.167 * chi_a2) * (Zp + 1) * std::cbrt(Zp) * m.density / Ap;
    alpha_screening = 3.34 * (Zp * ZLV::fine_structure_constant) * (Zp * ZLV::fine_structure_constant);
    Z01 = std::pow(Zp, 0.1);
  }
};

// The Wentzel width a (MeV) over |l| = lcm cm.  theta_e is the turn of a
// particle of mass m that hands the energy Ie to an electron at rest: with
// P' its momentum after, and q^2 = Ie (2 m_e + Ie) the square of the
// momentum the electron takes, 1 - cos theta_e = (q^2 - (P - P')^2)/(2 P P'),
// the arccosine of the kinematics without its cancellation at high momentum.
inline double wentzel_width(Constants const& c, Motion const& k, double mass, double lcm) {
  const double Pa = std::sqrt((k.E - c.Ie) * (k.E - c.Ie) - mass * mass);  // P'
  const double dP = (2 * k.E - c.Ie) * c.Ie / (k.P + Pa);                   // P - P'
  const double one_minus_cos = (c.Ie * (2 * m_e + c.Ie) - dP * dP) / (2 * k.P * Pa);
  const double theta_e = twice_asin(std::sqrt(0.5 * one_minus_cos));
  const double Ne = screening(m_e / (mass * theta_e));
  return std::sqrt((Ne / c.Zp + c.Nn) * c.wentzel * lcm);
}

// The Highland width a (MeV) of a step of x/X0 = x_X0 in a layer of
// whole_X0 radiation lengths.  Its logarithm belongs to the whole layer, not
// to the step: the steps' variances, each proportional to x_X0, then add up
// to Highland's width of the layer, however many steps cross it.
inline double highland_width(double x_X0, double whole_X0, double Q, double beta2, double log_coefficient) {
  const double log_term = log_coefficient == 0 ? 1 : 1 + log_coefficient * std::log(whole_X0 * Q * Q / beta2);
  return 13.6 * Q * std::sqrt(x_X0) * log_term;
}

// One draw of Fruehwirth's mixture: the radius r (in units of the width) of
// the transverse kick; its azimuth is 2 pi times the third uniform deviate.
inline double fruehwirth_radius(Constants const& c, double lcm, double beta2, double u1, double u2) {
  const double Omega = c.scatterings_per_cm * lcm / (beta2 + c.alpha_screening);
  const double b = c.Z01 * std::log(Omega);
  const double dd = c.d / std::sqrt((c.ln_d - 0.5) * Omega);                                  // tail cut-off
  const double f = 0.2822 + b * (0.09828 + b * (-0.01355 + b * (0.00133 + b * -4.59e-5)));  // tail width
  const double m = 0.1827 + b * (0.03803 + b * 5.783e-4);                                    // core variance
  const double eps = (1 - m) / ((std::log(dd / f) - 0.5) * f * f - m);                       // tail weight
  if (u1 > (eps > 0 ? eps : 0)) return std::sqrt(-2 * m * std::log(u2));
  return f * dd * std::sqrt((1 - u2) / (u2 * dd * dd + f * f));
}

}  // namespace

MultipleCoulombScattering::~MultipleCoulombScattering() = default;

double MultipleCoulombScattering::layer_thickness_m() const {
  Element const* element = get_owner();
  if (element == nullptr) return 0;
  const double L = element->get_length();
  return std::isfinite(L) && L > 0 ? L : 0;
}

template <class Bunch>
Bunch MultipleCoulombScattering::compute_force_(MatrixNd& F, Bunch const& bunch, double step,
                                                ParticleSelector const& selector) const {
  return ZLV::for_each_matter_row(F, bunch, material, selector, [this, step](std::size_t threads) {
    return [engines = ZLV::PartEngines(threads), c = Constants(material), log_coefficient = log_term_coefficient,
            fruehwirth = fruehwirth_model, wentzel = wentzel_model, layer_m = layer_thickness_m(), step](
               auto const& p, double* f, std::size_t part) mutable {
      if (!(p.get_id() > 0) || p.mass == 0) return ZLV::matter::set_zero(f);
      const Motion k = ZLV::matter::motion(p, step);
      if (k.path_m == 0) return ZLV::matter::set_zero(f);  // no path in the material
      // The widths grow with the path travelled, whichever way it is tracked.
      const double lcm = 100 * std::fabs(k.path_m);
      const double beta2 = k.beta * k.beta;
      // The layer crossed: the element's thickness along the particle's
      // direction (the step itself without an element of positive length).
      const double layer_cm = layer_m > 0 && k.uz != 0 ? 100 * layer_m / std::fabs(k.uz) : lcm;
      const double a = wentzel ? wentzel_width(c, k, p.mass, lcm)
                               : highland_width(lcm / c.X0, layer_cm / c.X0, p.Q, beta2, log_coefficient);
      const double G = a / k.path_m;  // MeV/m

      ZLV::PartEngine& engine = engines[part];
      double fx, fy;
      if (fruehwirth) {
        const double u1 = ZLV::uniform_deviate(engine);
        const double u2 = ZLV::uniform_deviate(engine);
        const double u3 = ZLV::uniform_deviate(engine);
        const double F_perp = G * fruehwirth_radius(c, lcm, beta2, u1, u2);
        const double phi = ZLV::two_pi * u3;
        fx = F_perp * std::sin(phi);
        fy = F_perp * std::cos(phi);
      } else {
        const double gx = ZLV::normal_deviate(engine);
        const double gy = ZLV::normal_deviate(engine);
        fx = G * gx;
        fy = G * gy;
      }

      // |P + F' tau| = P: F'z tau = sqrt(D) - P = -tau^2 F'perp^2 / (sqrt(D) + P).
      const double tau = k.path_m / k.beta;  // m
      const double F_perp2 = fx * fx + fy * fy;
      const double D = k.P * k.P - tau * tau * F_perp2;
      if (!(D >= 0)) return ZLV::matter::set_nan(f);  // a kick beyond the momentum, or a NaN on the way
      const double fz = -tau * F_perp2 / (std::sqrt(D) + k.P);
      ZLV::matter::to_lab(k, fx, fy, fz, f);
    };
  });
}

template Bunch6d MultipleCoulombScattering::compute_force_(MatrixNd&, Bunch6d const&, double,
                                                          ParticleSelector const&) const;
template Bunch6dT MultipleCoulombScattering::compute_force_(MatrixNd&, Bunch6dT const&, double,
                                                           ParticleSelector const&) const;
