// Statistics of the time-based bunch: Bunch6dT::get_info and the lookup of
// its record by format string.

#include "beam/bunch6dt_info.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "beam/bunch6dt.hpp"
#include "beam/bunch_info_steps.hpp"
#include "beam/bunch_statistics.hpp"
#include "beam/format_string.hpp"
#include "beam/get_token.hpp"
#include "beam/plain_norms.hpp"
#include "beam/safe_norms.hpp"
#include "beam/centroid_reference.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/messages.hpp"

namespace {

struct Key {
  char const* name;
  double Bunch6dT_info::*field;  // null: the length of the mean momentum
};

// Tried in this order: a key comes before every key that is a prefix of it.
const Key bunch6dt_keys[] = {
    {"sigma_Px", &Bunch6dT_info::sigma_Px}, {"sigma_Py", &Bunch6dT_info::sigma_Py},
    {"sigma_Pz", &Bunch6dT_info::sigma_Pz}, {"emitt_6d", &Bunch6dT_info::emitt_6d},
    {"emitt_4d", &Bunch6dT_info::emitt_4d}, {"rmax99.9", &Bunch6dT_info::rmax99p9},
    {"rmax99p9", &Bunch6dT_info::rmax99p9}, {"disp_px", &Bunch6dT_info::disp_px},
    {"disp_py", &Bunch6dT_info::disp_py},   {"sigma_X", &Bunch6dT_info::sigma_X},
    {"sigma_Y", &Bunch6dT_info::sigma_Y},   {"sigma_Z", &Bunch6dT_info::sigma_Z},
    {"sigma_E", &Bunch6dT_info::sigma_E},   {"emitt_x", &Bunch6dT_info::emitt_x},
    {"emitt_y", &Bunch6dT_info::emitt_y},   {"emitt_z", &Bunch6dT_info::emitt_z},
    {"alpha_x", &Bunch6dT_info::alpha_x},   {"alpha_y", &Bunch6dT_info::alpha_y},
    {"alpha_z", &Bunch6dT_info::alpha_z},   {"mean_Px", &Bunch6dT_info::mean_Px},
    {"mean_Py", &Bunch6dT_info::mean_Py},   {"mean_Pz", &Bunch6dT_info::mean_Pz},
    {"mean_Sx", &Bunch6dT_info::mean_Sx},   {"mean_Sy", &Bunch6dT_info::mean_Sy},
    {"mean_Sz", &Bunch6dT_info::mean_Sz},   {"mean_Pc", nullptr},
    {"mean_P", nullptr},                    {"mean_X", &Bunch6dT_info::mean_X},
    {"mean_Y", &Bunch6dT_info::mean_Y},     {"mean_S", &Bunch6dT_info::mean_Z},
    {"mean_Z", &Bunch6dT_info::mean_Z},     {"mean_K", &Bunch6dT_info::mean_K},
    {"mean_E", &Bunch6dT_info::mean_E},     {"beta_x", &Bunch6dT_info::beta_x},
    {"beta_y", &Bunch6dT_info::beta_y},     {"beta_z", &Bunch6dT_info::beta_z},
    {"disp_x", &Bunch6dT_info::disp_x},     {"disp_y", &Bunch6dT_info::disp_y},
    {"disp_z", &Bunch6dT_info::disp_z},     {"rmax99", &Bunch6dT_info::rmax99},
    {"rmax90", &Bunch6dT_info::rmax90},     {"rmax", &Bunch6dT_info::rmax},
    {"transmission", &Bunch6dT_info::transmission},
    {"t", &Bunch6dT_info::t},               {"N", &Bunch6dT_info::transmission},
};

}  // namespace

