#include "effects/stopping_power.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include <gsl/gsl_interp.h>
#include <gsl/gsl_spline.h>

#include "effects/matter_motion.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"

namespace {

constexpr double m_e = ZLV::electronmass;              // MeV
constexpr double K_bethe = 0.3070749277362812;          // 4 pi N_A r_e^2 m_e c^2, MeV cm^2/mol
constexpr std::size_t nodes = 81;

// Total (collision plus radiative) stopping powers of electrons, MeV cm^2/g,
// at kinetic energies from 10 keV to 1 GeV: mantissas 1, 1.25, 1.5, 1.75, 2,
// 2.5, ..., 5.5, 6, 7, 8, 9 in each decade, then 1000 MeV.
const double kinetic_MeV[nodes] = {
    0.01, 0.0125, 0.015, 0.0175, 0.02, 0.025, 0.03, 0.035, 0.04, 0.045, 0.05, 0.055, 0.06, 0.07, 0.08, 0.09,
    0.1,  0.125,  0.15,  0.175,  0.2,  0.25,  0.3,  0.35,  0.4,  0.45,  0.5,  0.55,  0.6,  0.7,  0.8,  0.9,
    1,    1.25,   1.5,   1.75,   2,    2.5,   3,    3.5,   4,    4.5,   5,    5.5,   6,    7,    8,    9,
    10,   12.5,   15,    17.5,   20,   25,    30,   35,    40,   45,    50,   55,    60,   70,   80,   90,
    100,  125,    150,   175,    200,  250,   300,  350,   400,  450,   500,  550,   600,  700,  800,  900,
    1000};
const double water_MeV_cm2_g[nodes] = {
    22.56, 18.98, 16.47, 14.61, 13.18, 11.1,  9.657, 8.596, 7.781, 7.134, 6.607, 6.17,  5.801, 5.211, 4.761, 4.407,
    4.119, 3.596, 3.242, 2.988, 2.798, 2.533, 2.36,  2.241, 2.154, 2.09,  2.041, 2.003, 1.972, 1.926, 1.896, 1.876,
    1.862, 1.845, 1.841, 1.844, 1.85,  1.868, 1.889, 1.91,  1.931, 1.951, 1.971, 1.991, 2.01,  2.047, 2.082, 2.116,
    2.149, 2.23,  2.306, 2.381, 2.454, 2.598, 2.738, 2.876, 3.013, 3.15,  3.286, 3.421, 3.556, 3.827, 4.096, 4.366,
    4.636, 5.311, 5.987, 6.663, 7.341, 8.698, 10.06, 11.42, 12.78, 14.14, 15.51, 16.88, 18.24, 20.98, 23.71, 26.45,
    29.19};
const double air_MeV_cm2_g[nodes] = {
    19.76, 16.63, 14.45, 12.83, 11.58, 9.757, 8.495, 7.566, 6.852, 6.284, 5.822, 5.438, 5.114, 4.597, 4.201, 3.889,
    3.637, 3.176, 2.865, 2.642, 2.474, 2.241, 2.089, 1.984, 1.908, 1.852, 1.809, 1.776, 1.751, 1.715, 1.694, 1.681,
    1.674, 1.671, 1.68,  1.694, 1.711, 1.747, 1.783, 1.817, 1.85,  1.881, 1.911, 1.94,  1.967, 2.02,  2.068, 2.115,
    2.159, 2.262, 2.359, 2.45,  2.539, 2.707, 2.868, 3.02,  3.167, 3.311, 3.452, 3.592, 3.731, 4.006, 4.279, 4.551,
    4.822, 5.498, 6.173, 6.847, 7.52,  8.868, 10.22, 11.57, 12.92, 14.27, 15.62, 16.97, 18.32, 21.02, 23.72, 26.43,
    29.13};

// The two splines, built once for the process and only read afterwards;
// evaluated without an accelerator (a binary search over the 81 nodes), so
// that every thread can use them at once.
class ElectronTables {
 public:
  ElectronTables() : water(make(water_MeV_cm2_g)), air(make(air_MeV_cm2_g)) {}
  ~ElectronTables() {
    gsl_spline_free(water);
    gsl_spline_free(air);
  }
  ElectronTables(ElectronTables const&) = delete;
  ElectronTables& operator=(ElectronTables const&) = delete;

