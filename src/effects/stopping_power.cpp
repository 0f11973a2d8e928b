#include "effects/stopping_power.hpp"

#include <cmath>
#include <cstddef>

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

// S (MeV/m) of a particle of mass m, charge Q, momentum P, total energy E
// and kinetic energy K.
//
// Electrons and positrons outside the tables (other materials, or energies
// beyond them) radiate as well: the radiative loss E/X0 of bremsstrahlung in
// its high-energy (complete-screening) form, X0 the radiation length, added
// to their collision loss, which carries the density effect (without it the
// Bethe loss of a 1 GeV electron is 40 % high).  The loss then runs on from
// the tables' last point at 1 GeV within a few per cent.
double rate(Material const& material, ElectronTables const& electrons, double m, double Q, double P, double E,
            double K) {
  const bool electron = std::fabs(m - m_e) < 0.001 * m_e;
  const bool tabulated =
      electron && (material.kind == Material::WATER || material.kind == Material::AIR) && K >= 0.01 && K <= 1000;
  if (tabulated) return -100 * material.density * electrons(static_cast<Material::Kind>(material.kind), K);
  const double radiative = electron ? -Q * Q * E / (material.X0 / 100) : 0.0;  // MeV/m, X0 in cm
  if (!(material.Z_over_A > 0)) return radiative;
  const double gamma = E / m;
  const double bg2 = (P / m) * (P / m);  // (beta gamma)^2
  const double beta2 = (P / E) * (P / E);
  const double r = m_e / m;
  const double T_max = 2 * m_e * bg2 / (1 + 2 * gamma * r + r * r);  // MeV
  const double I = material.I * ZLV::MeV_per_eV;
  const double density_term = electron ? half_density_effect(material, bg2, I) : 0.0;
  return -K_bethe * Q * Q * material.Z_over_A * (100 * material.density) / beta2 *
             (0.5 * std::log(2 * m_e * bg2 * T_max / (I * I)) - beta2 - density_term) +
         radiative;
}

}  // namespace

StoppingPower::~StoppingPower() = default;

template <class Bunch>
Bunch StoppingPower::compute_force_(MatrixNd& F, Bunch const& bunch, double step,
                                    ParticleSelector const& selector) const {
  return ZLV::for_each_matter_row(F, bunch, material, selector, [this, step](std::size_t) {
    ElectronTables const* electrons = &electron_tables();  // built on the calling thread, then only read
    Material const* m = &material;
    return [electrons, m, step](auto const& p, double* f, std::size_t) {
      if (p.mass == 0) return ZLV::matter::set_zero(f);
      const ZLV::matter::Motion k = ZLV::matter::motion(p, step);
      const double S = rate(*m, *electrons, p.mass, p.Q, k.P, k.E, k.K);
      if (!(k.K + k.path_m * S > 0)) return ZLV::matter::set_nan(f);  // it would stop within the step (or a NaN)
      f[0] = S * k.ux;
      f[1] = S * k.uy;
      f[2] = S * k.uz;
    };
  });
}

template Bunch6d StoppingPower::compute_force_(MatrixNd&, Bunch6d const&, double, ParticleSelector const&) const;
template Bunch6dT StoppingPower::compute_force_(MatrixNd&, Bunch6dT const&, double, ParticleSelector const&) const;
