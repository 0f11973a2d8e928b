#include "effects/energy_straggling.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "effects/matter_motion.hpp"
#include "effects/part_engines.hpp"
#include "effects/stopping_power.hpp"
#include "runtime/constants.hpp"

namespace {

constexpr double K_bethe = 0.3070749277362812;  // 4 pi N_A r_e^2 m_e c^2, MeV cm^2/mol
constexpr double hard_at_most = 16;             // collisions drawn one by one per step, expected

// A loss (MeV) of the ionisation over a path, of mean mu, drawn from
// collisions on free electrons of the spectrum xi (1 - beta^2 E/T_max)/E^2
// per MeV (Rutherford's, with the spin term of Bohr's variance), E up to
// T_max; xi = K/2 Q^2 (Z/A) density x/beta^2 (MeV).  The collisions above
// the cut E_c (a sixteenth of xi, at least ten mean excitation energies, at
// most T_max) one by one: a Poisson number of mean xi (1/E_c - 1/T_max),
// 1/E uniform, each kept with the probability of the spin term; the many
// below it, whose energies are near the binding ones, together, as one
// Gamma deviate of their variance xi E_c (1 - beta^2 E_c/(2 T_max)) and of
// the mean that the hard ones leave of mu.  For a thin layer (xi << T_max)
// this is the Landau-Vavilov distribution, for a thick one (E_c = T_max)
// Bohr's Gaussian; its variance is Bohr's xi T_max (1 - beta^2/2) whatever
// the cut.  NaN when the hard collisions leave no mean for the soft ones.
template <class Engine>
double draw_loss(double mu, double xi, double T_max, double beta2, double I_MeV, Engine& engine) {
  const double E_c = std::fmin(T_max, std::fmax(xi / hard_at_most, 10 * I_MeV));
  double hard_mean = 0, hard = 0;
  if (E_c < T_max) {
    hard_mean = xi * (std::log(T_max / E_c) - beta2 * (1 - E_c / T_max));
    const double inv_lo = 1 / T_max, inv_hi = 1 / E_c;
    const std::uint64_t n = ZLV::poisson_deviate(engine, xi * (inv_hi - inv_lo));
    for (std::uint64_t k = 0; k < n; ++k) {
      const double E = 1 / (inv_lo + (inv_hi - inv_lo) * ZLV::uniform_deviate(engine));
      if (ZLV::uniform_deviate(engine) < 1 - beta2 * E / T_max) hard += E;
    }
  }
  const double soft_mean = mu - hard_mean;
  const double soft_variance = xi * E_c * (1 - 0.5 * beta2 * E_c / T_max);
  if (!(soft_mean > 0 && soft_variance > 0)) return std::numeric_limits<double>::quiet_NaN();
  const double shape = soft_mean * soft_mean / soft_variance;
  return hard + ZLV::gamma_deviate(engine, shape) * (soft_variance / soft_mean);
}

}  // namespace

EnergyStraggling::~EnergyStraggling() = default;

template <class Bunch>
Bunch EnergyStraggling::compute_force_(MatrixNd& F, Bunch const& bunch, double step,
                                       ParticleSelector const& selector) const {
  return ZLV::for_each_matter_row(F, bunch, material, selector, [&](std::size_t) {
    Material const* m = &material;
    auto const* const first = &bunch.get_particle(0);  // the bunch holds records here
    // MeV per m of path, per Q^2/beta^2: xi = k_xi Q^2 l/beta^2.
    const double k_xi = 0.5 * K_bethe * material.Z_over_A * (100 * material.density);
    const double I_MeV = material.I * ZLV::MeV_per_eV;
    return [engines = ZLV::RecordEngines(), m, k_xi, I_MeV, step, first](auto const& p, double* f, std::size_t) {
      if (!(p.get_id() > 0) || p.mass == 0 || p.Q == 0) return ZLV::matter::set_zero(f);
      const ZLV::matter::Motion k = ZLV::matter::motion(p, step);
      if (k.path_m == 0) return ZLV::matter::set_zero(f);  // no path in the material
      ZLV::RecordEngine engine = engines(static_cast<std::size_t>(&p - first));
      const double path = std::fabs(k.path_m);  // the loss grows with the path, whichever way it is tracked
      const double beta2 = k.beta * k.beta;
      const double T_max = ZLV::matter::largest_transfer(p.mass, p.Q, k.K);
      const double xi = k_xi * p.Q * p.Q * path / beta2;
      // The fluctuation around the mean ionisation loss mu of the step,
      // mu - (the loss drawn): never more than mu, so that with the mean
      // loss taken no particle gains energy.  Where the mean loss has left
      // its range (no loss, or the particle stopped on the way) a Gaussian
      // of Bohr's variance.
      const double mu = -ZLV::matter::ionisation_change(*m, p.mass, p.Q, k.K, path);
      double dE = std::numeric_limits<double>::quiet_NaN();
      if (mu > 0) dE = mu - draw_loss(mu, xi, T_max, beta2, I_MeV, engine);
      if (!std::isfinite(dE)) dE = std::sqrt(xi * T_max * (1 - 0.5 * beta2)) * ZLV::normal_deviate(engine);
      if (!(k.K + dE > 0)) return ZLV::matter::set_nan(f);  // it would stop (or a NaN)
      const double S = dE / k.path_m;
      f[0] = S * k.ux;
      f[1] = S * k.uy;
      f[2] = S * k.uz;
    };
  }, &stopped);
}

template Bunch6d EnergyStraggling::compute_force_(MatrixNd&, Bunch6d const&, double, ParticleSelector const&) const;
template Bunch6dT EnergyStraggling::compute_force_(MatrixNd&, Bunch6dT const&, double, ParticleSelector const&) const;
