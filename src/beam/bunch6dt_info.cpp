// Statistics of the time-based bunch: Bunch6dT::get_info and the lookup of
// its record by format string.

#include "beam/bunch6dt_info.hpp"

#include <cmath>
#include <cstddef>

#include <gsl/gsl_statistics_double.h>

#include "beam/bunch6dt.hpp"
#include "beam/bunch_statistics.hpp"
#include "beam/format_string.hpp"
#include "beam/get_token.hpp"
#include "beam/safe_norms.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/stats.hpp"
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
  ZLV::format_string::Report report;
  ZLV::format_string::walk(
      format, report, [&](double v) { values.push_back(v); },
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
  Bunch6dT_info info;
  info.t = t;
  const std::size_t N = particles.size();
  if (N == 0) return info;

  // Columns of the selected coordinates, N entries each, in the order of
  // Sigma (X, Px, Y, Py, Z, Pz in mm and MeV/c) and then the spin: the
  // moments read contiguous arrays instead of striding over whole records.
  enum Column { cX, cPx, cY, cPy, cZ, cPz, cSx, cSy, cSz, columns };
  stat_weights.resize(N);
  stat_energies.resize(N);
  stat_columns.resize(columns * N);
  stat_radii2.clear();
  double* col[columns];
  for (std::size_t j = 0; j < columns; ++j) col[j] = stat_columns.data() + j * N;

  // The selection is carried by the weights (1 or 0); entries of records
  // outside it are not written and never read.
  std::size_t n = 0;
  double transmission = 0;
  double sum[6] = {0, 0, 0, 0, 0, 0}, sum_mass = 0;
  for (std::size_t i = 0; i < N; ++i) {
    ParticleT const& p = particles[i];
    if (!sel(p)) {
      stat_weights[i] = 0;
      continue;
    }
    stat_weights[i] = 1;
    stat_energies[i] = p.get_total_energy();
    const double v[columns] = {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.Sx, p.Sy, p.Sz};
    for (std::size_t j = 0; j < columns; ++j) col[j][i] = v[j];
    for (std::size_t j = 0; j < 6; ++j) sum[j] += v[j];
    sum_mass += p.mass;
    stat_radii2.push_back(p.X * p.X + p.Y * p.Y);
    transmission += p.N;
    ++n;
  }
  double const* w = stat_weights.data();
  double const* E = stat_energies.data();

  // Plain means over the selection, 0 without one.
  const double count = static_cast<double>(n);
  double m[6];
  for (std::size_t j = 0; j < 6; ++j) m[j] = n > 0 ? sum[j] / count : 0.0;
  const double mean_mass = n > 0 ? sum_mass / count : 0.0;

  ParticleT reference;
  if (!get_reference_particle(reference, sel))
    ZLV::warning() << "as the beam's first particle was lost, Bunch6dT::get_info() will use the beam centroid as "
                      "reference particle.\n";
  const double m0 = reference.mass;                                          // MeV/c^2
  const double P0 = ZLV::hypot3(reference.Px, reference.Py, reference.Pz);  // MeV/c

  // Independent passes run side by side, each one serial, so the record does
  // not depend on the thread count: the radii and the means of E and spin.
  ZLV::bunch_statistics::RadiusQuantiles radii;
  double means[4];  // E, Sx, Sy, Sz
  double const* mean_of[4] = {E, col[cSx], col[cSy], col[cSz]};
  ZLV::bunch_statistics::run_jobs(5, [&](std::size_t job) {
    if (job == 0)
      radii = ZLV::bunch_statistics::radius_quantiles(stat_radii2);
    else
      means[job - 1] = gsl_stats_wmean(w, 1, mean_of[job - 1], 1, N);
  });

  info.mean_X = m[cX];
  info.mean_Y = m[cY];
  info.mean_Z = m[cZ];
  info.mean_Px = m[cPx];
  info.mean_Py = m[cPy];
  info.mean_Pz = m[cPz];
  info.mean_E = means[0];
  info.mean_K = info.mean_E - mean_mass;
  info.mean_Sx = means[1];
  info.mean_Sy = means[2];
  info.mean_Sz = means[3];

  if (n > 0) {
    // Sigma: the six variances, the fifteen covariances of the upper
    // triangle (row by row), and var(E).
    double v[6], cov[15], var_E = 0;
    std::size_t pairs[15][2];
    for (std::size_t j = 0, i = 0; j < 6; ++j)
      for (std::size_t k = j + 1; k < 6; ++k, ++i) {
        pairs[i][0] = j;
        pairs[i][1] = k;
      }
    ZLV::bunch_statistics::run_jobs(22, [&](std::size_t job) {
      if (job < 6) {
        v[job] = gsl_stats_wvariance_m(w, 1, col[job], 1, N, m[job]);
      } else if (job < 21) {
        const std::size_t a = pairs[job - 6][0], b = pairs[job - 6][1];
        cov[job - 6] = stats_wcovariance_m(w, 1, col[a], 1, col[b], 1, N, m[a], m[b]);
      } else {
        var_E = gsl_stats_wvariance_m(w, 1, E, 1, N, info.mean_E);
      }
    });
    info.sigma_X = std::sqrt(v[cX]);
    info.sigma_Px = std::sqrt(v[cPx]);
    info.sigma_Y = std::sqrt(v[cY]);
    info.sigma_Py = std::sqrt(v[cPy]);
    info.sigma_Z = std::sqrt(v[cZ]);
    info.sigma_Pz = std::sqrt(v[cPz]);
    info.sigma_E = std::sqrt(var_E);  // GSL's weighted sd about mean_E

    MatrixNd Sigma(6, 6);
    for (std::size_t j = 0; j < 6; ++j) Sigma(j, j) = v[j];
    for (std::size_t i = 0; i < 15; ++i) {
      Sigma(pairs[i][0], pairs[i][1]) = cov[i];
      Sigma(pairs[i][1], pairs[i][0]) = cov[i];
    }
    MatrixNd Sigma4(4, 4);
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 4; ++k) Sigma4(j, k) = Sigma(j, k);
    info.emitt_6d = 1000 * std::pow(std::fabs(symmetric_determinant(Sigma)), 1.0 / 6) / m0;
    info.emitt_4d = 1000 * std::pow(std::fabs(symmetric_determinant(Sigma4)), 1.0 / 4) / m0;

    const double vX = v[cX], vPx = v[cPx], vY = v[cY], vPy = v[cPy], vZ = v[cZ], vPz = v[cPz];
    const double cXPx = Sigma(0, 1), cXPz = Sigma(0, 5), cPxPz = Sigma(1, 5);
    const double cYPy = Sigma(2, 3), cYPz = Sigma(2, 5), cPyPz = Sigma(3, 5);
    const double cZPz = Sigma(4, 5);

    // Projected rms emittances, mm MeV/c.
    const double ex = std::sqrt(vX * vPx - cXPx * cXPx);
    const double ey = std::sqrt(vY * vPy - cYPy * cYPy);
    const double ez = std::sqrt(vZ * vPz - cZPz * cZPz);
    info.emitt_x = 1000 * ex / m0;
    info.emitt_y = 1000 * ey / m0;
    info.emitt_z = 1000 * ez / m0;

    // Without the part of the motion correlated with Pz: the emittance of
    // (X, Px) is sqrt(det of the (X, Px, Pz) block / var(Pz)).
    double ex_corrected = ex, ey_corrected = ey;
    const bool dispersive = vPz != 0;  // NaN counts as dispersive
    const double s2 = info.sigma_Pz * info.sigma_Pz;
    if (dispersive) {
      info.disp_x = m[cPz] * cXPz / s2;
      info.disp_y = m[cPz] * cYPz / s2;
      info.disp_z = m[cPz] * cZPz / s2;
      info.disp_px = cPxPz / s2;
      info.disp_py = cPyPz / s2;
      const double Dx = vX * vPx * vPz - cXPx * cXPx * vPz - vX * cPxPz * cPxPz + 2 * cXPx * cXPz * cPxPz -
                        cXPz * cXPz * vPx;
      const double Dy = vY * vPy * vPz - cYPy * cYPy * vPz - vY * cPyPz * cPyPz + 2 * cYPy * cYPz * cPyPz -
                        cYPz * cYPz * vPy;
      ex_corrected = std::sqrt(Dx / vPz);
      ey_corrected = std::sqrt(Dy / vPz);
    }
    // Geometric emittances, mm mrad (z: mm per mille); the correlations are
    // taken in the same units so that alpha is dimensionless.
    const double gx = 1000 * ex_corrected / P0, gy = 1000 * ey_corrected / P0, gz = 1000 * ez / P0;
    info.alpha_x = -(1000 / P0) * cXPx / gx;
    info.alpha_y = -(1000 / P0) * cYPy / gy;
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

  info.rmax = radii.rmax;
  info.rmax90 = radii.rmax90;
  info.rmax99 = radii.rmax99;
  info.rmax99p9 = radii.rmax99p9;
  info.transmission = transmission;
  return info;
}