  // MeV cm^2/g at K (MeV) inside [0.01, 1000].
  double operator()(Material::Kind kind, double K) const {
    return gsl_spline_eval(kind == Material::WATER ? water : air, K, nullptr);
  }

 private:
  static gsl_spline* make(double const* ordinates) {
    gsl_spline* s = gsl_spline_alloc(gsl_interp_steffen, nodes);
    if (s == nullptr || gsl_spline_init(s, kinetic_MeV, ordinates, nodes) != 0) {
      gsl_spline_free(s);
      ZLV::fail("the electron stopping-power tables could not be interpolated (out of memory)");
    }
    return s;
  }

  gsl_spline* water;
  gsl_spline* air;
};

ElectronTables const& electron_tables() {
  static const ElectronTables tables;
  return tables;
}

// Half the density-effect correction delta of the collision loss in its
// high-energy form (Sternheimer; the Particle Data Group's review of the
// passage of particles through matter): delta/2 = ln(hbar omega_p/I) +
// ln(beta gamma) - 1/2, hbar omega_p = 28.816 sqrt(density Z/A) eV the
// plasma energy of the material, and no correction where this is negative.
// It takes 1.0 MeV cm^2/g (30 %) off the Bethe loss of a 1 GeV electron in
// water, as the electron tables include it.
double half_density_effect(Material const& material, double bg2, double I_MeV) {
  constexpr double plasma_eV = 28.816;  // eV per sqrt(g/cm^3 mol/g)
  const double hw = plasma_eV * std::sqrt(material.density * material.Z_over_A) * ZLV::MeV_per_eV;
  const double d = std::log(hw / I_MeV) + 0.5 * std::log(bg2) - 0.5;
  return d > 0 ? d : 0.0;
}

// The collision loss of electrons and positrons (ICRU report 37; Seltzer
// and Berger, Int. J. Appl. Radiat. Isot. 33 (1982) 1189): with
// tau = K/(m_e c^2),
//   S = -(K/2) Q^2 (Z/A) 100 density/beta^2 [ln(tau^2 (tau + 2)/(2 (I/m_e c^2)^2)) + F(tau) - delta],
//   electrons (Moller)  F = 1 - beta^2 + (tau^2/8 - (2 tau + 1) ln 2)/(tau + 1)^2,
//   positrons (Bhabha)  F = 2 ln 2 - (beta^2/12) (23 + 14/(tau + 2) + 10/(tau + 2)^2 + 4/(tau + 2)^3),
// which differ from the heavy-particle formula with Tmax = K (what an
// electron would get from it) by some 3 % for electrons at high energy.
double electron_collision(Material const& material, double Q, double K, double beta2, double bg2, double I_MeV) {
  constexpr double ln2 = 0.6931471805599453;
  const double tau = K / m_e, i = I_MeV / m_e;
  double F;
  if (Q < 0) {
    F = 1 - beta2 + (tau * tau / 8 - (2 * tau + 1) * ln2) / ((tau + 1) * (tau + 1));
  } else {
    const double y = 1 / (tau + 2);
    F = 2 * ln2 - beta2 / 12 * (23 + y * (14 + y * (10 + y * 4)));
  }
  const double delta = 2 * half_density_effect(material, bg2, I_MeV);
  return -0.5 * K_bethe * Q * Q * material.Z_over_A * (100 * material.density) / beta2 *
         (std::log(tau * tau * (tau + 2) / (2 * i * i)) + F - delta);
}

bool is_electron(double m) { return std::fabs(m - m_e) < 0.001 * m_e; }

// The collision (ionisation) part of S (MeV/m, negative for a loss) of a
// particle of mass m, charge Q and kinetic energy K outside the electron
// tables: ICRU 37 for electrons and positrons, Bethe for the others; 0 when
// Z/A is not positive.
double collision_rate(Material const& material, double m, double Q, double K, bool electron) {
  if (!(material.Z_over_A > 0)) return 0.0;
  const double E = K + m;
  const double gamma = E / m;
  const double bg2 = K * (K + 2 * m) / (m * m);  // (beta gamma)^2
  const double beta2 = bg2 / (gamma * gamma);
  const double I = material.I * ZLV::MeV_per_eV;
  if (electron) return electron_collision(material, Q, K, beta2, bg2, I);
  const double T_max = ZLV::matter::largest_transfer(m, Q, K);  // MeV
  return -K_bethe * Q * Q * material.Z_over_A * (100 * material.density) / beta2 *
         (0.5 * std::log(2 * m_e * bg2 * T_max / (I * I)) - beta2);
}

bool tabulated(Material const& material, bool electron, double K) {
  return electron && (material.kind == Material::WATER || material.kind == Material::AIR) && K >= 0.01 && K <= 1000;
}

// S (MeV/m) of a particle of mass m, charge Q and kinetic energy K.
//
// Electrons and positrons outside the tables (other materials, or energies
// beyond them) radiate as well: the radiative loss E/X0 of bremsstrahlung in
// its high-energy (complete-screening) form, X0 the radiation length, added
// to their collision loss, which carries the density effect (without it the
// collision loss of a 1 GeV electron is 40 % high).  The loss then runs on
// from the tables' last point at 1 GeV within a few per cent.
double rate(Material const& material, ElectronTables const& electrons, double m, double Q, double K) {
  const bool electron = is_electron(m);
  if (tabulated(material, electron, K))
    return -100 * material.density * electrons(static_cast<Material::Kind>(material.kind), K);
  const double radiative = electron ? -Q * Q * (K + m) / (material.X0 / 100) : 0.0;  // MeV/m, X0 in cm
  return collision_rate(material, m, Q, K, electron) + radiative;
}

// The change of kinetic energy over one step, dK/dx = S(K) integrated by
// the classical fourth-order Runge-Kutta method over the path x (m, signed)
// or, time-based, dK/d(c t) = beta(K) S(K) over c t (m): the step's loss
// for any length of step, where S taken at the step's start is first order
// in it (2 % high over 0.7 X0 of copper in ten steps).  Sub-steps change K
// by at most a tenth each (a single one for a step that changes it less);
// one that changes it by less than 1 % takes the midpoint rule, whose error
// is below 2e-5 of the change there, at half the evaluations.
// NaN for a particle the step brings to rest: K <= 0 at a stage, a loss
// that gives way to a gain (the formula's end of range, below which it no
// longer takes energy), or more than 64 sub-steps (K down by 10^-3).
template <class Rate>
double integrated_change(double K, double x, bool per_time, double m, Rate const& S) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool losing = false;  // the rate at the start takes energy
  bool stopped = false;
  auto g = [&](double k) {
    if (!(k > 0)) {
      stopped = true;
      return 0.0;
    }
    const double s = S(k);
    if (losing && !(s < 0)) stopped = true;
    return per_time ? s * std::sqrt(k * (k + 2 * m)) / (k + m) : s;
  };
  constexpr int max_substeps = 64;
  constexpr double most = 0.1;    // largest share of K one sub-step takes
  constexpr double small = 0.01;  // up to this share the midpoint rule serves
  double change = 0, left = x;
  for (int n = 0; n < max_substeps && left != 0; ++n) {
    const double k = K + change;
    const double g1 = g(k);
    if (n == 0) losing = g1 < 0;
    if (stopped || !std::isfinite(g1)) return nan;
    double h = left;
    if (std::fabs(h * g1) > most * k) h = std::copysign(most * k / std::fabs(g1), left);
    double dK;
    if (std::fabs(h * g1) <= small * k) {
      dK = h * g(k + 0.5 * h * g1);  // the midpoint rule
    } else {
      const double g2 = g(k + 0.5 * h * g1);
      const double g3 = g(k + 0.5 * h * g2);
      const double g4 = g(k + h * g3);
      dK = h * (g1 + 2 * g2 + 2 * g3 + g4) / 6;
    }
    if (stopped || !(k + dK > 0)) return nan;
    change += dK;
    left = h == left ? 0 : left - h;
  }
  return left == 0 ? change : nan;
}

