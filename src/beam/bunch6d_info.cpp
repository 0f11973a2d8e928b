// Statistics of the s-based bunch: Bunch6d::get_info and the lookup of its
// record by format string.

#include "beam/bunch6d_info.hpp"

#include <cmath>
#include <cstddef>

#include <gsl/gsl_statistics_double.h>

#include "beam/bunch6d.hpp"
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
  double Bunch6d_info::*field;
};

// Tried in this order: a key comes before every key that is a prefix of it.
const Key bunch6d_keys[] = {
    {"sigma_px", &Bunch6d_info::sigma_px},  {"sigma_py", &Bunch6d_info::sigma_py},
    {"sigma_pt", &Bunch6d_info::sigma_pt},  {"emitt_6d", &Bunch6d_info::emitt_6d},
    {"emitt_4d", &Bunch6d_info::emitt_4d},  {"rmax99.9", &Bunch6d_info::rmax99p9},
    {"rmax99p9", &Bunch6d_info::rmax99p9},  {"disp_px", &Bunch6d_info::disp_px},
    {"disp_py", &Bunch6d_info::disp_py},    {"sigma_x", &Bunch6d_info::sigma_x},
    {"sigma_y", &Bunch6d_info::sigma_y},    {"sigma_t", &Bunch6d_info::sigma_t},
    {"sigma_E", &Bunch6d_info::sigma_E},    {"sigma_P", &Bunch6d_info::sigma_P},
    {"emitt_x", &Bunch6d_info::emitt_x},    {"emitt_y", &Bunch6d_info::emitt_y},
    {"emitt_z", &Bunch6d_info::emitt_z},    {"alpha_x", &Bunch6d_info::alpha_x},
    {"alpha_y", &Bunch6d_info::alpha_y},    {"alpha_z", &Bunch6d_info::alpha_z},
    {"mean_xp", &Bunch6d_info::mean_xp},    {"mean_yp", &Bunch6d_info::mean_yp},
    {"mean_Px", &Bunch6d_info::mean_Px},    {"mean_Py", &Bunch6d_info::mean_Py},
    {"mean_Pz", &Bunch6d_info::mean_Pz},    {"mean_Sx", &Bunch6d_info::mean_Sx},
    {"mean_Sy", &Bunch6d_info::mean_Sy},    {"mean_Sz", &Bunch6d_info::mean_Sz},
    {"mean_Pc", &Bunch6d_info::mean_P},     {"mean_x", &Bunch6d_info::mean_x},
    {"mean_y", &Bunch6d_info::mean_y},      {"mean_t", &Bunch6d_info::mean_t},
    {"mean_P", &Bunch6d_info::mean_P},      {"mean_K", &Bunch6d_info::mean_K},
    {"mean_E", &Bunch6d_info::mean_E},      {"beta_x", &Bunch6d_info::beta_x},
    {"beta_y", &Bunch6d_info::beta_y},      {"beta_z", &Bunch6d_info::beta_z},
    {"disp_x", &Bunch6d_info::disp_x},      {"disp_y", &Bunch6d_info::disp_y},
    {"disp_z", &Bunch6d_info::disp_z},      {"rmax99", &Bunch6d_info::rmax99},
    {"rmax90", &Bunch6d_info::rmax90},      {"rmax", &Bunch6d_info::rmax},
    {"transmission", &Bunch6d_info::transmission},
    {"S", &Bunch6d_info::S},                {"N", &Bunch6d_info::transmission},
};

}  // namespace

std::vector<double> Bunch6d_info::get_bunch_info(char const* format) const {
  std::vector<double> values;
  ZLV::format_string::Report report;
  ZLV::format_string::walk(
      format, report, [&](double v) { values.push_back(v); },
      [&](char const*& cursor) {
        for (Key const& key : bunch6d_keys)
          if (get_token(&cursor, key.name)) {
            values.push_back(this->*key.field);
            return true;
          }
        return false;
      });
  return values;
}