std::vector<double> Bunch6dT_info::get_bunch_info(char const* format) const {
  std::vector<double> values;
  ZLV::format_string::walk(
      format, [&](double v) { values.push_back(v); },
      [&](char const*& cursor) {
        for (Key const& key : bunch6dt_keys)
          if (get_token(&cursor, key.name)) {
            values.push_back(key.field != nullptr ? this->*key.field : ZLV::hypot3(mean_Px, mean_Py, mean_Pz));
            return true;
          }
        return false;
      });
  return values;
}

Bunch6dT_info Bunch6dT::get_info(ParticleSelector const& sel) const {
  namespace stat = ZLV::bunch_statistics;
  Bunch6dT_info info;
  info.t = t;
  const std::size_t N = particles.size();
  if (N == 0) return info;

  // One pass over the records.  Over the selection: (X, Px, Y, Py, Z, Pz)
  // with all their covariances (the order of Sigma, mm and MeV/c), the
  // spread of E, the means of the mass and the spin and the sum of N.  Along
  // the way the first record with id 0 and the squared radii of the
  // selection.
  enum Variable { iX, iPx, iY, iPy, iZ, iPz, iE, imass, iSx, iSy, iSz, iN, variables };
  stat::BlockMoments moments(N, 6, 1, 5);
  std::vector<std::size_t> first_id0;
  stat::gather<imass, variables, stat::NoRecordSums>(
      moments, particles.data(), N, sel, stat_radii2, first_id0,
      [](ParticleT const& p, double* v) {
        const double values[variables] = {p.X,  p.Px, p.Y, p.Py, p.Z, p.Pz, ZLV::plain_norm4(p.mass, p.Px, p.Py, p.Pz),
                                          p.mass, p.Sx, p.Sy, p.Sz, p.N};
        std::copy(values, values + variables, v);
        return p.X * p.X + p.Y * p.Y;
      },
      [] { return stat::NoRecordSums{}; });
  const double count = moments.count();
  const std::size_t n = static_cast<std::size_t>(count);

  // Means over the selection, 0 without one.
  double m[6];
  for (std::size_t j = 0; j < 6; ++j) m[j] = moments.mean(j);
  const double mean_mass = moments.mean(imass);

  // Reference: the first record with id 0 when the selector accepts it, else
  // the mean of the selection.
  const std::size_t id0 = stat::first_of_blocks(first_id0, N);
  double m0 = mean_mass, P0 = ZLV::hypot3(m[iPx], m[iPy], m[iPz]);  // MeV/c^2, MeV/c
  if (id0 < N && sel(particles[id0])) {
    ParticleT const& reference = particles[id0];
    m0 = reference.mass;
    P0 = ZLV::hypot3(reference.Px, reference.Py, reference.Pz);
  } else {
    ZLV::note_centroid_reference(ZLV::first_id0_state(particles, lost_particles), "Bunch6dT::get_info()");
  }
  const stat::RadiusQuantiles radii = stat::radius_quantiles(stat_radii2);

  info.mean_X = m[iX];
  info.mean_Y = m[iY];
  info.mean_Z = m[iZ];
  info.mean_Px = m[iPx];
  info.mean_Py = m[iPy];
  info.mean_Pz = m[iPz];
  info.mean_E = moments.mean(iE);
  info.mean_K = info.mean_E - mean_mass;
  info.mean_Sx = moments.mean(iSx);
  info.mean_Sy = moments.mean(iSy);
  info.mean_Sz = moments.mean(iSz);
  const double transmission = moments.sum(iN);

  if (n > 0) {
    // Sigma about the means, with Bessel's factor 1/(n - 1) (infinite for a
    // single record, whose spreads are then NaN), and var(E).
    const double bessel = 1 / (count - 1);
    const MatrixNd Sigma = stat::covariance6(moments, m, bessel, 1.0);  // already in mm and MeV/c
    const double var_E = moments.comoment(iE, iE, info.mean_E, info.mean_E) * bessel;
    double v[6];
    for (std::size_t j = 0; j < 6; ++j) v[j] = Sigma(j, j);
    info.sigma_X = std::sqrt(v[iX]);
    info.sigma_Px = std::sqrt(v[iPx]);
    info.sigma_Y = std::sqrt(v[iY]);
    info.sigma_Py = std::sqrt(v[iPy]);
    info.sigma_Z = std::sqrt(v[iZ]);
    info.sigma_Pz = std::sqrt(v[iPz]);
    info.sigma_E = std::sqrt(var_E);

    const stat::RootDeterminants roots = stat::root_determinants(Sigma);
    info.emitt_6d = 1000 * roots.of6 / m0;
    info.emitt_4d = 1000 * roots.of4 / m0;

    const double vX = v[iX], vY = v[iY], vZ = v[iZ], vPz = v[iPz];
    const double cXPx = Sigma(0, 1), cXPz = Sigma(0, 5), cPxPz = Sigma(1, 5);
    const double cYPy = Sigma(2, 3), cYPz = Sigma(2, 5), cPyPz = Sigma(3, 5);
    const double cZPz = Sigma(4, 5);

    // Projected rms emittances, mm MeV/c.
    const double ex = stat::projected_emittance(Sigma, iX, iPx);
    const double ey = stat::projected_emittance(Sigma, iY, iPy);
    const double ez = stat::projected_emittance(Sigma, iZ, iPz);
    info.emitt_x = 1000 * ex / m0;
    info.emitt_y = 1000 * ey / m0;
    info.emitt_z = 1000 * ez / m0;

    // Without the part of the motion correlated with Pz: the emittance of
    // (X, Px) is sqrt(det of the (X, Px, Pz) block / var(Pz)).
    double ex_corrected = ex, ey_corrected = ey;
    const bool dispersive = vPz != 0;  // NaN counts as dispersive
    const double s2 = info.sigma_Pz * info.sigma_Pz;
    if (dispersive) {
      info.disp_x = m[iPz] * cXPz / s2;
      info.disp_y = m[iPz] * cYPz / s2;
      info.disp_z = m[iPz] * cZPz / s2;
      info.disp_px = cPxPz / s2;
      info.disp_py = cPyPz / s2;
      ex_corrected = stat::uncorrelated_emittance(Sigma, iX, iPx, iPz);
      ey_corrected = stat::uncorrelated_emittance(Sigma, iY, iPy, iPz);
    }
    // Geometric emittances, mm mrad (z: mm per mille); the correlations are
    // taken in the same units so that alpha is dimensionless.
    // alpha_x and alpha_y come from the same dispersion-corrected covariance
    // (the Schur complement of Pz) as beta and the corrected emittance, so
    // that beta gamma - alpha^2 = 1 holds for a dispersive bunch too.
    const double gx = 1000 * ex_corrected / P0, gy = 1000 * ey_corrected / P0, gz = 1000 * ez / P0;
    const double cXPx_corrected = dispersive ? stat::uncorrelated_covariance(Sigma, iX, iPx, iPz) : cXPx;
    const double cYPy_corrected = dispersive ? stat::uncorrelated_covariance(Sigma, iY, iPy, iPz) : cYPy;
    info.alpha_x = -(1000 / P0) * cXPx_corrected / gx;
    info.alpha_y = -(1000 / P0) * cYPy_corrected / gy;
    info.alpha_z = -(1000 / P0) * cZPz / gz;
    if (dispersive) {
      const double sigma = info.sigma_Pz;
      info.beta_x = (vX - (cXPz / sigma) * (cXPz / sigma)) / gx;
      info.beta_y = (vY - (cYPz / sigma) * (cYPz / sigma)) / gy;
      info.beta_z = (vZ - (cZPz / sigma) * (cZPz / sigma)) / gz;
    } else {
      info.beta_x = vX / gx;
      info.beta_y = vY / gy;
      info.beta_z = vZ / gz;
    }
  }

  stat::set_radii(info, radii, transmission);
  return info;
}