// The row that changes the momentum of a particle (kinematics k) by D
// (MeV/c, along its momentum) over the container's kick of the step.
// Time-based the kick adds F dt/1000.  s-based it adds F tau/1000 over the
// flight time tau (mm/c) of the step dS (mm) under the force, the root of
// w tau^2 + beta_z tau - dS = 0 with w = (F_z - beta_z (beta.F))/(2000 E)
// (beam/bunch6d_motion.cpp), which for F along the momentum gives
// tau = dS/(beta_z + D u_z/(2 gamma^2 E)).  (A record moving back along s,
// which the kick loses, gets the mean rate dK/x.)
inline double row_for(ZLV::matter::Motion const& k, Particle const&, double D, double mean_rate, double dS_mm) {
  const double beta_z = k.beta * k.uz;
  if (!(beta_z > 0)) return mean_rate;
  const double one_over_gamma2 = 1 - k.beta * k.beta;
  return 1000 * D * (beta_z + D * k.uz * one_over_gamma2 / (2 * k.E)) / dS_mm;
}
inline double row_for(ZLV::matter::Motion const&, ParticleT const&, double D, double, double dt_mm) {
  return 1000 * D / dt_mm;
}

}  // namespace

namespace ZLV {
namespace matter {

double largest_transfer(double m, double Q, double K) {
  if (is_electron(m)) return Q < 0 ? 0.5 * K : K;
  const double gamma = (K + m) / m, bg2 = K * (K + 2 * m) / (m * m), r = m_e / m;
  return 2 * m_e * bg2 / (1 + 2 * gamma * r + r * r);
}

double ionisation_rate(Material const& material, double m, double Q, double K) {
  const bool electron = is_electron(m);
  const double S = collision_rate(material, m, Q, K, electron);
  if (!tabulated(material, electron, K)) return S;
  return std::fmax(S, rate(material, electron_tables(), m, Q, K));  // never more than the tables' total loss
}

double ionisation_change(Material const& material, double m, double Q, double K, double x_m) {
  return integrated_change(K, x_m, false, m, [&](double k) { return ionisation_rate(material, m, Q, k); });
}

}  // namespace matter
}  // namespace ZLV