Bunch6d_info Bunch6d::get_info(ParticleSelector const& sel) const {
  Bunch6d_info info;
  info.S = S;
  const std::size_t N = particles.size();
  if (N == 0) return info;

  // Columns of the selected coordinates, N entries each: the moments then
  // read contiguous arrays instead of striding over whole records.
  enum Column { cx, cxp, cy, cyp, ct, cPc, cSx, cSy, cSz, columns };
  stat_weights.resize(N);
  stat_energies.resize(N);
  stat_Px.resize(N);
  stat_Py.resize(N);
  stat_Pz.resize(N);
  stat_columns.resize(columns * N);
  stat_radii2.clear();
  double* col[columns];
  for (std::size_t j = 0; j < columns; ++j) col[j] = stat_columns.data() + j * N;

  Particle reference;
  if (!get_reference_particle(reference))
    ZLV::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid as "
                      "reference particle.\n";
  const double m0 = reference.mass, P0 = reference.Pc;  // MeV/c^2, MeV/c
  const double betagamma = P0 / m0;

  // The selection is carried by the weights (1 or 0); entries of particles
  // outside it are not written and never read.
  std::size_t n = 0;
  double transmission = 0;
  for (std::size_t i = 0; i < N; ++i) {
    Particle const& p = particles[i];
    if (!sel(p)) {
      stat_weights[i] = 0;
      continue;
    }
    stat_weights[i] = 1;
    stat_energies[i] = std::hypot(p.mass, p.Pc);
    const double d = ZLV::hypot3(p.xp, p.yp, 1000.0);
    stat_Px[i] = p.Pc * p.xp / d;
    stat_Py[i] = p.Pc * p.yp / d;
    stat_Pz[i] = 1000 * p.Pc / d;
    col[cx][i] = p.x;
    col[cxp][i] = p.xp;
    col[cy][i] = p.y;
    col[cyp][i] = p.yp;
    col[ct][i] = p.t;
    col[cPc][i] = p.Pc;
    col[cSx][i] = p.Sx;
    col[cSy][i] = p.Sy;
    col[cSz][i] = p.Sz;
    stat_radii2.push_back(p.x * p.x + p.y * p.y);
    transmission += p.N;
    ++n;
  }
  double const* w = stat_weights.data();
  double const* E = stat_energies.data();

  // Independent passes run side by side, each one serial, so the record does
  // not depend on the thread count.  First the radii, the centroid of the
  // alive particles (which centres positions, slopes, time and Pc whatever
  // the selector) and the means over the selection.
  ZLV::bunch_statistics::RadiusQuantiles radii;
  Particle c;
  double means[7];  // E, Px, Py, Pz, Sx, Sy, Sz
  double const* mean_of[7] = {E, stat_Px.data(), stat_Py.data(), stat_Pz.data(), col[cSx], col[cSy], col[cSz]};
  ZLV::bunch_statistics::run_jobs(9, [&](std::size_t job) {
    if (job == 0)
      radii = ZLV::bunch_statistics::radius_quantiles(stat_radii2);
    else if (job == 1)
      c = get_average_particle();
    else
      means[job - 2] = gsl_stats_wmean(w, 1, mean_of[job - 2], 1, N);
  });
  info.mean_x = c.x;
  info.mean_y = c.y;
  info.mean_t = c.t;
  info.mean_xp = c.xp;
  info.mean_yp = c.yp;
  info.mean_P = c.Pc;
  info.mean_E = means[0];
  info.mean_K = info.mean_E - c.mass;
  info.mean_Px = means[1];
  info.mean_Py = means[2];
  info.mean_Pz = means[3];
  info.mean_Sx = means[4];
  info.mean_Sy = means[5];
  info.mean_Sz = means[6];

  if (n >= 2) {
    // Sigma over q = (x, xp, y, yp, t, delta) with delta = 1000 E/P0 (per
    // mille of P0), about the centroid and about mean_E.
    const double mean_E = info.mean_E;
    double const* q[5] = {col[cx], col[cxp], col[cy], col[cyp], col[ct]};
    const double mq[5] = {c.x, c.xp, c.y, c.yp, c.t};
    // The fifteen covariances; index 5 is delta.
    static constexpr std::size_t pairs[15][2] = {{0, 2}, {0, 1}, {0, 3}, {2, 1}, {2, 3}, {1, 3}, {0, 4}, {0, 5},
                                                 {1, 4}, {1, 5}, {2, 4}, {2, 5}, {3, 4}, {3, 5}, {4, 5}};
    double var[6], cov[15], sd_P = 0, sd_Px = 0, sd_Py = 0;
    ZLV::bunch_statistics::run_jobs(24, [&](std::size_t job) {
      if (job < 5) {
        var[job] = gsl_stats_wvariance_m(w, 1, q[job], 1, N, mq[job]);
      } else if (job == 5) {
        var[5] = gsl_stats_wvariance_m(w, 1, E, 1, N, mean_E);
      } else if (job < 21) {
        const std::size_t a = pairs[job - 6][0], b = pairs[job - 6][1];
        cov[job - 6] = b < 5 ? stats_wcovariance_m(w, 1, q[a], 1, q[b], 1, N, mq[a], mq[b])
                             : stats_wcovariance_m(w, 1, q[a], 1, E, 1, N, mq[a], mean_E) * 1000 / P0;
      } else if (job == 21) {
        sd_P = gsl_stats_wsd_m(w, 1, col[cPc], 1, N, c.Pc);
      } else if (job == 22) {
        sd_Px = gsl_stats_wsd_m(w, 1, stat_Px.data(), 1, N, info.mean_Px);
      } else {
        sd_Py = gsl_stats_wsd_m(w, 1, stat_Py.data(), 1, N, info.mean_Py);
      }
    });
    MatrixNd Sigma(6, 6);
    for (std::size_t j = 0; j < 5; ++j) Sigma(j, j) = var[j];
    Sigma(5, 5) = var[5] * 1e6 / (P0 * P0);
    for (std::size_t i = 0; i < 15; ++i) {
      Sigma(pairs[i][0], pairs[i][1]) = cov[i];
      Sigma(pairs[i][1], pairs[i][0]) = cov[i];
    }

    MatrixNd Sigma4(4, 4);
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t k = 0; k < 4; ++k) Sigma4(j, k) = Sigma(j, k);
    info.emitt_6d = betagamma * std::pow(std::fabs(symmetric_determinant(Sigma)), 1.0 / 6);
    info.emitt_4d = betagamma * std::pow(std::fabs(symmetric_determinant(Sigma4)), 1.0 / 4);

    const double S00 = Sigma(0, 0), S01 = Sigma(0, 1), S05 = Sigma(0, 5), S11 = Sigma(1, 1), S15 = Sigma(1, 5);
    const double S22 = Sigma(2, 2), S23 = Sigma(2, 3), S25 = Sigma(2, 5), S33 = Sigma(3, 3), S35 = Sigma(3, 5);
    const double S44 = Sigma(4, 4), S45 = Sigma(4, 5), S55 = Sigma(5, 5);

    info.sigma_x = std::sqrt(S00);
    info.sigma_y = std::sqrt(S22);
    info.sigma_t = std::sqrt(S44);
    info.sigma_E = std::sqrt(var[5]);  // GSL's weighted sd about mean_E
    info.sigma_P = sd_P;
    info.sigma_px = 1000 * sd_Px / P0;
    info.sigma_py = 1000 * sd_Py / P0;
    info.sigma_pt = 1000 * info.sigma_E / P0;

    // Projected rms emittances, mm mrad and mm/c per mille.
    const double ex = std::sqrt(S00 * S11 - S01 * S01);
    const double ey = std::sqrt(S22 * S33 - S23 * S23);
    const double ez = std::sqrt(S44 * S55 - S45 * S45);
    info.emitt_x = betagamma * ex;
    info.emitt_y = betagamma * ey;
    info.emitt_z = betagamma * ez;

    // Without the part of the motion correlated with delta: the emittance of
    // (x, xp) is sqrt(det of the (x, xp, delta) block / var(delta)).
    double ex_corrected = ex, ey_corrected = ey;
    const bool dispersive = S55 != 0;  // NaN counts as dispersive
    if (dispersive) {
      info.disp_x = S05 / S55;
      info.disp_px = S15 / S55;
      info.disp_y = S25 / S55;
      info.disp_py = S35 / S55;
      info.disp_z = S45 / S55;
      const double Dx = S00 * S11 * S55 - S01 * S01 * S55 - S00 * S15 * S15 + 2 * S01 * S05 * S15 - S05 * S05 * S11;
      const double Dy = S22 * S33 * S55 - S23 * S23 * S55 - S22 * S35 * S35 + 2 * S23 * S25 * S35 - S25 * S25 * S33;
      ex_corrected = std::sqrt(Dx / S55);
      ey_corrected = std::sqrt(Dy / S55);
    }
    info.alpha_x = -S01 / ex_corrected;
    info.alpha_y = -S23 / ey_corrected;
    info.alpha_z = -S45 / ez;
    if (dispersive) {
      info.beta_x = (S00 - S05 * S05 / S55) / ex_corrected;
      info.beta_y = (S22 - S25 * S25 / S55) / ey_corrected;
      info.beta_z = (S44 - S45 * S45 / S55) / ez;
    } else {
      info.beta_x = S00 / ex_corrected;
      info.beta_y = S22 / ey_corrected;
      info.beta_z = S44 / ez;
    }
  }

  info.rmax = radii.rmax;
  info.rmax90 = radii.rmax90;
  info.rmax99 = radii.rmax99;
  info.rmax99p9 = radii.rmax99p9;
  info.transmission = transmission;
  return info;
}
