// Statistics of the s-based bunch: Bunch6d::get_info and the lookup of its
// record by format string.

#include "beam/bunch6d_info.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch_statistics.hpp"
#include "beam/format_string.hpp"
#include "beam/get_token.hpp"
#include "beam/kahan_sum.hpp"
#include "beam/plain_norms.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"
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

  // One pass over the records.  Over the selection: q = (x, xp, y, yp, t, E)
  // with all their covariances, the spreads of Pc, Px and Py, the means of
  // Pz and the spin, the sum of N.  Over the alive records (which centre
  // positions, slopes, time and Pc whatever the selector): the centroid sums.
  // Along the way the first record with id 0 and the squared radii of the
  // selection.
  enum Variable { vx, vxp, vy, vyp, vt, vE, vPc, vPx, vPy, vPz, vSx, vSy, vSz, vN, variables };
  enum Alive { ax, axp, ay, ayp, at, aPc, amass, acount, alive_sums };
  ZLV::bunch_statistics::BlockMoments moments(N, 6, 3, 5);
  const std::size_t blocks = moments.blocks(), B = moments.column_stride;
  std::vector<double> alive(blocks * alive_sums);
  std::vector<std::size_t> first_id0(blocks, N);
  stat_radii2.resize(N);
  Particle const* const records = particles.data();
  double* const all_radii2 = stat_radii2.data();
  moments.run([&](std::size_t b, double* buffer) {
    double* column[vPz];
    for (std::size_t j = 0; j < vPz; ++j) column[j] = buffer + j * B;
    double alive_sum[alive_sums] = {}, plain_sum[variables - vPz] = {};
    double* const radii2 = all_radii2 + moments.block_begin(b);
    std::size_t k = 0, id0 = N;
    for (std::size_t i = moments.block_begin(b), end = moments.block_end(b); i < end; ++i) {
      Particle const& p = records[i];
      ZLV::bunch_statistics::prefetch(records + std::min(i + ZLV::bunch_statistics::prefetch_distance, end - 1));
      if (p.get_id() == 0 && id0 == N) id0 = i;
      if (p.is_valid()) {
        const double a[alive_sums] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, 1};
        for (std::size_t j = 0; j < alive_sums; ++j) alive_sum[j] += a[j];
      }
      if (!sel(p)) continue;
      const double E = ZLV::plain_hypot(p.mass, p.Pc);
      const double P_over_d = p.Pc / ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
      const double v[variables] = {p.x,  p.xp, p.y,  p.yp, p.t,  E,    p.Pc,
                                   p.xp * P_over_d, p.yp * P_over_d, ZLV::mrad_per_rad * P_over_d,
                                   p.Sx, p.Sy, p.Sz, p.N};
      for (std::size_t j = 0; j < vPz; ++j) column[j][k] = v[j];
      for (std::size_t j = vPz; j < variables; ++j) plain_sum[j - vPz] += v[j];
      radii2[k] = p.x * p.x + p.y * p.y;
      ++k;
    }
    moments.finish_block(b, k, buffer, plain_sum);
    for (std::size_t j = 0; j < alive_sums; ++j) alive[b * alive_sums + j] = alive_sum[j];
    first_id0[b] = id0;
  });
  moments.compact(stat_radii2);
  const double count = moments.count();
  const std::size_t n = static_cast<std::size_t>(count);

  // The centroid of the alive records (all zero without one).
  double c[alive_sums];
  {
    KahanSum a[alive_sums];
    for (std::size_t b = 0; b < blocks; ++b)
      for (std::size_t j = 0; j < alive_sums; ++j) a[j] += alive[b * alive_sums + j];
    const double n_alive = a[acount].sum;
    for (std::size_t j = 0; j < alive_sums; ++j) c[j] = n_alive > 0 ? a[j].sum / n_alive : 0.0;
  }

  // Reference: the first record with id 0 when it is alive, else the centroid.
  std::size_t id0 = N;
  for (std::size_t b = 0; b < blocks && id0 == N; ++b) id0 = first_id0[b];
  double m0 = c[amass], P0 = c[aPc];  // MeV/c^2, MeV/c
  if (id0 < N && particles[id0].is_valid()) {
    m0 = particles[id0].mass;
    P0 = particles[id0].Pc;
  } else {
    ZLV::warning() << "as the beam's first particle was lost, Bunch6d::get_info() will use the beam centroid as "
                      "reference particle.\n";
  }
  const double betagamma = P0 / m0;

  info.mean_x = c[ax];
  info.mean_y = c[ay];
  info.mean_t = c[at];
  info.mean_xp = c[axp];
  info.mean_yp = c[ayp];
  info.mean_P = c[aPc];
  info.mean_E = moments.mean(vE);
  info.mean_K = info.mean_E - c[amass];
  info.mean_Px = moments.mean(vPx);
  info.mean_Py = moments.mean(vPy);
  info.mean_Pz = moments.mean(vPz);
  info.mean_Sx = moments.mean(vSx);
  info.mean_Sy = moments.mean(vSy);
  info.mean_Sz = moments.mean(vSz);
  const double transmission = moments.sum(vN);
  const ZLV::bunch_statistics::RadiusQuantiles radii = ZLV::bunch_statistics::radius_quantiles(stat_radii2);

  if (n >= 2) {
    // Sigma over q = (x, xp, y, yp, t, delta) with delta = 1000 E/P0 (per
    // mille of P0), about the centroid and about mean_E, with Bessel's
    // factor 1/(n - 1).
    const double mean_E = info.mean_E;
    const double centre[6] = {c[ax], c[axp], c[ay], c[ayp], c[at], mean_E};
    const double bessel = 1 / (count - 1);
    const double per_mille = ZLV::mrad_per_rad / P0;  // delta per MeV of E
    MatrixNd Sigma(6, 6);
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = j; k < 6; ++k) {
        double s = moments.comoment(j, k, centre[j], centre[k]) * bessel;
        if (k == 5) s *= per_mille;
        if (j == 5) s *= per_mille;
        Sigma(j, k) = s;
        Sigma(k, j) = s;
      }
    const double var_E = moments.comoment(vE, vE, mean_E, mean_E) * bessel;
    const double sd_P = std::sqrt(moments.comoment(vPc, vPc, c[aPc], c[aPc]) * bessel);
    const double sd_Px = std::sqrt(moments.comoment(vPx, vPx, info.mean_Px, info.mean_Px) * bessel);
    const double sd_Py = std::sqrt(moments.comoment(vPy, vPy, info.mean_Py, info.mean_Py) * bessel);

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
    info.sigma_E = std::sqrt(var_E);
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
    // alpha from the same dispersion-corrected covariance (the Schur
    // complement of delta) as beta and the corrected emittance, so that
    // beta gamma - alpha^2 = 1 holds for a dispersive bunch too.
    info.alpha_x = -(dispersive ? S01 - S05 * S15 / S55 : S01) / ex_corrected;
    info.alpha_y = -(dispersive ? S23 - S25 * S35 / S55 : S23) / ey_corrected;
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