StoppingPower::~StoppingPower() = default;

template <class Bunch>
Bunch StoppingPower::compute_force_(MatrixNd& F, Bunch const& bunch, double step,
                                    ParticleSelector const& selector) const {
  constexpr bool per_time = std::is_same<Bunch, Bunch6dT>::value;
  return ZLV::for_each_matter_row(F, bunch, material, selector, [this, step](std::size_t) {
    ElectronTables const* electrons = &electron_tables();  // built on the calling thread, then only read
    Material const* m = &material;
    return [electrons, m, step](auto const& p, double* f, std::size_t) {
      if (p.mass == 0) return ZLV::matter::set_zero(f);
      const ZLV::matter::Motion k = ZLV::matter::motion(p, step);
      auto S_of = [&](double K) { return rate(*m, *electrons, p.mass, p.Q, K); };
      double S;
      if (step == 0) {
        S = S_of(k.K);  // the rate itself, the limit of a short step
        if (!std::isfinite(S)) return ZLV::matter::set_nan(f);
      } else {
        const double x = per_time ? step / ZLV::mm_per_m : k.path_m;  // m of path, or of c t
        const double dK = integrated_change(k.K, x, per_time, p.mass, S_of);
        if (!std::isfinite(dK)) return ZLV::matter::set_nan(f);  // it stops within the step (or a NaN)
        // The momentum change of dK, P1^2 - P^2 = dK (2 E + dK), without
        // cancellation.
        const double P1 = std::sqrt((k.K + dK) * (k.K + dK + 2 * p.mass));
        const double D = dK * (2 * k.E + dK) / (k.P + P1);
        S = row_for(k, p, D, dK / x, step);
      }
      f[0] = S * k.ux;
      f[1] = S * k.uy;
      f[2] = S * k.uz;
    };
  }, &stopped);
}

template Bunch6d StoppingPower::compute_force_(MatrixNd&, Bunch6d const&, double, ParticleSelector const&) const;
template Bunch6dT StoppingPower::compute_force_(MatrixNd&, Bunch6dT const&, double, ParticleSelector const&) const;
