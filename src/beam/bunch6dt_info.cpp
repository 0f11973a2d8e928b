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

  stat_weights.resize(N);
  stat_energies.resize(N);
  stat_radii2.clear();

  std::size_t n = 0;
  double transmission = 0;
  double sum_X = 0, sum_Y = 0, sum_Z = 0, sum_Px = 0, sum_Py = 0, sum_Pz = 0, sum_mass = 0;
  for (std::size_t i = 0; i < N; ++i) {
    ParticleT const& p = particles[i];
    if (!sel(p)) {
      stat_weights[i] = 0;
      continue;
    }
    stat_weights[i] = 1;
    stat_energies[i] = p.get_total_energy();
    stat_radii2.push_back(p.X * p.X + p.Y * p.Y);
    sum_X += p.X;
    sum_Y += p.Y;
    sum_Z += p.Z;
    sum_Px += p.Px;
    sum_Py += p.Py;
    sum_Pz += p.Pz;
    sum_mass += p.mass;
    transmission += p.N;
    ++n;
  }
  const ZLV::bunch_statistics::RadiusQuantiles radii = ZLV::bunch_statistics::radius_quantiles(stat_radii2);

  const double count = static_cast<double>(n);
  auto mean = [&](double sum) { return n > 0 ? sum / count : 0.0; };
  const double mX = mean(sum_X), mY = mean(sum_Y), mZ = mean(sum_Z);
  const double mPx = mean(sum_Px), mPy = mean(sum_Py), mPz = mean(sum_Pz), mean_mass = mean(sum_mass);

  ParticleT reference;
  if (!get_reference_particle(reference, sel))
    ZLV::warning() << "as the beam's first particle was lost, Bunch6dT::get_info() will use the beam centroid as "
                      "reference particle.\n";
  const double m0 = reference.mass;                                          // MeV/c^2
  const double P0 = ZLV::hypot3(reference.Px, reference.Py, reference.Pz);  // MeV/c

  // Coordinates straight from the records, with the record as stride; the
  // selection is carried by the weights (1 or 0).
  static_assert(sizeof(ParticleT) % sizeof(double) == 0, "records must be strided arrays of doubles");
  const std::size_t stride = sizeof(ParticleT) / sizeof(double);
  double const* w = stat_weights.data();
  double const* E = stat_energies.data();
  // Order of Sigma: X, Px, Y, Py, Z, Pz (mm, MeV/c).
  double const* q[6] = {&particles[0].X, &particles[0].Px, &particles[0].Y,
                        &particles[0].Py, &particles[0].Z, &particles[0].Pz};
  const double m[6] = {mX, mPx, mY, mPy, mZ, mPz};
  double v[6];
  for (std::size_t j = 0; j < 6; ++j) v[j] = gsl_stats_wvariance_m(w, 1, q[j], stride, N, m[j]);

  info.mean_X = mX;
  info.mean_Y = mY;
  info.mean_Z = mZ;
  info.mean_Px = mPx;
  info.mean_Py = mPy;
  info.mean_Pz = mPz;
  info.mean_E = gsl_stats_wmean(w, 1, E, 1, N);
  info.mean_K = info.mean_E - mean_mass;
  info.mean_Sx = gsl_stats_wmean(w, 1, &particles[0].Sx, stride, N);
  info.mean_Sy = gsl_stats_wmean(w, 1, &particles[0].Sy, stride, N);
  info.mean_Sz = gsl_stats_wmean(w, 1, &particles[0].Sz, stride, N);

  if (n > 0) {
    info.sigma_X = std::sqrt(v[0]);
    info.sigma_Px = std::sqrt(v[1]);
    info.sigma_Y = std::sqrt(v[2]);
    info.sigma_Py = std::sqrt(v[3]);
    info.sigma_Z = std::sqrt(v[4]);
    info.sigma_Pz = std::sqrt(v[5]);
    info.sigma_E = gsl_stats_wsd_m(w, 1, E, 1, N, info.mean_E);

    MatrixNd Sigma(6, 6);
    for (std::size_t j = 0; j < 6; ++j) {
      Sigma(j, j) = v[j];
      for (std::size_t k = j + 1; k < 6; ++k) {
        const double c = stats_wcovariance_m(w, 1, q[j], stride, q[k], stride, N, m[j], m[k]);
        Sigma(j, k) = c;
        Sigma(k, j) = c;
      }
    }
    MatrixNd Sigma4(4, 4);
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 4; ++k) Sigma4(j, k) = Sigma(j, k);
    info.emitt_6d = 1000 * std::pow(std::fabs(symmetric_determinant(Sigma)), 1.0 / 6) / m0;
    info.emitt_4d = 1000 * std::pow(std::fabs(symmetric_determinant(Sigma4)), 1.0 / 4) / m0;

    const double vX = v[0], vPx = v[1], vY = v[2], vPy = v[3], vZ = v[4], vPz = v[5];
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
      info.disp_x = mPz * cXPz / s2;
      info.disp_y = mPz * cYPz / s2;
      info.disp_z = mPz * cZPz / s2;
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
