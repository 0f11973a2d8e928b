#include "effects/energy_straggling.hpp"

#include <cmath>
#include <cstddef>

#include "effects/matter_motion.hpp"
#include "effects/part_engines.hpp"

namespace {

// 4 pi r_e^2 N_A (m_e c^2)^2 in MeV^2 cm^2/mol, times 100 for a path in m.
constexpr double bohr = 15.69149656441298;

}  // namespace

EnergyStraggling::~EnergyStraggling() = default;

template <class Bunch>
Bunch EnergyStraggling::compute_force_(MatrixNd& F, Bunch const& bunch, double step,
                                       ParticleSelector const& selector) const {
  return ZLV::for_each_matter_row(F, bunch, material, selector, [this, step](std::size_t threads) {
    const double k_material = bohr * material.Z_over_A * material.density;  // MeV^2 per m, per gamma^2 Q^2
    return [engines = ZLV::PartEngines(threads), k_material, step](auto const& p, double* f,
                                                                    std::size_t part) mutable {
      if (!(p.get_id() > 0) || p.mass == 0) return ZLV::matter::set_zero(f);
      const ZLV::matter::Motion k = ZLV::matter::motion(p, step);
      if (k.path_m == 0) return ZLV::matter::set_zero(f);  // no path in the material
      const double gamma2 = (k.E / p.mass) * (k.E / p.mass);
      // The variance grows with the path travelled, whichever way it is tracked.
      const double sigma2 = p.Q * p.Q * k_material * gamma2 * (1 - 0.5 * k.beta * k.beta) * std::fabs(k.path_m);
      const double dE = std::sqrt(sigma2) * ZLV::normal_deviate(engines[part]);
      if (!(k.K + dE > 0)) return ZLV::matter::set_nan(f);  // it would stop (or a NaN)
      const double S = dE / k.path_m;
      f[0] = S * k.ux;
      f[1] = S * k.uy;
      f[2] = S * k.uz;
    };
  });
}

template Bunch6d EnergyStraggling::compute_force_(MatrixNd&, Bunch6d const&, double, ParticleSelector const&) const;
template Bunch6dT EnergyStraggling::compute_force_(MatrixNd&, Bunch6dT const&, double, ParticleSelector const&) const;
