// Statistics of the s-based bunch: Bunch6d::get_info and the lookup of its
// record by format string.

#include "beam/bunch6d_info.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <immintrin.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch_info_steps.hpp"
#include "beam/centroid_reference.hpp"
#include "beam/bunch_statistics.hpp"
#include "beam/format_string.hpp"
#include "beam/get_token.hpp"
#include "beam/kahan_sum.hpp"
#include "beam/plain_norms.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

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
  ZLV::format_string::walk(
      format, [&](double v) { values.push_back(v); },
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

namespace {

using ZLV::bunch_statistics::BlockMoments;
using ZLV::bunch_statistics::RadiusQuantiles;

// The variables of the moments: q = (x, xp, y, yp, t, E) with all their
// co-moments, the spreads of Pc, Px and Py, the means of Pz and the spin,
// the sum of N (then, in a pass, the sum of the masses).
enum Variable { vx, vxp, vy, vyp, vt, vE, vPc, vPx, vPy, vPz, vSx, vSy, vSz, vN, vmass, variables };
constexpr std::size_t full_variables = 6, diagonal_variables = 3;
// The centroid: over the alive records, whatever the selector.
enum Alive { ax, axp, ay, ayp, at, aPc, amass, acount, alive_sums };

// What a record is made of, however it was gathered.
struct Gathered {
  BlockMoments const& moments;       // over the selection; variables vx ... vN at least
  double c[alive_sums];              // the centroid (all 0 without an alive record)
  bool reference;                    // the reference record is alive: m0, P0 are its own
  double m0, P0;                     // MeV/c^2, MeV/c
  RadiusQuantiles radii;
};

// The record from its moments (see Bunch6d_info for the definitions).
Bunch6d_info assemble(double S_m, Gathered const& g) {
  namespace stat = ZLV::bunch_statistics;
  Bunch6d_info info;
  info.S = S_m;
  BlockMoments const& moments = g.moments;
  double const* c = g.c;
  const double count = moments.count();
  const std::size_t n = static_cast<std::size_t>(count);
  const double m0 = g.reference ? g.m0 : c[amass], P0 = g.reference ? g.P0 : c[aPc];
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

  if (n >= 2) {
    // Sigma over q = (x, xp, y, yp, t, delta) with delta = 1000 E/P0 (per
    // mille of P0), about the centroid and about mean_E, with Bessel's
    // factor 1/(n - 1).
    const double mean_E = info.mean_E;
    const double centre[6] = {c[ax], c[axp], c[ay], c[ayp], c[at], mean_E};
    const double bessel = 1 / (count - 1);
    const double per_mille = ZLV::mrad_per_rad / P0;  // delta per MeV of E
    const MatrixNd Sigma = stat::covariance6(moments, centre, bessel, per_mille);
    const double var_E = moments.comoment(vE, vE, mean_E, mean_E) * bessel;
    const double sd_P = std::sqrt(moments.comoment(vPc, vPc, c[aPc], c[aPc]) * bessel);
    const double sd_Px = std::sqrt(moments.comoment(vPx, vPx, info.mean_Px, info.mean_Px) * bessel);
    const double sd_Py = std::sqrt(moments.comoment(vPy, vPy, info.mean_Py, info.mean_Py) * bessel);

    const stat::RootDeterminants roots = stat::root_determinants(Sigma);
    // A spread of exactly 0 is a row and column of zeros of Sigma (positive
    // semi-definite): its determinant is 0, whatever the eigenvalues of the
    // rest are left with by rounding (a bunch with t = 0 everywhere).
    bool zero_spread4 = false;
    for (std::size_t j = 0; j < 4; ++j) zero_spread4 = zero_spread4 || Sigma(j, j) == 0;
    const bool zero_spread6 = zero_spread4 || Sigma(4, 4) == 0 || Sigma(5, 5) == 0;
    info.emitt_6d = zero_spread6 ? 0.0 : betagamma * roots.of6;
    info.emitt_4d = zero_spread4 ? 0.0 : betagamma * roots.of4;

    const double S00 = Sigma(0, 0), S05 = Sigma(0, 5), S01 = Sigma(0, 1), S15 = Sigma(1, 5);
    const double S22 = Sigma(2, 2), S23 = Sigma(2, 3), S25 = Sigma(2, 5), S35 = Sigma(3, 5);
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
    const double ex = stat::projected_emittance(Sigma, 0, 1);
    const double ey = stat::projected_emittance(Sigma, 2, 3);
    const double ez = stat::projected_emittance(Sigma, 4, 5);
    info.emitt_x = betagamma * ex;
    info.emitt_y = betagamma * ey;
    info.emitt_z = betagamma * ez;

    // Without the part of the motion correlated with delta.
    double ex_corrected = ex, ey_corrected = ey;
    const bool dispersive = S55 != 0;  // NaN counts as dispersive
    if (dispersive) {
      info.disp_x = S05 / S55;
      info.disp_px = S15 / S55;
      info.disp_y = S25 / S55;
      info.disp_py = S35 / S55;
      info.disp_z = S45 / S55;
      ex_corrected = stat::uncorrelated_emittance(Sigma, 0, 1, 5);
      ey_corrected = stat::uncorrelated_emittance(Sigma, 2, 3, 5);
    }
    // alpha from the same dispersion-corrected covariance (the Schur
    // complement of delta) as beta and the corrected emittance, so that
    // beta gamma - alpha^2 = 1 holds for a dispersive bunch too.
    info.alpha_x = -(dispersive ? stat::uncorrelated_covariance(Sigma, 0, 1, 5) : S01) / ex_corrected;
    info.alpha_y = -(dispersive ? stat::uncorrelated_covariance(Sigma, 2, 3, 5) : S23) / ey_corrected;
    info.alpha_z = -S45 / ez;
    if (dispersive) {
      info.beta_x = stat::uncorrelated_covariance(Sigma, 0, 0, 5) / ex_corrected;
      info.beta_y = stat::uncorrelated_covariance(Sigma, 2, 2, 5) / ey_corrected;
      info.beta_z = stat::uncorrelated_covariance(Sigma, 4, 4, 5) / ez;
    } else {
      info.beta_x = S00 / ex_corrected;
      info.beta_y = S22 / ey_corrected;
      info.beta_z = S44 / ez;
    }
  }

  stat::set_radii(info, g.radii, transmission);
  return info;
}

// The record of a selection of one alive record p, as get_info computes it
// from its moments, into info: with one particle every deviation from the
// first value is a - a = +0 and every sum a single term added to +0, so each
// mean is the value itself plus +0 (a zero of either sign gives +0), the
// transmission N + 0, each radius quantile the one radius, and the spreads,
// emittances, Twiss and dispersion fields stay 0.  A value that is not a
// number (an infinity, NaN, or a squared radius beyond the doubles) spreads
// through those same operations differently: it takes get_info's own steps
// on the one record.  reference, m0 (MeV/c^2) and P0 (MeV/c): as Gathered
// (they enter only the spreads, so with one particle only that path).
// Every field is written (field by field: a row of a single particle costs
// its arithmetic, not a copy of the record).
void one_record_info(Bunch6d_info& info, double S_m, Particle const& p, bool reference, double m0, double P0) {
  static_assert(sizeof(Bunch6d_info) == 44 * sizeof(double), "every field of the record is written below");
  const double E = ZLV::plain_hypot(p.mass, p.Pc);
  const double P_over_d = p.Pc / ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
  const double values[vmass + 1] = {p.x,  p.xp, p.y,  p.yp, p.t,  E,    p.Pc, p.xp * P_over_d,
                                    p.yp * P_over_d, ZLV::mrad_per_rad * P_over_d, p.Sx, p.Sy, p.Sz, p.N, p.mass};
  const double r2 = p.x * p.x + p.y * p.y;
  bool finite = std::isfinite(r2);
  for (double v : values) finite = finite && std::isfinite(v);
  if (finite) {
    info.S = S_m;
    info.mean_x = p.x + 0.0;
    info.mean_y = p.y + 0.0;
    info.mean_t = p.t + 0.0;
    info.mean_xp = p.xp + 0.0;
    info.mean_yp = p.yp + 0.0;
    info.mean_Px = values[vPx] + 0.0;
    info.mean_Py = values[vPy] + 0.0;
    info.mean_Pz = values[vPz] + 0.0;
    info.mean_P = p.Pc + 0.0;
    info.mean_E = values[vE] + 0.0;
    info.mean_K = info.mean_E - (p.mass + 0.0);
    info.mean_Sx = p.Sx + 0.0;
    info.mean_Sy = p.Sy + 0.0;
    info.mean_Sz = p.Sz + 0.0;
    info.sigma_x = info.sigma_y = info.sigma_t = info.sigma_px = info.sigma_py = info.sigma_pt = 0;
    info.sigma_E = info.sigma_P = info.emitt_x = info.emitt_y = info.emitt_z = info.emitt_4d = info.emitt_6d = 0;
    info.alpha_x = info.alpha_y = info.alpha_z = info.beta_x = info.beta_y = info.beta_z = 0;
    info.disp_x = info.disp_y = info.disp_z = info.disp_px = info.disp_py = 0;
    const double r = std::sqrt(r2);
    ZLV::bunch_statistics::set_radii(info, RadiusQuantiles{r, r, r, r}, p.N + 0.0);
    return;
  }
  // get_info's pass over a bunch of this one record.
  BlockMoments moments(1, full_variables, diagonal_variables, vmass - vPz);
  std::vector<double> columns(moments.buffer_size());
  double plain[vmass - vPz];
  for (std::size_t j = 0; j < vPz; ++j) columns[j * BlockMoments::column_stride] = values[j];
  for (std::size_t j = vPz; j < vmass; ++j) plain[j - vPz] = 0.0 + values[j];
  moments.finish_block(0, 1, columns.data(), plain);
  moments.summarise();
  std::vector<double> radii2{r2};
  Gathered g{moments, {}, reference, m0, P0, ZLV::bunch_statistics::radius_quantiles(radii2, false)};
  const double alive[alive_sums] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, 1};
  for (std::size_t j = 0; j < alive_sums; ++j) {
    KahanSum sum;
    sum += 0.0 + alive[j];
    g.c[j] = sum.sum / 1.0;
  }
  info = assemble(S_m, g);
}

void warn_centroid_reference(ZLV::MissingReference why) {
  ZLV::note_centroid_reference(why, "Bunch6d::get_info()");
}

// The sums of the centroid over a block's alive records, into
// alive[b * alive_sums ...].
struct AliveSums {
  double* alive;
  double sum[alive_sums] = {};
  void add(Particle const& p) {
    if (p.is_valid()) {
      const double a[alive_sums] = {p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass, 1};
      for (std::size_t j = 0; j < alive_sums; ++j) sum[j] += a[j];
    }
  }
  void finish(std::size_t b) {
    for (std::size_t j = 0; j < alive_sums; ++j) alive[b * alive_sums + j] = sum[j];
  }
};

// The centroid c[alive_sums] of the alive records (all zero without one)
// from the AliveSums of `blocks` blocks, compensated over the blocks.
void alive_centroid(double const* alive, std::size_t blocks, double* c) {
  KahanSum a[alive_sums];
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t j = 0; j < alive_sums; ++j) a[j] += alive[b * alive_sums + j];
  const double n_alive = a[acount].sum;
  for (std::size_t j = 0; j < alive_sums; ++j) c[j] = n_alive > 0 ? a[j].sum / n_alive : 0.0;
}

}  // namespace

Bunch6d_info Bunch6d::get_info(ParticleSelector const& sel) const {
  const std::size_t N = particles.size();
  if (N == 0) {
    Bunch6d_info info;
    info.S = S;
    return info;
  }

  // One pass over the records.  Over the selection: the variables of the
  // moments.  Over the alive records (which centre positions, slopes, time
  // and Pc whatever the selector): the centroid sums.  Along the way the
  // first record with id 0 and the squared radii of the selection.
  BlockMoments moments(N, full_variables, diagonal_variables, vmass - vPz);
  const std::size_t blocks = moments.blocks();
  std::vector<double> alive(blocks * alive_sums);
  std::vector<std::size_t> first_id0;
  ZLV::bunch_statistics::gather<vPz, vmass, AliveSums>(
      moments, particles.data(), N, sel, stat_radii2, first_id0,
      [](Particle const& p, double* v) {
        const double E = ZLV::plain_hypot(p.mass, p.Pc);
        const double P_over_d = p.Pc / ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
        const double values[vmass] = {p.x,  p.xp, p.y,  p.yp, p.t,  E,    p.Pc,
                                          p.xp * P_over_d, p.yp * P_over_d, ZLV::mrad_per_rad * P_over_d,
                                          p.Sx, p.Sy, p.Sz, p.N};
        std::copy(values, values + vmass, v);
        return p.x * p.x + p.y * p.y;
      },
      [&] { return AliveSums{alive.data()}; });

  // The centroid of the alive records (all zero without one).
  Gathered g{moments, {}, false, 0, 0, ZLV::bunch_statistics::radius_quantiles(stat_radii2)};
  alive_centroid(alive.data(), blocks, g.c);

  // Reference: the first record with id 0 when it is alive, else the centroid.
  const std::size_t id0 = ZLV::bunch_statistics::first_of_blocks(first_id0, N);
  if (id0 < N && particles[id0].is_valid()) {
    g.reference = true;
    g.m0 = particles[id0].mass;
    g.P0 = particles[id0].Pc;
  } else {
    warn_centroid_reference(ZLV::first_id0_state(particles, lost_particles));
  }
  return assemble(S, g);
}

void Bunch6d::get_info_centroid_xyt(double& x_mm, double& y_mm, double& t_mm) const {
  x_mm = y_mm = t_mm = 0;
  const std::size_t N = particles.size();
  if (N == 0) return;
  // get_info's centroid: AliveSums over its blocks (BlockMoments::block_size
  // records, in record order from the first; in parallel over the blocks, as
  // get_info's pass), then over the blocks; its first record with id 0.
  constexpr std::size_t block = BlockMoments::block_size;
  const std::size_t blocks = (N + block - 1) / block;
  std::vector<double> alive(blocks * alive_sums);
  std::vector<std::size_t> first_id0(blocks, N);
  ZLV::parallel_for(blocks, [&](std::size_t, std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      AliveSums sums{alive.data()};
      for (std::size_t i = b * block, end = std::min(N, (b + 1) * block); i < end; ++i) {
        if (first_id0[b] == N && particles[i].get_id() == 0) first_id0[b] = i;
        sums.add(particles[i]);
      }
      sums.finish(b);
    }
  });
  const std::size_t id0 = ZLV::bunch_statistics::first_of_blocks(first_id0, N);
  double c[alive_sums];
  alive_centroid(alive.data(), blocks, c);
  x_mm = c[ax];
  y_mm = c[ay];
  t_mm = c[at];
  if (!(id0 < N && particles[id0].is_valid())) warn_centroid_reference(ZLV::first_id0_state(particles, lost_particles));
}

// ------------------------------------------------------------ PassStatistics

namespace ZLV {
namespace bunch_statistics {

namespace {

bool has_fast_kernel();  // AVX2 with fused multiply-adds: the chunk kernel below

constexpr double z_band = 10;                  // half width of a band, standard deviations of a sample quantile
constexpr double quantiles[3] = {0.9, 0.99, 0.999};
constexpr std::size_t prefix_limit = 1024;     // records searched from the front for the reference
constexpr std::size_t smallest_sample = 256;   // fewer alive sample records: every value is kept

// The ones of (x, xp, y, yp, t, E, Pc, Px, Py) that have second moments,
// in the columns of a chunk.
constexpr std::size_t columns = vPz;
constexpr std::size_t column_stride = PassStatistics::chunk_size + 8;

// body(part, m0, m1) over blocks of consecutive moments of [0, n), about
// four blocks per part and at least `fewest` moments each, the blocks taken
// by the parts as they ask for them.  The moments of a stretch cost very
// differently (a repeat nothing, a row after a drift a summary, one whose
// quantiles leave their bands a selection), so that fixed ranges of a few
// dozen moments per part leave most parts waiting for the slowest.  What a
// moment gives depends on that moment alone, never on the part.  threads:
// the parts' count, as ZLV::parallel_for takes it (part < threads).
template <class Body>
void for_moment_blocks(std::size_t n, std::size_t fewest, std::size_t threads, Body&& body) {
  if (n == 0) return;
  const std::size_t block = std::max<std::size_t>({1, fewest, n / (4 * threads)});
  const std::size_t blocks = (n + block - 1) / block;
  ZLV::parallel_for_as_asked(blocks, threads, [&](std::size_t part, std::size_t k) {
    body(part, k * block, std::min(n, (k + 1) * block));
  });
}

}  // namespace

PassStatistics::GroupLayout PassStatistics::group_layout(std::size_t n) {
  const std::size_t chunks = (n + chunk_size - 1) / chunk_size;
  if (chunks <= max_groups) return GroupLayout::uniform(n, 1);
  // The head in groups of `each`, at most max_groups - tail_groups of them.
  const std::size_t head = chunks - tail_groups, head_max = max_groups - tail_groups;
  const std::size_t each = (head + head_max - 1) / head_max, head_groups = (head + each - 1) / each;
  return GroupLayout{n, each, head_groups, head, head_groups + tail_groups};
}

std::size_t PassStatistics::sample_size(std::size_t n) {
  if (n <= full_list_records) return 0;
  return std::min<std::size_t>(16384, std::max<std::size_t>(2048, n / 64));
}

double PassStatistics::bytes_per_moment(std::size_t n) {
  const std::size_t groups = group_layout(n).count;
  BlockMoments layout(BlockMoments::Given{}, 1, full_variables, diagonal_variables, variables - vPz);
  double kept = static_cast<double>(n);  // the full list
  if (n > full_list_records) {
    // The bands: twice z sample standard deviations per quantile, with room.
    const double m = static_cast<double>(sample_size(n));
    double width = 0;
    for (double P : quantiles) width += 2 * z_band * std::sqrt(P * (1 - P) / m);
    kept = 1.5 * width * static_cast<double>(n);
  }
  return 8.0 * (static_cast<double>(groups * record_stride(layout.record_size())) + kept) +
         (n > full_list_records ? 9.0 * static_cast<double>(sample_size(n)) : 0.0);
}

double PassStatistics::budget(std::size_t n) {
  constexpr double MB = 1 << 20;
  if (n <= full_list_records) return 32 * MB;
  return std::max(64 * MB, 0.25 * static_cast<double>(n * sizeof(Particle)));
}

PassStatistics::PassStatistics(std::size_t n, std::size_t moments, std::size_t threads)
    : n_(n),
      moments_(moments),
      threads_(std::max<std::size_t>(1, threads)),
      layout_(group_layout(n)),
      record_size_(BlockMoments(BlockMoments::Given{}, 1, full_variables, diagonal_variables, variables - vPz)
                       .record_size()),
      full_list_(n <= full_list_records),
      bands_(full_list_ ? 0 : moments) {}

void PassStatistics::repeat_moments(std::vector<char> repeats) {
  repeats.resize(moments_, 0);
  if (!repeats.empty()) repeats[0] = 0;
  repeats_ = std::move(repeats);
}

void PassStatistics::keep_momenta(std::vector<char> const& kept) {
  last_change_.assign(moments_, 0);
  bool any = false;
  for (std::size_t m = 1; m < moments_; ++m) {
    const bool k = m < kept.size() && kept[m];
    last_change_[m] = k ? last_change_[m - 1] : m;
    any = any || k;
  }
  if (!any || !has_fast_kernel() || single_infos_ != nullptr) return;
  const std::size_t chunks = (n_ + chunk_size - 1) / chunk_size;
  momenta_.assign(chunks, ChunkMomenta());
  momenta_dev_.reset(new double[3 * chunks * chunk_size + 4]);
  momenta_dev_base_ =
      momenta_dev_.get() + (4 - (reinterpret_cast<std::uintptr_t>(momenta_dev_.get()) / sizeof(double)) % 4) % 4;
}

void PassStatistics::keep_radii(std::vector<char> const& kept) {
  last_move_.assign(moments_, 0);
  radii_kept_.assign(moments_, 0);
  bool any = false;
  for (std::size_t m = 1; m < moments_; ++m) {
    radii_kept_[m] = m < kept.size() && (kept[m] == 1 || kept[m] == 2) ? kept[m] : 0;
    last_move_[m] = radii_kept_[m] == 1 ? last_move_[m - 1] : m;
    any = any || radii_kept_[m] != 0;
  }
  std::vector<ChunkRadii>().swap(radii_from_);
  // The group records hold the moment of each group's list: a group is one
  // chunk wherever every squared radius is kept.
  static_assert(full_list_records <= max_groups * chunk_size, "a full list's groups are single chunks");
  if (!any || !full_list_ || layout_.each != 1 || !has_fast_kernel() || single_infos_ != nullptr) return;
  radii_from_.assign((n_ + chunk_size - 1) / chunk_size, ChunkRadii());
}

void PassStatistics::start(std::size_t moments) {
  moments_ = std::min(moments, moments_);
  repeats_.assign(moments_, 0);
  if (!full_list_) bands_.resize(moments_);
  release_probe();
  // Left as they come: the parts write every entry of them in the pass.
  records_.take(moments_ * layout_.count * record_stride() + 8);
  record_base_ = records_.get() + (8 - (reinterpret_cast<std::uintptr_t>(records_.get()) / sizeof(double)) % 8) % 8;
  reference_state_.assign(3 * moments_, 0.0);
  if (full_list_) {
    // Each moment's list on 32-byte boundaries; a pass whose lists are far
    // larger than the caches writes them past the caches (each is read once,
    // when every chunk has passed its moment).
    full_stride_ = (n_ + 3) / 4 * 4;
    full_r2_.take(moments_ * full_stride_ + 4);
    full_base_ = full_r2_.get() + (4 - (reinterpret_cast<std::uintptr_t>(full_r2_.get()) / sizeof(double)) % 4) % 4;
    stream_r2_ = static_cast<double>(moments_ * full_stride_) * sizeof(double) > 32.0 * (1 << 20);
  } else {
    take_radii(moments_ * threads_);
  }
  columns_.assign(threads_, std::vector<double>());
  kept_.assign(threads_, std::vector<unsigned short>());
  lossy_.assign((n_ + chunk_size - 1) / chunk_size, 0);
}

void PassStatistics::start(std::size_t moments, Bunch6d_info* infos, std::size_t stride) {
  if (n_ != 1 || infos == nullptr) {
    start(moments);
    return;
  }
  // One record: its records come from take(), with nothing to gather.
  moments_ = std::min(moments, moments_);
  repeats_.assign(moments_, 0);
  single_infos_ = infos;
  single_stride_ = stride;
  single_lost_.assign(moments_, 0);
  release_probe();
}

void PassStatistics::take(std::size_t m, Particle const& p, double S_m) {
  if (single_infos_ == nullptr || m >= moments_)
    ZLV::fail("PassStatistics::take() takes the record of a pass over one record at one of its moments");
  if (repeats_[m]) return;  // the record of the moment before
  Bunch6d_info& info = single_infos_[m * single_stride_];
  const bool given = as_given_ && m == 0;
  if (!p.is_valid()) {
    // As record() with no alive record.
    single_lost_[m] = given && given_has_id0_ ? 1 : 0;
    info = Bunch6d_info();
    info.S = S_m;
    return;
  }
  // The reference, as record() finds it: the record itself when it is the
  // reference (id 0, alive at the start), else the centroid, which is the
  // record too.
  bool reference = false;
  if (given) {
    reference = given_reference_[0] != 0;
    single_lost_[m] = !reference && given_has_id0_ ? 1 : 0;
  } else if (reference_ == Reference::prefix || reference_ == Reference::single) {
    reference = true;
  } else {
    single_lost_[m] = has_id0_ ? 1 : 0;
  }
  one_record_info(info, S_m, p, reference, reference ? p.mass : 0.0, reference ? p.Pc : 0.0);
}

std::vector<std::size_t> PassStatistics::plan(Particle const* records, bool as_given) {
  // The bunch as given: its first record with id 0, taken when alive.
  as_given_ = as_given && moments_ > 0;
  given_has_id0_ = false;
  if (as_given_) {
    std::size_t i = 0;
    while (i < n_ && records[i].get_id() != 0) ++i;
    given_has_id0_ = i < n_;
    if (i < n_ && records[i].is_valid()) {
      given_reference_[0] = 1;
      given_reference_[1] = records[i].mass;
      given_reference_[2] = records[i].Pc;
    }
  }
  // The reference of the later moments: the first alive record with id 0
  // near the front, else a count of the alive records with id 0 over the
  // whole bunch.
  std::size_t first = n_;
  for (std::size_t i = 0; i < std::min(n_, prefix_limit) && first == n_; ++i)
    if (records[i].get_id() == 0 && records[i].is_valid()) first = i;
  probe_.clear();
  // A small bunch whose reference is its only alive record with id 0 needs
  // no probe: whatever order the losses are taken out in, the reference is
  // that record while it is alive (a single particle is not tracked twice).
  bool lone = false;
  if (first < n_ && n_ <= prefix_limit) {
    lone = true;
    for (std::size_t i = first + 1; i < n_ && lone; ++i)
      if (records[i].get_id() == 0 && records[i].is_valid()) lone = false;
  }
  if (lone) {
    has_id0_ = true;
    reference_ = Reference::single;
    reference_index_ = first;
  } else if (first < n_) {
    has_id0_ = true;
    reference_ = Reference::prefix;
    reference_index_ = first;
    for (std::size_t i = 0; i <= first; ++i) probe_.push_back(i);
  } else {
    const std::size_t parts = std::max<std::size_t>(1, ZLV::threads_for_call());
    std::vector<std::size_t> count(parts, 0), at(parts, n_);
    std::vector<char> seen(parts, 0);  // a record with id 0, alive or not
    ZLV::parallel_for(n_, parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end && count[part] < 2; ++i)
        if (records[i].get_id() == 0) {
          seen[part] = 1;
          if (records[i].is_valid() && count[part]++ == 0) at[part] = i;
        }
    });
    std::size_t K = 0, index = n_;
    has_id0_ = false;
    for (std::size_t p = 0; p < parts; ++p) {
      if (count[p] > 0 && index == n_) index = at[p];
      K += count[p];
      has_id0_ = has_id0_ || seen[p] != 0;
    }
    reference_ = K == 0 ? Reference::none : K == 1 ? Reference::single : Reference::unknown;
    reference_index_ = index;
  }
  prefix_ = probe_.size();

  // The sample for the radius bands: one record per stratum, at an offset
  // from a fixed multiplicative hash of the stratum's number.
  const std::size_t m = sample_size(n_);
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t begin = j * n_ / m, end = (j + 1) * n_ / m;
    const std::uint64_t h = (static_cast<std::uint64_t>(j) + 1) * 0x9E3779B97F4A7C15ull;
    probe_.push_back(begin + static_cast<std::size_t>((h >> 17) % (end - begin)));
  }
  // The thread's kept storage (fresh pages in every stretch would be
  // faulted in and zeroed by the kernel): the radii as they come, the marks
  // not alive until probe() writes them.
  const std::size_t entries = moments_ * probe_.size();
  probe_r2_ = probe_values_.take(entries + entries / sizeof(double) + 1);
  probe_alive_ = reinterpret_cast<char*>(probe_r2_ + entries);
  std::fill(probe_alive_, probe_alive_ + entries, char(0));
  return probe_;
}

void PassStatistics::release_probe() {
  probe_values_.reset();
  probe_r2_ = nullptr;
  probe_alive_ = nullptr;
}

void PassStatistics::probe(std::size_t m, std::size_t j, Particle const& p) {
  const std::size_t at = m * probe_.size() + j;
  probe_alive_[at] = p.is_valid() ? 1 : 0;
  probe_r2_[at] = p.x * p.x + p.y * p.y;
}

void PassStatistics::probe(std::size_t m, std::size_t j, RecordColumns const& c, std::size_t i, std::size_t count) {
  // One call per chunk and row rather than per record: the probe's records
  // cross every row of a stretch.
  const std::size_t at = m * probe_.size() + j;
  char* const alive = probe_alive_ + at;
  double* const r2 = probe_r2_ + at;
  for (std::size_t k = 0; k < count; ++k) {
    alive[k] = c.alive(i + k) ? 1 : 0;
    r2[k] = c.x[i + k] * c.x[i + k] + c.y[i + k] * c.y[i + k];
  }
}

bool PassStatistics::can_take(std::size_t m) const {
  const std::size_t P = probe_.size();
  char const* alive = probe_alive_ + m * P;
  // The reference of this moment: known inside the pass unless it depends on
  // the order remove_lost_particles leaves (never for the bunch as given).
  const bool given = as_given_ && m == 0;
  if (!given && reference_ == Reference::unknown) return false;
  if (!given && reference_ == Reference::prefix)
    for (std::size_t j = 0; j < prefix_; ++j)
      if (!alive[j]) return false;
  return true;
}

std::size_t PassStatistics::take_probe(std::size_t moments) {
  moments = std::min(moments, moments_);
  std::size_t taken = 0;
  while (taken < moments && can_take(taken)) ++taken;
  // A pass that keeps every squared radius (the full list) takes its
  // quantiles from the list itself: it has no bands to find.
  if (full_list_) return taken;
  for_moment_blocks(taken, 1, ZLV::threads_for_call(), [&](std::size_t, std::size_t m0, std::size_t m1) {
    for (std::size_t m = m0; m < m1; ++m) find_bands(m);
  });
  return taken;
}

namespace {

// The numbers among v[0, n) copied in order to out (room for n), with the
// smallest and the largest of them (+inf and -inf without one); returns how
// many.  A NaN fails every comparison, so it moves neither the count nor the
// bounds; the bounds are kept in four lanes of their own (in registers, each
// lane's chain a quarter as long) and joined at the end: the smallest and
// the largest do not depend on the order of the comparisons.
std::size_t numbers_of(double const* v, std::size_t n, double* out, double& lowest, double& highest) {
  const double inf = std::numeric_limits<double>::infinity();
  double lo[4] = {inf, inf, inf, inf}, hi[4] = {-inf, -inf, -inf, -inf};
  std::size_t count = 0, i = 0;
  for (; i + 4 <= n; i += 4)
    for (std::size_t l = 0; l < 4; ++l) {
      const double x = v[i + l];
      out[count] = x;
      count += x == x ? 1 : 0;
      lo[l] = x < lo[l] ? x : lo[l];
      hi[l] = hi[l] < x ? x : hi[l];
    }
  for (; i < n; ++i) {
    const double x = v[i];
    out[count] = x;
    count += x == x ? 1 : 0;
    lo[0] = x < lo[0] ? x : lo[0];
    hi[0] = hi[0] < x ? x : hi[0];
  }
  lowest = std::min({lo[0], lo[1], lo[2], lo[3]});
  highest = std::max({hi[0], hi[1], hi[2], hi[3]});
  return count;
}

}  // namespace

void PassStatistics::find_bands(std::size_t m) {
  const std::size_t P = probe_.size();
  char const* alive = probe_alive_ + m * P;
  // The bands, from the alive sample records (kept in order without a
  // branch on the marks: every value written, the count moved on by the
  // alive ones).
  double const* const values = probe_r2_ + m * P;
  std::vector<double> sample(P - prefix_);
  std::size_t alive_count = 0;
  for (std::size_t j = prefix_; j < P; ++j) {
    sample[alive_count] = values[j];
    alive_count += alive[j] ? 1 : 0;
  }
  sample.resize(alive_count);
  std::vector<double>& edges = bands_[m].edges;
  edges.clear();
  const double inf = std::numeric_limits<double>::infinity();
  if (n_ <= full_list_records || sample.size() < smallest_sample) {
    edges = {-inf, inf};  // every value kept
    return;
  }
  const double s = static_cast<double>(sample.size());
  // The ranks of the bounds.
  std::vector<std::size_t> ranks;
  for (double P : quantiles) {
    const double at = P * (s - 1), half = z_band * std::sqrt(P * (1 - P) * s) + 2;
    for (double rank : {std::floor(at - half), std::ceil(at + half)})
      if (rank >= 0 && rank < s) ranks.push_back(static_cast<std::size_t>(rank));
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  // Their values: NaN ranks after every number (and stands for +inf as a
  // bound: the values above a band's upper bound are counted, NaN among
  // them in a run of its own); the numbers' order statistics all selected
  // at once among them.
  std::vector<double> numbers(sample.size());
  double lowest, highest;
  numbers.resize(numbers_of(sample.data(), sample.size(), numbers.data(), lowest, highest));
  std::vector<double> at_rank(ranks.size(), inf);
  std::size_t among_numbers = 0;
  while (among_numbers < ranks.size() && ranks[among_numbers] < numbers.size()) ++among_numbers;
  if (among_numbers > 0) {
    double const* list = numbers.data();
    const std::size_t size = numbers.size();
    select_in_union(&list, &size, 1, lowest, highest, ranks.data(), among_numbers, at_rank.data());
  }
  auto value = [&](double rank) {
    if (rank < 0) return -inf;
    if (rank >= s) return inf;
    const auto at = std::lower_bound(ranks.begin(), ranks.end(), static_cast<std::size_t>(rank));
    return at_rank[static_cast<std::size_t>(at - ranks.begin())];
  };
  std::vector<std::pair<double, double>> bands;
  for (double P : quantiles) {
    const double at = P * (s - 1), half = z_band * std::sqrt(P * (1 - P) * s) + 2;
    bands.emplace_back(value(std::floor(at - half)), value(std::ceil(at + half)));
  }
  std::sort(bands.begin(), bands.end());
  for (auto const& b : bands) {
    if (!edges.empty() && b.first <= edges.back()) {
      edges.back() = std::max(edges.back(), b.second);
    } else {
      edges.push_back(b.first);
      edges.push_back(b.second);
    }
  }
  // The share of the sample inside each band: what the parts set room aside
  // for, so that their lists of kept values are not moved as they grow.
  const std::size_t nb = edges.size() / 2;
  std::vector<double>& share = bands_[m].share;
  share.assign(nb, 0.0);
  // (Counted without a branch on the values, then 1/s added as many times:
  // the sums the values in order would give.)
  std::vector<std::size_t> inside(nb, 0);
  for (std::size_t b = 0; b < nb; ++b) {
    const double lo = edges[2 * b], hi = edges[2 * b + 1];
    std::size_t k = 0;
    for (double v : sample) k += v > lo && v < hi ? 1 : 0;
    inside[b] = k;
  }
  for (std::size_t b = 0; b < nb; ++b)
    for (std::size_t k = 0; k < inside[b]; ++k) share[b] += 1 / s;
}

namespace {

// The chunk kernel.  One pass over the chunk's records, L at a time,
// writes the columns x, xp, y, yp, t, E, Pc, Px, Py (entry i of every
// column is record i of the chunk; a record that is not alive holds the
// shift c), the derived values E = hypot(m, Pc) and P (xp, yp, 1000)/|(xp,
// yp, 1000)|, the plain sums and the squared radii; a second one, in L lanes
// (lane l takes the entries l, l + L, ..., the lanes added in order at the
// end), the sums of the deviations from c and of their products.  L = 2 is
// the SSE2 form of every x86-64 machine, L = 4 the AVX2 form; a machine
// always takes the same one.
enum Column { cx, cxp, cy, cyp, ct, cE, cPc, cPx, cPy, column_count };
static_assert(int(cx) == vx && int(cPy) == vPy && int(column_count) == vPz, "the columns are the variables");

struct ChunkSums {
  double D[columns];                // sums of (v - c_v)
  double M[21 + 3];                 // products: the triangle of the full variables row by row, then the diagonal ones
};

template <int L>
struct Lanes {
  typedef double V __attribute__((vector_size(8 * L)));
};

// Vectors are moved through references and copied from and to the columns,
// so that no function passes one by value.
template <class V>
inline __attribute__((always_inline)) void load(V& v, double const* p) {
  __builtin_memcpy(&v, p, sizeof v);
}
template <class V>
inline __attribute__((always_inline)) void store(double* p, V const& v) {
  __builtin_memcpy(p, &v, sizeof v);
}
template <int L, class V>
inline __attribute__((always_inline)) double lane_sum(V const& v) {
  double s = v[0];
  for (int l = 1; l < L; ++l) s += v[l];
  return s;
}
template <int L, class V>
inline __attribute__((always_inline)) void broadcast(V& v, double x) {
  for (int l = 0; l < L; ++l) v[l] = x;
}

// kp (a multiple of L) entries per column, those beyond the alive ones equal
// to the shift (so that they add nothing).
template <int L>
inline __attribute__((always_inline)) void chunk_sums(double* const* col, std::size_t kp, double const* c,
                                                      ChunkSums& out) {
  typedef typename Lanes<L>::V V;
  V shift[columns];
  for (std::size_t v = 0; v < columns; ++v) broadcast<L>(shift[v], c[v]);
  const V zero = {};
  auto centred = [&](V& a, std::size_t v, std::size_t i) {
    load(a, col[v] + i);
    a -= shift[v];
  };
  // (x, xp, y, yp) among themselves.  The triangle of six, row by row:
  // (0, 0..5) at 0-5, (1, 1..5) at 6-10, (2, 2..5) at 11-14, (3, 3..5) at
  // 15-17, (4, 4..5) at 18-19, (5, 5) at 20.
  {
    V m00 = zero, m01 = zero, m02 = zero, m03 = zero, m11 = zero, m12 = zero, m13 = zero, m22 = zero, m23 = zero,
      m33 = zero;
    for (std::size_t i = 0; i < kp; i += L) {
      V a, b, d, e;
      centred(a, cx, i);
      centred(b, cxp, i);
      centred(d, cy, i);
      centred(e, cyp, i);
      m00 += a * a;
      m01 += a * b;
      m02 += a * d;
      m03 += a * e;
      m11 += b * b;
      m12 += b * d;
      m13 += b * e;
      m22 += d * d;
      m23 += d * e;
      m33 += e * e;
    }
    out.M[0] = lane_sum<L>(m00);
    out.M[1] = lane_sum<L>(m01);
    out.M[2] = lane_sum<L>(m02);
    out.M[3] = lane_sum<L>(m03);
    out.M[6] = lane_sum<L>(m11);
    out.M[7] = lane_sum<L>(m12);
    out.M[8] = lane_sum<L>(m13);
    out.M[11] = lane_sum<L>(m22);
    out.M[12] = lane_sum<L>(m23);
    out.M[15] = lane_sum<L>(m33);
  }
  // t and E against (x, xp, y, yp, t, E).
  {
    V tx = zero, txp = zero, ty = zero, typ = zero, Ex = zero, Exp = zero, Ey = zero, Eyp = zero, tt = zero,
      tE = zero, EE = zero;
    for (std::size_t i = 0; i < kp; i += L) {
      V t, E, a;
      centred(t, ct, i);
      centred(E, cE, i);
      centred(a, cx, i);
      tx += t * a;
      Ex += E * a;
      centred(a, cxp, i);
      txp += t * a;
      Exp += E * a;
      centred(a, cy, i);
      ty += t * a;
      Ey += E * a;
      centred(a, cyp, i);
      typ += t * a;
      Eyp += E * a;
      tt += t * t;
      tE += t * E;
      EE += E * E;
    }
    out.M[4] = lane_sum<L>(tx);
    out.M[5] = lane_sum<L>(Ex);
    out.M[9] = lane_sum<L>(txp);
    out.M[10] = lane_sum<L>(Exp);
    out.M[13] = lane_sum<L>(ty);
    out.M[14] = lane_sum<L>(Ey);
    out.M[16] = lane_sum<L>(typ);
    out.M[17] = lane_sum<L>(Eyp);
    out.M[18] = lane_sum<L>(tt);
    out.M[19] = lane_sum<L>(tE);
    out.M[20] = lane_sum<L>(EE);
  }
  // The deviation sums and the spreads of Pc, Px, Py.
  {
    V D[columns], PcPc = zero, PxPx = zero, PyPy = zero;
    for (std::size_t v = 0; v < columns; ++v) D[v] = zero;
    for (std::size_t i = 0; i < kp; i += L) {
      V a;
      for (std::size_t v = 0; v < cPc; ++v) {
        centred(a, v, i);
        D[v] += a;
      }
      V P, X, Y;
      centred(P, cPc, i);
      centred(X, cPx, i);
      centred(Y, cPy, i);
      D[cPc] += P;
      D[cPx] += X;
      D[cPy] += Y;
      PcPc += P * P;
      PxPx += X * X;
      PyPy += Y * Y;
    }
    for (std::size_t v = 0; v < columns; ++v) out.D[v] = lane_sum<L>(D[v]);
    out.M[21] = lane_sum<L>(PcPc);
    out.M[22] = lane_sum<L>(PxPx);
    out.M[23] = lane_sum<L>(PyPy);
  }
}

// Byte offsets of the record's fields that the gathering pass reads two at a
// time (a field and the one after it): mass, N (and x), xp (and y), yp (and
// t), Pc (and S_lost), lifetime, Sx (and Sy), Sz.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr std::size_t at_mass = offsetof(Particle, mass), at_N = offsetof(Particle, N), at_xp = offsetof(Particle, xp),
                      at_yp = offsetof(Particle, yp), at_Pc = offsetof(Particle, Pc),
                      at_lifetime = offsetof(Particle, lifetime), at_Sx = offsetof(Particle, Sx),
                      at_Sz = offsetof(Particle, Sz), at_x = offsetof(Particle, x), at_y = offsetof(Particle, y),
                      at_t = offsetof(Particle, t), at_S_lost = offsetof(Particle, S_lost);
static_assert(offsetof(Particle, x) == at_N + 8 && offsetof(Particle, y) == at_xp + 8 &&
                  offsetof(Particle, t) == at_yp + 8 && offsetof(Particle, S_lost) == at_Pc + 8 &&
                  offsetof(Particle, Sy) == at_Sx + 8 && offsetof(Particle, xp) == at_x + 8 &&
                  offsetof(Particle, yp) == at_y + 8 && offsetof(Particle, Pc) == at_t + 8 &&
                  offsetof(Particle, lifetime) == at_S_lost + 8 && at_mass + 16 <= sizeof(Particle) &&
                  at_lifetime + 16 <= sizeof(Particle) && at_Sz + 16 <= sizeof(Particle),
              "the pairs of fields the statistics read together");
#pragma GCC diagnostic pop

// The two fields at `offset` of records rec[0 ... L-1], as lanes: f[l] the
// first of record l, g[l] the second (16-byte loads, then two shuffles).
typedef double Pair2 __attribute__((vector_size(16)));
template <int L, class V>
inline __attribute__((always_inline)) void load_pairs(Particle const* rec, std::size_t offset, V& f, V& g) {
  auto pair = [&](int l, Pair2& v) { __builtin_memcpy(&v, reinterpret_cast<char const*>(rec + l) + offset, sizeof v); };
  if constexpr (L == 2) {
    Pair2 a0, a1;
    pair(0, a0);
    pair(1, a1);
    f = __builtin_shufflevector(a0, a1, 0, 2);
    g = __builtin_shufflevector(a0, a1, 1, 3);
  } else {
    static_assert(L == 4, "two or four lanes");
    Pair2 a0, a1, a2, a3;
    pair(0, a0);
    pair(1, a1);
    pair(2, a2);
    pair(3, a3);
    const V lo = __builtin_shufflevector(a0, a2, 0, 1, 2, 3), hi = __builtin_shufflevector(a1, a3, 0, 1, 2, 3);
    f = __builtin_shufflevector(lo, hi, 0, 4, 2, 6);
    g = __builtin_shufflevector(lo, hi, 1, 5, 3, 7);
  }
}

// What the gathering pass gives besides the columns.
struct ChunkGather {
  double count;                    // alive records
  bool in_range;                   // every sum of squares of an alive record inside the range of the plain norms
  double plain[variables - vPz];   // sums over the alive records of Pz, Sx, Sy, Sz, N, mass
  double largest;                  // the largest squared radius that is a number, -1 for none
  std::size_t below;               // squared radii below `lowest`
  std::size_t kept;                // alive records whose squared radius is not below `lowest`: their entries in `rest`
  bool r2_written = true;          // the squared radii went to their list (fast kernel: see gather_fast)
  std::uint64_t alive[4] = {0, 0, 0, 0};  // fast kernel: bit i set for an alive record i
};

// The records [0, n) of a chunk, L at a time, straight from the records into
// the columns: entry i of every column is record i, its values when it is
// alive, the shift c when it is not (and in the lanes up to a whole number
// of L), so that a record that is not alive adds exactly nothing to the
// sums of deviations from c and their products.  The derived values E =
// sqrt(m^2 + Pc^2) and P (xp, yp, 1000)/|(xp, yp, 1000)| are taken on the
// way (the caller redoes them with the plain norms when in_range is false),
// the plain sums in lanes, each squared radius into `full` (-1 when not
// alive) or, with bands, those below `lowest` counted and the other alive
// entries' indices written to rest.  root(v) takes the square roots of v in
// place.
template <int L>
struct Gathering {
  typedef typename Lanes<L>::V V;
  V shift[columns], lowest, highest, thousand, million, low_r2, minus_one, zero, one, lane;
  V Pz, Sx, Sy, Sz, N, mass, count, largest, outside;
  std::size_t below = 0, kept = 0;

  inline __attribute__((always_inline)) Gathering(double const* c, double lowest_r2) {
    for (std::size_t v = 0; v < columns; ++v) broadcast<L>(shift[v], c[v]);
    broadcast<L>(lowest, 0x1p-1000);
    broadcast<L>(highest, 0x1p1000);
    broadcast<L>(thousand, ZLV::mrad_per_rad);
    broadcast<L>(million, ZLV::mrad_per_rad * ZLV::mrad_per_rad);
    broadcast<L>(low_r2, lowest_r2);
    broadcast<L>(minus_one, -1.0);
    broadcast<L>(zero, 0.0);
    broadcast<L>(one, 1.0);
    for (int l = 0; l < L; ++l) lane[l] = l;
    Pz = Sx = Sy = Sz = N = mass = count = outside = zero;
    largest = minus_one;
  }

  // Records i ... i + L - 1 (Tail: only the first `lanes` of them exist).
  template <bool Tail, class Root>
  inline __attribute__((always_inline)) void block(Particle const* rec, std::size_t i, std::size_t lanes,
                                                   double* const* col, double* full, bool bands,
                                                   unsigned short* rest, Root root) {
    V m, P, x, xp, y, yp, t, lost, life, sx, sy, sz, w;
    if (!Tail) {
      V unused;
      Particle const* const r = rec + i;
      load_pairs<L>(r, at_mass, m, unused);
      load_pairs<L>(r, at_N, w, x);
      load_pairs<L>(r, at_xp, xp, y);
      load_pairs<L>(r, at_yp, yp, t);
      load_pairs<L>(r, at_Pc, P, lost);
      load_pairs<L>(r, at_lifetime, life, unused);
      load_pairs<L>(r, at_Sx, sx, sy);
      load_pairs<L>(r, at_Sz, sz, unused);
    } else {
      for (int l = 0; l < L; ++l) {
        Particle const& p = rec[i + (static_cast<std::size_t>(l) < lanes ? static_cast<std::size_t>(l) : lanes - 1)];
        m[l] = p.mass;
        P[l] = p.Pc;
        x[l] = p.x;
        xp[l] = p.xp;
        y[l] = p.y;
        yp[l] = p.yp;
        t[l] = p.t;
        lost[l] = p.S_lost;
        life[l] = p.lifetime;
        sx[l] = p.Sx;
        sy[l] = p.Sy;
        sz[l] = p.Sz;
        w[l] = p.N;
      }
    }
    // Particle::is_valid: S_lost NaN and a lifetime left.
    auto alive = (lost != lost) & (life > zero);
    if (Tail) {
      V present;
      broadcast<L>(present, static_cast<double>(lanes));
      alive = alive & (lane < present);
    }
    V E = m * m + P * P, d = xp * xp + yp * yp + million;
    outside = ((E < lowest) | (E > highest) | (E != E) | (d < lowest) | (d > highest) | (d != d)) & alive
                  ? one
                  : outside;
    root(E);
    root(d);
    const V P_over_d = P / d, Px = xp * P_over_d, Py = yp * P_over_d;
    store(col[cx] + i, alive ? x : shift[cx]);
    store(col[cxp] + i, alive ? xp : shift[cxp]);
    store(col[cy] + i, alive ? y : shift[cy]);
    store(col[cyp] + i, alive ? yp : shift[cyp]);
    store(col[ct] + i, alive ? t : shift[ct]);
    store(col[cE] + i, alive ? E : shift[cE]);
    store(col[cPc] + i, alive ? P : shift[cPc]);
    store(col[cPx] + i, alive ? Px : shift[cPx]);
    store(col[cPy] + i, alive ? Py : shift[cPy]);
    Pz += alive ? thousand * P_over_d : zero;
    Sx += alive ? sx : zero;
    Sy += alive ? sy : zero;
    Sz += alive ? sz : zero;
    N += alive ? w : zero;
    mass += alive ? m : zero;
    count += alive ? one : zero;
    const V r2 = x * x + y * y;
    if (full != nullptr) {
      const V value = alive ? r2 : minus_one;
      if (Tail)
        for (std::size_t l = 0; l < lanes; ++l) full[i + l] = value[l];
      else
        store(full + i, value);
    }
    if (bands) {
      const auto is_below = r2 < low_r2;
      const auto larger = (r2 > largest) & alive;  // NaN never is: NaN is counted in its own run
      largest = larger ? r2 : largest;
      for (int l = 0; l < L; ++l) {
        if (alive[l] == 0) continue;
        if (is_below[l] != 0)
          ++below;
        else
          rest[kept++] = static_cast<unsigned short>(i + static_cast<std::size_t>(l));
      }
    }
  }

  inline __attribute__((always_inline)) void result(ChunkGather& out) const {
    out.count = lane_sum<L>(count);
    bool any_outside = false;
    for (int l = 0; l < L; ++l) any_outside = any_outside || outside[l] != 0;
    out.in_range = !any_outside;
    out.plain[vPz - vPz] = lane_sum<L>(Pz);
    out.plain[vSx - vPz] = lane_sum<L>(Sx);
    out.plain[vSy - vPz] = lane_sum<L>(Sy);
    out.plain[vSz - vPz] = lane_sum<L>(Sz);
    out.plain[vN - vPz] = lane_sum<L>(N);
    out.plain[vmass - vPz] = lane_sum<L>(mass);
    double top = -1;
    for (int l = 0; l < L; ++l) top = largest[l] > top ? largest[l] : top;
    out.largest = top;
    out.below = below;
    out.kept = kept;
  }
};

template <int L, class Root>
inline __attribute__((always_inline)) void gather_chunk(Particle const* rec, std::size_t n, double const* c,
                                                        double* const* col, double* full, bool bands,
                                                        double lowest_r2, unsigned short* rest, ChunkGather& out,
                                                        Root root) {
  Gathering<L> g(c, lowest_r2);
  std::size_t i = 0;
  for (; i + L <= n; i += L) g.template block<false>(rec, i, L, col, full, bands, rest, root);
  if (i < n) g.template block<true>(rec, i, n - i, col, full, bands, rest, root);
  g.result(out);
}

typedef Lanes<2>::V V2;
typedef Lanes<4>::V V4;

void gather_sse2(Particle const* rec, std::size_t n, double const* c, double* const* col, double* full, bool bands,
                 double lowest_r2, unsigned short* rest, ChunkGather& out) {
  gather_chunk<2>(rec, n, c, col, full, bands, lowest_r2, rest, out, [](V2& v) { v = __builtin_ia32_sqrtpd(v); });
}
void chunk_sums_sse2(double* const* col, std::size_t kp, double const* c, ChunkSums& out) {
  chunk_sums<2>(col, kp, c, out);
}

__attribute__((target("avx2"))) void gather_avx2(Particle const* rec, std::size_t n, double const* c,
                                                 double* const* col, double* full, bool bands, double lowest_r2,
                                                 unsigned short* rest, ChunkGather& out) {
  gather_chunk<4>(rec, n, c, col, full, bands, lowest_r2, rest, out,
                  [](V4& v) __attribute__((target("avx2"))) { v = __builtin_ia32_sqrtpd256(v); });
}
__attribute__((target("avx2"))) void chunk_sums_avx2(double* const* col, std::size_t kp, double const* c,
                                                     ChunkSums& out) {
  chunk_sums<4>(col, kp, c, out);
}

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// ------------------------------------------------------ the fused AVX2 kernel
//
// On a machine with AVX2 and fused multiply-adds a chunk takes a few short
// passes (FastPasses), each with its sums in registers over its loop and in
// four lanes (lane l adds the entries l, l + 4, ... in order, whatever the
// passes), so that every sum is the same whichever pass takes it.  From
// records: the alive marks, then block by block the positions (their
// deviations from the shift c into the block's columns, with the squared
// radii), the momenta, the plain sums and the co-moments from those
// columns.  From columns: the alive marks with x, y and t and their
// co-moments among themselves, then the slopes and E against them, each
// deviation taken again from the columns held (subtracting and masking
// costs less than writing and reading a column of it); the momenta and the
// products of the slopes and E among themselves only where the momenta of
// an earlier moment do not hold.  Of the derived values only E takes a
// square root (from columns none: E is a column); the slope norm is replaced
// by its series,
//   Pz = P / sqrt(1 + s),  s = (xp^2 + yp^2) / 10^6,  Px = xp Pz / 1000,  Py = yp Pz / 1000,
// whose terms to s^6 leave less than 2^-58 of 1/sqrt(1 + s) up to
// s <= 2^-8 (slopes of 60 mrad): the values are those of the square root
// and the quotient up to their own rounding.  Four records with an alive
// one beyond that bound or outside the range of the plain norms take the
// plain norms.  The products are fused multiply-adds; a machine always
// takes the same kernel, so that the sums depend on the records alone.

static_assert(PassStatistics::chunk_size <= 256, "the alive records of a chunk in four words");

// Per mask of four lanes: the indices of its lanes, in order, as 16-bit
// fields from the lowest (the fields beyond its count 0).
constexpr std::uint64_t packed_lane_indices(unsigned mask) {
  std::uint64_t packed = 0;
  unsigned field = 0;
  for (unsigned l = 0; l < 4; ++l)
    if (mask >> l & 1) packed |= static_cast<std::uint64_t>(l) << (16 * field++);
  return packed;
}
constexpr std::uint64_t packed_lanes[16] = {
    packed_lane_indices(0),  packed_lane_indices(1),  packed_lane_indices(2),  packed_lane_indices(3),
    packed_lane_indices(4),  packed_lane_indices(5),  packed_lane_indices(6),  packed_lane_indices(7),
    packed_lane_indices(8),  packed_lane_indices(9),  packed_lane_indices(10), packed_lane_indices(11),
    packed_lane_indices(12), packed_lane_indices(13), packed_lane_indices(14), packed_lane_indices(15)};

// Where the fast kernel reads a chunk, four entries from i on; entries from
// n on are not alive.  The records themselves: two neighbouring fields of
// four records by two 32-byte loads of their halves and two shuffles, the
// last four records of a chunk that ends inside four from a copy (made once
// per chunk) whose records beyond the end are marked not alive.
class RecordFields {
 public:
  RecordFields(Particle const* records, std::size_t n) : records_(records), whole_(n / 4 * 4) {
    static_assert(std::is_trivially_copyable<Particle>::value && std::is_trivially_destructible<Particle>::value,
                  "records copied into plain storage");
    if (whole_ == n) return;
    Particle* const tail = reinterpret_cast<Particle*>(tail_bytes_);
    for (std::size_t l = 0; l < 4; ++l) {
      new (tail + l) Particle(records[std::min(whole_ + l, n - 1)]);
      if (whole_ + l >= n) tail[l].S_lost = 0;  // not alive
    }
  }
  RecordFields(RecordFields const&) = delete;
  RecordFields& operator=(RecordFields const&) = delete;

  // The fields at `offset` and the one after it: f[l], g[l] of record i + l.
  __attribute__((target("avx2,fma"), always_inline)) inline void pair(std::size_t i, std::size_t offset, __m256d& f,
                                                                      __m256d& g) const {
    Particle const* const r = i < whole_ ? records_ + i : reinterpret_cast<Particle const*>(tail_bytes_);
    const double* p = reinterpret_cast<double const*>(reinterpret_cast<char const*>(r) + offset);
    constexpr std::size_t s = sizeof(Particle) / sizeof(double);
    const __m256d A = _mm256_loadu2_m128d(p + 2 * s, p), B = _mm256_loadu2_m128d(p + 3 * s, p + s);
    f = _mm256_unpacklo_pd(A, B);
    g = _mm256_unpackhi_pd(A, B);
  }
  // N and the spin, the fields a chunk held in columns leaves in its records.
  __attribute__((target("avx2,fma"), always_inline)) inline void weights_and_spins(std::size_t i, __m256d& N,
                                                                                   __m256d& Sx, __m256d& Sy,
                                                                                   __m256d& Sz) const {
    __m256d unused;
    pair(i, at_N, N, unused);
    pair(i, at_Sx, Sx, Sy);
    pair(i, at_Sz, Sz, unused);
  }

 private:
  Particle const* records_;
  std::size_t whole_;  // entries in whole fours
  alignas(Particle) unsigned char tail_bytes_[4 * sizeof(Particle)];
};

// One entry's values where the chunk's kernel starts: whether it is alive,
// the first values of the shift, the reference's mass and momentum.
struct Entry {
  bool alive;
  double x, xp, y, yp, t, Pc, mass;
};

// The chunk as its records.
class FromRecords {
 public:
  static constexpr bool columns = false;
  FromRecords(Particle const* records, std::size_t n) : records_(records), n_(n), fields_(records, n) {}
  std::size_t size() const { return n_; }
  Particle const* records() const { return records_; }
  Entry entry(std::size_t i) const {
    Particle const& p = records_[i];
    return {p.is_valid(), p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.mass};
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void marks(std::size_t i, __m256d& lost,
                                                                       __m256d& life) const {
    fields_.pair(i, at_S_lost, lost, life);
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void positions(std::size_t i, __m256d& x, __m256d& xp,
                                                                           __m256d& y, __m256d& yp,
                                                                           __m256d& t) const {
    __m256d unused;
    fields_.pair(i, at_x, x, xp);
    fields_.pair(i, at_y, y, yp);
    fields_.pair(i, at_yp, unused, t);  // (yp, t): inside the record's first cache line, where (t, Pc) is not
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void radius_plane(std::size_t i, __m256d& x,
                                                                              __m256d& y) const {
    __m256d unused;
    fields_.pair(i, at_x, x, unused);
    fields_.pair(i, at_y, y, unused);
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void momenta(std::size_t i, __m256d& m, __m256d& xp,
                                                                         __m256d& yp, __m256d& P) const {
    __m256d unused;
    fields_.pair(i, at_mass, m, unused);
    fields_.pair(i, at_xp, xp, unused);
    fields_.pair(i, at_yp, yp, unused);
    fields_.pair(i, at_Pc, P, unused);
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void mass(std::size_t i, __m256d& m) const {
    __m256d unused;
    fields_.pair(i, at_mass, m, unused);
  }
  RecordFields const& fields() const { return fields_; }

 private:
  Particle const* records_;
  std::size_t n_;
  RecordFields fields_;
};

// The chunk held in columns (the padded entries beyond size() not alive, so
// that every vector of four is read whole); N and the spins from its records.
class FromColumns {
 public:
  static constexpr bool columns = true;
  explicit FromColumns(RecordColumns const& c) : c_(c), fields_(c.records(), c.size()) {}
  std::size_t size() const { return c_.size(); }
  Particle const* records() const { return c_.records(); }
  Entry entry(std::size_t i) const {
    return {c_.alive(i), c_.x[i], c_.xp[i], c_.y[i], c_.yp[i], c_.t[i], c_.Pc[i], c_.mass[i]};
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void marks(std::size_t i, __m256d& lost,
                                                                       __m256d& life) const {
    lost = _mm256_load_pd(c_.S_lost + i);
    life = _mm256_load_pd(c_.lifetime + i);
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void positions(std::size_t i, __m256d& x, __m256d& xp,
                                                                           __m256d& y, __m256d& yp,
                                                                           __m256d& t) const {
    x = _mm256_load_pd(c_.x + i);
    xp = _mm256_load_pd(c_.xp + i);
    y = _mm256_load_pd(c_.y + i);
    yp = _mm256_load_pd(c_.yp + i);
    t = _mm256_load_pd(c_.t + i);
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void radius_plane(std::size_t i, __m256d& x,
                                                                              __m256d& y) const {
    x = _mm256_load_pd(c_.x + i);
    y = _mm256_load_pd(c_.y + i);
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void momenta(std::size_t i, __m256d& m, __m256d& xp,
                                                                         __m256d& yp, __m256d& P) const {
    m = _mm256_load_pd(c_.mass + i);
    xp = _mm256_load_pd(c_.xp + i);
    yp = _mm256_load_pd(c_.yp + i);
    P = _mm256_load_pd(c_.Pc + i);
  }
  __attribute__((target("avx2,fma"), always_inline)) inline void mass(std::size_t i, __m256d& m) const {
    m = _mm256_load_pd(c_.mass + i);
  }
  // The E column: plain_hypot(m, Pc), the vector root of m^2 + Pc^2
  // wherever the kernel from records takes that.
  __attribute__((target("avx2,fma"), always_inline)) inline __m256d energy(std::size_t i) const {
    return _mm256_load_pd(c_.E + i);
  }
  __attribute__((target("avx2,fma"), always_inline)) inline __m256d time(std::size_t i) const {
    return _mm256_load_pd(c_.t + i);
  }
  RecordColumns const& columns_held() const { return c_; }
  RecordFields const& fields() const { return fields_; }
  std::uint64_t stamp() const { return c_.stamp(); }

 private:
  RecordColumns const& c_;
  RecordFields fields_;
};

// The passes of the fast kernel over entries [b0, b1) of a chunk (from
// columns, over the whole chunk).  Each pass holds its own sums in
// registers over its loop (they live here between the blocks), so that no
// sum waits on a store of itself.
template <class Source>
class FastPasses {
 public:
  // Entries per block: from records the passes run through a chunk block by
  // block.
  static constexpr std::size_t block = 64;
  // Entries per column of the deviations kept with a chunk's momenta.
  static constexpr std::size_t dev_stride = PassStatistics::chunk_size;
  // Vectors of four sums (lane l: the entries l, l + 4, ...).
  struct alignas(32) Sums {
    double v[4];
  };

  FastPasses(Source const& source, double const* c, double* const* col, double* dE_column, double* r2_out)
      : source_(source),
        c_(c),
        alive_(col[cPc]),
        E_(Source::columns ? col[cE] : dE_column),
        dE_out_(dE_column),
        r2_out_(r2_out) {}

  // Where the squared radii of a chunk go, as get_info takes them (no fused
  // product; -1 where not alive): into their list (stream: past the
  // caches), compared with the list of an earlier moment (compare: differ
  // gets a bit where an entry differs, NaN from NaN too), or nowhere
  // (skip); with bands, the alive entries below the lowest bound counted and
  // the indices of the others (NaN among them) written to rest.  Whole
  // vectors of four: a list has room for the lanes beyond the last entry of
  // its last chunk, which hold -1 like every entry that is not alive.
  enum class Radii { write, stream, compare, skip };
  struct RadiiWork {
    double const* before;  // compare: the earlier list
    double lowest;         // bands: the lowest bound
    unsigned short* rest;  // bands
    int differ;
    std::size_t kept, below;
  };

  // The alive marks (into their column, as lanes of all ones) of entries
  // [0, n), as bits of four words; returns the alive entries.
  __attribute__((target("avx2,fma"), noinline)) std::size_t marks(std::uint64_t* words) const {
    const std::size_t n = source_.size();
    const __m256d zero = _mm256_setzero_pd();
    std::size_t count = 0;
    for (std::size_t w = 0; w * 64 < n; ++w) {
      std::uint64_t word = 0;  // in a register, not added to in memory four entries at a time
      for (std::size_t i = w * 64; i < std::min(n, w * 64 + 64); i += 4) {
        __m256d lost, life;
        source_.marks(i, lost, life);
        // Particle::is_valid: S_lost NaN and a lifetime left.
        const __m256d alive =
            _mm256_and_pd(_mm256_cmp_pd(lost, lost, _CMP_UNORD_Q), _mm256_cmp_pd(life, zero, _CMP_GT_OQ));
        word |= static_cast<std::uint64_t>(_mm256_movemask_pd(alive)) << (i % 64);
        _mm256_store_pd(alive_ + i, alive);
      }
      words[w] = word;
      count += static_cast<std::size_t>(__builtin_popcountll(word));
    }
    return count;
  }

  // From records, the positions: their deviations from c (0 where not
  // alive) into the block's columns with their sums, and the squared radii.
  template <Radii radii, bool bands>
  __attribute__((target("avx2,fma"), noinline)) void positions(std::size_t b0, std::size_t b1, RadiiWork& work) {
    RadiiWork w = work;
    const __m256d cx_ = _mm256_set1_pd(c_[cx]), cxp_ = _mm256_set1_pd(c_[cxp]), cy_ = _mm256_set1_pd(c_[cy]),
                  cyp_ = _mm256_set1_pd(c_[cyp]), ct_ = _mm256_set1_pd(c_[ct]);
    __m256d Dx = start(D_[0], b0), Dxp = start(D_[1], b0), Dy = start(D_[2], b0), Dyp = start(D_[3], b0),
            Dt = start(D_[4], b0), top = b0 == 0 ? _mm256_set1_pd(-1.0) : load(largest_);
    for (std::size_t i = b0; i < b1; i += 4) {
      __m256d x, xp, y, yp, t;
      source_.positions(i, x, xp, y, yp, t);
      const __m256d alive = _mm256_load_pd(alive_ + i);
      const __m256d dx = deviation(x, cx_, alive), dxp = deviation(xp, cxp_, alive), dy = deviation(y, cy_, alive),
                    dyp = deviation(yp, cyp_, alive), dt = deviation(t, ct_, alive);
      _mm256_store_pd(dev(0, i), dx);
      _mm256_store_pd(dev(1, i), dxp);
      _mm256_store_pd(dev(2, i), dy);
      _mm256_store_pd(dev(3, i), dyp);
      _mm256_store_pd(dev(4, i), dt);
      Dx = _mm256_add_pd(Dx, dx);
      Dxp = _mm256_add_pd(Dxp, dxp);
      Dy = _mm256_add_pd(Dy, dy);
      Dyp = _mm256_add_pd(Dyp, dyp);
      Dt = _mm256_add_pd(Dt, dt);
      radius<radii, bands, true>(i, x, y, alive, w, top);
    }
    store(D_[0], Dx);
    store(D_[1], Dxp);
    store(D_[2], Dy);
    store(D_[3], Dyp);
    store(D_[4], Dt);
    store(largest_, top);
    work = w;
  }

  // From columns, the first pass over entries [0, kp): the alive marks
  // (as bits of four words; masked: into their column too), the squared
  // radii, the deviations of x, y and t with their sums and their co-moments
  // among themselves.  No column of deviations: the next passes take them
  // again from the columns held.  Not masked, the pass takes every entry as
  // alive and keeps nothing unless every one is (it returns whether they
  // are), for the masked pass to take the chunk again.
  // The lines of the list of the next moment that this chunk's entries
  // take (next: where there is none, this list's) are asked for on the way.
  template <Radii radii, bool bands, bool masked>
  __attribute__((target("avx2,fma"), noinline)) bool spatial(std::size_t kp, RadiiWork& work, std::uint64_t* words,
                                                             double* next) {
    RecordColumns const& held = source_.columns_held();
    double const* const X = held.x;
    double const* const Y = held.y;
    double const* const T = held.t;
    double const* const lost = held.S_lost;
    double const* const life = held.lifetime;
    double* const alive_out = alive_;
    RadiiWork w = work;
    const __m256d zero = _mm256_setzero_pd(), cx_ = _mm256_set1_pd(c_[cx]), cy_ = _mm256_set1_pd(c_[cy]),
                  ct_ = _mm256_set1_pd(c_[ct]);
    __m256d Dx = zero, Dy = zero, Dt = zero, top = _mm256_set1_pd(-1.0);
    __m256d products[6] = {zero, zero, zero, zero, zero, zero};  // of (x, y, t): see add_triangle
    bool every = true;
    for (std::size_t w0 = 0; w0 < kp; w0 += 64) {
      const std::size_t w1 = std::min(kp, w0 + 64);
      std::uint64_t bits = 0;  // in a register, not added to in memory four entries at a time
      for (std::size_t i = w0; i < w1; i += 4) {
        const __m256d S = _mm256_load_pd(lost + i);
        // Particle::is_valid: S_lost NaN and a lifetime left.
        const __m256d alive =
            _mm256_and_pd(_mm256_cmp_pd(S, S, _CMP_UNORD_Q), _mm256_cmp_pd(_mm256_load_pd(life + i), zero, _CMP_GT_OQ));
        bits |= static_cast<std::uint64_t>(_mm256_movemask_pd(alive)) << (i - w0);
        if (masked) _mm256_store_pd(alive_out + i, alive);
        const __m256d x = _mm256_load_pd(X + i), y = _mm256_load_pd(Y + i);
        radius<radii, bands, masked>(i, x, y, alive, w, top);
        __builtin_prefetch(next + i, 1);
        const __m256d dx = deviation<masked>(x, cx_, alive), dy = deviation<masked>(y, cy_, alive),
                      dt = deviation<masked>(_mm256_load_pd(T + i), ct_, alive);
        Dx = _mm256_add_pd(Dx, dx);
        Dy = _mm256_add_pd(Dy, dy);
        Dt = _mm256_add_pd(Dt, dt);
        add_triangle(dx, dy, dt, products);
      }
      words[w0 / 64] = bits;
      every = every && bits == (w1 - w0 == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << (w1 - w0)) - 1);
    }
    if (!masked && !every) return false;
    store(D_[0], Dx);
    store(D_[2], Dy);
    store(D_[4], Dt);
    store_products({0, 2, 11, 4, 13, 18}, products);
    store(largest_, top);
    work = w;
    return every;
  }

  // Every entry of [0, kp) marked alive in the column (after a pass not
  // masked, for the passes that read the marks).
  __attribute__((target("avx2,fma"), noinline)) void mark_alive(std::size_t kp) {
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (std::size_t i = 0; i < kp; i += 4) _mm256_store_pd(alive_ + i, all);
  }

  // From columns, the second pass: the co-moments of the slopes and E with
  // x, y and t, the deviations of x, y and t taken again from the columns
  // held, those of the slopes and E too or (kept) read from devs (see
  // slopes_and_energy).
  template <bool masked, bool kept>
  __attribute__((target("avx2,fma"), noinline)) void crossed(std::size_t kp, double const* devs) {
    RecordColumns const& held = source_.columns_held();
    double const* const X = held.x;
    double const* const XP = held.xp;
    double const* const Y = held.y;
    double const* const YP = held.yp;
    double const* const T = held.t;
    double const* const E = held.E;
    double const* const marks = alive_;
    const __m256d zero = _mm256_setzero_pd(), cx_ = _mm256_set1_pd(c_[cx]), cxp_ = _mm256_set1_pd(c_[cxp]),
                  cy_ = _mm256_set1_pd(c_[cy]), cyp_ = _mm256_set1_pd(c_[cyp]), ct_ = _mm256_set1_pd(c_[ct]),
                  cE_ = _mm256_set1_pd(c_[cE]);
    __m256d xxp = zero, xpy = zero, txp = zero, xyp = zero, yyp = zero, typ = zero, Ex = zero, Ey = zero, tE = zero;
    double const* const dE = devs;
    double const* const dXP = devs + dev_stride;
    double const* const dYP = devs + 2 * dev_stride;
    for (std::size_t i = 0; i < kp; i += 4) {
      const __m256d alive = masked ? _mm256_load_pd(marks + i) : zero;
      auto from = [&](double const* v, __m256d shift) __attribute__((target("avx2,fma"), always_inline)) {
        return deviation<masked>(_mm256_load_pd(v + i), shift, alive);
      };
      const __m256d dx = from(X, cx_), dy = from(Y, cy_), dt = from(T, ct_);
      __m256d d = kept ? _mm256_load_pd(dXP + i) : from(XP, cxp_);
      xxp = _mm256_fmadd_pd(dx, d, xxp);
      xpy = _mm256_fmadd_pd(d, dy, xpy);
      txp = _mm256_fmadd_pd(dt, d, txp);
      d = kept ? _mm256_load_pd(dYP + i) : from(YP, cyp_);
      xyp = _mm256_fmadd_pd(dx, d, xyp);
      yyp = _mm256_fmadd_pd(dy, d, yyp);
      typ = _mm256_fmadd_pd(dt, d, typ);
      d = kept ? _mm256_load_pd(dE + i) : from(E, cE_);
      Ex = _mm256_fmadd_pd(d, dx, Ex);
      Ey = _mm256_fmadd_pd(d, dy, Ey);
      tE = _mm256_fmadd_pd(dt, d, tE);
    }
    store_products({1, 7, 9, 3, 12, 16, 5, 14, 19}, {xxp, xpy, txp, xyp, yyp, typ, Ex, Ey, tE});
  }

  // The squared radii of entries [0, n) into their list after all (the
  // alive records differ from those of the list that holds them).
  __attribute__((target("avx2,fma"), noinline)) void write_radii(bool stream) {
    const std::size_t kp = (source_.size() + 3) / 4 * 4;
    const __m256d minus_one = _mm256_set1_pd(-1.0);
    for (std::size_t i = 0; i < kp; i += 4) {
      __m256d x, y;
      source_.radius_plane(i, x, y);
      const __m256d r2 = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
      const __m256d value = _mm256_blendv_pd(minus_one, r2, _mm256_load_pd(alive_ + i));
      if (stream)
        _mm256_stream_pd(r2_out_ + i, value);
      else
        _mm256_storeu_pd(r2_out_ + i, value);
    }
  }

  // The momenta: E - c_E (its sum, and into dE_column where store_dE, the
  // deviations of the slopes after it where store_slopes: see
  // slopes_and_energy),
  // Pc, Px and Py with their squares, Pz.  Of the derived values only E
  // takes a square root (from columns: none, the column's E is that root
  // wherever the kernel takes it); the slope norm is replaced by its series
  // (see above).  Four records with an alive one beyond its bound or outside
  // the range of the plain norms take the plain norms.
  // Without energy, the sums of E, Pc and Pc^2 are left as they are (they
  // hold: see gather_fast).
  template <bool energy = true>
  __attribute__((target("avx2,fma"), noinline)) void momenta(std::size_t b0, std::size_t b1, bool store_dE,
                                                             bool store_slopes) {
    // 1/sqrt(1 + s) = b0 + s (b1 + ... + s b6), b_k = binom(-1/2, k).
    const double coefficients[7] = {1, -1.0 / 2, 3.0 / 8, -5.0 / 16, 35.0 / 128, -63.0 / 256, 231.0 / 1024};
    __m256d b[7];
    for (int j = 0; j < 7; ++j) b[j] = _mm256_set1_pd(coefficients[j]);
    const __m256d P_r = _mm256_set1_pd(c_[cPc]), E_r = _mm256_set1_pd(c_[cE]), cPx_ = _mm256_set1_pd(c_[cPx]),
                  cPy_ = _mm256_set1_pd(c_[cPy]);
    const __m256d lowest = _mm256_set1_pd(0x1p-1000), highest = _mm256_set1_pd(0x1p1000),
                  s_bound = _mm256_set1_pd(0x1p-8), per_million = _mm256_set1_pd(1e-6),
                  per_thousand = _mm256_set1_pd(1e-3);
    __m256d DE = start(P_[0], b0), DPc = start(P_[1], b0), DPx = start(P_[2], b0), DPy = start(P_[3], b0),
            MPc = start(P_[4], b0), MPx = start(P_[5], b0), MPy = start(P_[6], b0), sPz = start(P_[7], b0);
    for (std::size_t i = b0; i < b1; i += 4) {
      __m256d m, xp, yp, P;
      source_.momenta(i, m, xp, yp, P);
      const __m256d alive = _mm256_load_pd(alive_ + i);
      const __m256d dP = _mm256_sub_pd(P, P_r);
      const __m256d E2 = _mm256_add_pd(_mm256_mul_pd(m, m), _mm256_mul_pd(P, P));
      // E by its square root, as get_info takes it (from columns: the
      // column's, that root wherever the kernel from records takes it).
      __m256d dE;
      if constexpr (Source::columns)
        dE = _mm256_sub_pd(source_.energy(i), E_r);
      else
        dE = _mm256_sub_pd(_mm256_sqrt_pd(E2), E_r);
      const __m256d s = _mm256_mul_pd(_mm256_fmadd_pd(xp, xp, _mm256_mul_pd(yp, yp)), per_million);
      const __m256d s2 = _mm256_mul_pd(s, s);
      // The series by Estrin's scheme (pairs of terms, then in s^2), so that
      // the chain of dependent operations stays short.
      const __m256d s01 = _mm256_fmadd_pd(b[1], s, b[0]), s23 = _mm256_fmadd_pd(b[3], s, b[2]),
                    s45 = _mm256_fmadd_pd(b[5], s, b[4]);
      const __m256d ps = _mm256_fmadd_pd(_mm256_fmadd_pd(_mm256_fmadd_pd(b[6], s2, s45), s2, s23), s2, s01);
      __m256d Pz = _mm256_mul_pd(P, ps);
      const __m256d P_over_d = _mm256_mul_pd(Pz, per_thousand);
      __m256d Px = _mm256_mul_pd(xp, P_over_d), Py = _mm256_mul_pd(yp, P_over_d);
      // NaN fails the bounds.
      const __m256d outside =
          _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(E2, lowest, _CMP_NGE_UQ), _mm256_cmp_pd(E2, highest, _CMP_NLE_UQ)),
                       _mm256_cmp_pd(s, s_bound, _CMP_NLE_UQ));
      if (_mm256_movemask_pd(_mm256_and_pd(outside, alive))) {
        // The square roots, as the reference record takes them.
        alignas(32) double mv[4], Pv[4], xpv[4], ypv[4], Ev[4], Pzv[4], Pxv[4], Pyv[4];
        _mm256_store_pd(mv, m);
        _mm256_store_pd(Pv, P);
        _mm256_store_pd(xpv, xp);
        _mm256_store_pd(ypv, yp);
        for (int l = 0; l < 4; ++l) {
          const double P_d = Pv[l] / ZLV::plain_hypot3(xpv[l], ypv[l], ZLV::mrad_per_rad);
          Ev[l] = ZLV::plain_hypot(mv[l], Pv[l]) - c_[cE];
          Pzv[l] = ZLV::mrad_per_rad * P_d;
          Pxv[l] = xpv[l] * P_d;
          Pyv[l] = ypv[l] * P_d;
        }
        if (!Source::columns) dE = _mm256_load_pd(Ev);
        Pz = _mm256_load_pd(Pzv);
        Px = _mm256_load_pd(Pxv);
        Py = _mm256_load_pd(Pyv);
      }
      dE = _mm256_and_pd(dE, alive);
      if (store_dE) _mm256_store_pd(dE_out_ + i, dE);
      if (store_slopes) {
        _mm256_store_pd(dE_out_ + dev_stride + i, deviation(xp, _mm256_set1_pd(c_[cxp]), alive));
        _mm256_store_pd(dE_out_ + 2 * dev_stride + i, deviation(yp, _mm256_set1_pd(c_[cyp]), alive));
      }
      const __m256d dPa = _mm256_and_pd(dP, alive), dPx = _mm256_and_pd(_mm256_sub_pd(Px, cPx_), alive),
                    dPy = _mm256_and_pd(_mm256_sub_pd(Py, cPy_), alive);
      if (energy) {
        DE = _mm256_add_pd(DE, dE);
        DPc = _mm256_add_pd(DPc, dPa);
        MPc = _mm256_fmadd_pd(dPa, dPa, MPc);
      }
      DPx = _mm256_add_pd(DPx, dPx);
      DPy = _mm256_add_pd(DPy, dPy);
      MPx = _mm256_fmadd_pd(dPx, dPx, MPx);
      MPy = _mm256_fmadd_pd(dPy, dPy, MPy);
      sPz = _mm256_add_pd(sPz, _mm256_and_pd(Pz, alive));
    }
    const __m256d out[8] = {DE, DPc, DPx, DPy, MPc, MPx, MPy, sPz};
    for (int j = 0; j < 8; ++j) store(P_[j], out[j]);
  }

  // The plain sums of the masses, the spins and N (the last from the
  // records, which a chunk held in columns keeps current for them).
  __attribute__((target("avx2,fma"), noinline)) void plain(std::size_t b0, std::size_t b1) {
    __m256d smass = start(S_[0], b0), sSx = start(S_[1], b0), sSy = start(S_[2], b0), sSz = start(S_[3], b0),
            sN = start(S_[4], b0);
    for (std::size_t i = b0; i < b1; i += 4) {
      const __m256d alive = _mm256_load_pd(alive_ + i);
      __m256d m, w, sx, sy, sz;
      source_.mass(i, m);
      source_.fields().weights_and_spins(i, w, sx, sy, sz);
      smass = _mm256_add_pd(smass, _mm256_and_pd(m, alive));
      sSx = _mm256_add_pd(sSx, _mm256_and_pd(sx, alive));
      sSy = _mm256_add_pd(sSy, _mm256_and_pd(sy, alive));
      sSz = _mm256_add_pd(sSz, _mm256_and_pd(sz, alive));
      sN = _mm256_add_pd(sN, _mm256_and_pd(w, alive));
    }
    const __m256d out[5] = {smass, sSx, sSy, sSz, sN};
    for (int j = 0; j < 5; ++j) store(S_[j], out[j]);
  }

  // The co-moments of (x, xp, y, yp) among themselves, from their columns
  // (with slopes false, not those of the slopes alone).
  template <bool slopes>
  __attribute__((target("avx2,fma"), noinline)) void transverse(std::size_t b0, std::size_t b1) {
    __m256d m00 = start(M_[0], b0), m01 = start(M_[1], b0), m02 = start(M_[2], b0), m03 = start(M_[3], b0),
            m11 = start(M_[6], b0), m12 = start(M_[7], b0), m13 = start(M_[8], b0), m22 = start(M_[11], b0),
            m23 = start(M_[12], b0), m33 = start(M_[15], b0);
    for (std::size_t i = b0; i < b1; i += 4) {
      const __m256d dx = _mm256_load_pd(dev(0, i)), dxp = _mm256_load_pd(dev(1, i)), dy = _mm256_load_pd(dev(2, i)),
                    dyp = _mm256_load_pd(dev(3, i));
      m00 = _mm256_fmadd_pd(dx, dx, m00);
      m01 = _mm256_fmadd_pd(dx, dxp, m01);
      m02 = _mm256_fmadd_pd(dx, dy, m02);
      m03 = _mm256_fmadd_pd(dx, dyp, m03);
      if (slopes) m11 = _mm256_fmadd_pd(dxp, dxp, m11);
      m12 = _mm256_fmadd_pd(dxp, dy, m12);
      if (slopes) m13 = _mm256_fmadd_pd(dxp, dyp, m13);
      m22 = _mm256_fmadd_pd(dy, dy, m22);
      m23 = _mm256_fmadd_pd(dy, dyp, m23);
      if (slopes) m33 = _mm256_fmadd_pd(dyp, dyp, m33);
    }
    store_products({0, 1, 2, 3, 7, 11, 12}, {m00, m01, m02, m03, m12, m22, m23});
    if (slopes) store_products({6, 8, 15}, {m11, m13, m33});
  }

  // From columns, where the momenta do not hold: the deviations of the
  // slopes and the co-moments of the slopes and E among themselves, taken
  // again from the columns held; the deviations of E and the slopes into
  // devs (where not nullptr: columns of dev_stride, in that order).
  __attribute__((target("avx2,fma"), noinline)) void slopes_and_energy(std::size_t b0, std::size_t b1,
                                                                       double* devs) {
    const __m256d cxp_ = _mm256_set1_pd(c_[cxp]), cyp_ = _mm256_set1_pd(c_[cyp]), cE_ = _mm256_set1_pd(c_[cE]);
    constexpr std::size_t at[6] = {6, 8, 15, 10, 17, 20};  // of (xp, yp, E): see add_triangle
    __m256d Dxp = start(D_[1], b0), Dyp = start(D_[3], b0), products[6];
    for (std::size_t j = 0; j < 6; ++j) products[j] = start(M_[at[j]], b0);
    for (std::size_t i = b0; i < b1; i += 4) {
      __m256d x, xp, y, yp, t;
      source_.positions(i, x, xp, y, yp, t);
      const __m256d alive = _mm256_load_pd(alive_ + i);
      const __m256d dxp = deviation(xp, cxp_, alive), dyp = deviation(yp, cyp_, alive),
                    E = deviation(source_.energy(i), cE_, alive);
      if (devs != nullptr) {
        _mm256_store_pd(devs + i, E);
        _mm256_store_pd(devs + dev_stride + i, dxp);
        _mm256_store_pd(devs + 2 * dev_stride + i, dyp);
      }
      Dxp = _mm256_add_pd(Dxp, dxp);
      Dyp = _mm256_add_pd(Dyp, dyp);
      add_triangle(dxp, dyp, E, products);
    }
    store(D_[1], Dxp);
    store(D_[3], Dyp);
    store_products(at, products);
  }

  // The co-moments of t and E with (x, xp, y, yp, t, E), from the columns.
  __attribute__((target("avx2,fma"), noinline)) void longitudinal(std::size_t b0, std::size_t b1) {
    __m256d tx = start(M_[4], b0), Ex = start(M_[5], b0), txp = start(M_[9], b0), Exp = start(M_[10], b0),
            ty = start(M_[13], b0), Ey = start(M_[14], b0), typ = start(M_[16], b0), Eyp = start(M_[17], b0),
            tt = start(M_[18], b0), tE = start(M_[19], b0), EE = start(M_[20], b0);
    for (std::size_t i = b0; i < b1; i += 4) {
      const __m256d T = _mm256_load_pd(dev(4, i)), E = _mm256_load_pd(E_ + i);
      __m256d A = _mm256_load_pd(dev(0, i));
      tx = _mm256_fmadd_pd(T, A, tx);
      Ex = _mm256_fmadd_pd(E, A, Ex);
      A = _mm256_load_pd(dev(1, i));
      txp = _mm256_fmadd_pd(T, A, txp);
      Exp = _mm256_fmadd_pd(E, A, Exp);
      A = _mm256_load_pd(dev(2, i));
      ty = _mm256_fmadd_pd(T, A, ty);
      Ey = _mm256_fmadd_pd(E, A, Ey);
      A = _mm256_load_pd(dev(3, i));
      typ = _mm256_fmadd_pd(T, A, typ);
      Eyp = _mm256_fmadd_pd(E, A, Eyp);
      tt = _mm256_fmadd_pd(T, T, tt);
      tE = _mm256_fmadd_pd(T, E, tE);
      EE = _mm256_fmadd_pd(E, E, EE);
    }
    store_products({4, 5, 9, 10, 13, 14, 16, 17, 18, 19, 20}, {tx, Ex, txp, Exp, ty, Ey, typ, Eyp, tt, tE, EE});
  }

  // The total of the lanes, in lane order: ((v0 + v1) + v2) + v3, from one
  // load of the vector the pass stored.
  __attribute__((target("avx2,fma"))) static double total(Sums const& s) {
    const __m256d v = _mm256_load_pd(s.v);
    const __m128d low = _mm256_castpd256_pd128(v), high = _mm256_extractf128_pd(v, 1);
    const __m128d sum = _mm_add_sd(_mm_add_sd(low, _mm_unpackhi_pd(low, low)), high);
    return _mm_cvtsd_f64(_mm_add_sd(sum, _mm_unpackhi_pd(high, high)));
  }
  // Written by the passes over the first block on (each from 0, the
  // largest from -1), read once the passes that write them have run.
  Sums D_[5];   // deviations of x, xp, y, yp, t
  Sums M_[21];  // the triangle of (x, xp, y, yp, t, E), row by row
  Sums P_[8];   // E, Pc, Px, Py; the squares of Pc, Px, Py; Pz
  Sums S_[5];   // mass, Sx, Sy, Sz, N
  Sums largest_;

 private:
  __attribute__((target("avx2,fma"), always_inline)) static inline __m256d load(Sums const& s) {
    return _mm256_load_pd(s.v);
  }
  // A sum as the pass over the block from b0 on finds it.
  __attribute__((target("avx2,fma"), always_inline)) static inline __m256d start(Sums const& s, std::size_t b0) {
    return b0 == 0 ? _mm256_setzero_pd() : load(s);
  }
  __attribute__((target("avx2,fma"), always_inline)) static inline void store(Sums& s, __m256d v) {
    _mm256_store_pd(s.v, v);
  }
  // The products of three deviations among themselves added to p: aa, ab,
  // bb, ca, cb, cc.
  __attribute__((target("avx2,fma"), always_inline)) static inline void add_triangle(__m256d a, __m256d b, __m256d c,
                                                                                      __m256d (&p)[6]) {
    p[0] = _mm256_fmadd_pd(a, a, p[0]);
    p[1] = _mm256_fmadd_pd(a, b, p[1]);
    p[2] = _mm256_fmadd_pd(b, b, p[2]);
    p[3] = _mm256_fmadd_pd(c, a, p[3]);
    p[4] = _mm256_fmadd_pd(c, b, p[4]);
    p[5] = _mm256_fmadd_pd(c, c, p[5]);
  }
  // The vectors of sums v[j] into the co-moments M_[at[j]].
  template <std::size_t k>
  __attribute__((target("avx2,fma"), always_inline)) inline void store_products(std::size_t const (&at)[k],
                                                                                 __m256d const (&v)[k]) {
    for (std::size_t j = 0; j < k; ++j) store(M_[at[j]], v[j]);
  }
  // v where alive (0 elsewhere); not masked, v (every entry alive).
  template <bool masked>
  __attribute__((target("avx2,fma"), always_inline)) static inline __m256d where(__m256d v, __m256d alive) {
    return masked ? _mm256_and_pd(v, alive) : v;
  }
  // v - shift, the same.
  template <bool masked = true>
  __attribute__((target("avx2,fma"), always_inline)) static inline __m256d deviation(__m256d v, __m256d shift,
                                                                                      __m256d alive) {
    return where<masked>(_mm256_sub_pd(v, shift), alive);
  }
  // The squared radii of four entries from i on (see Radii).
  template <Radii radii, bool bands, bool masked>
  __attribute__((target("avx2,fma"), always_inline)) inline void radius(std::size_t i, __m256d x, __m256d y,
                                                                        __m256d alive, RadiiWork& w,
                                                                        __m256d& top) const {
    if (radii == Radii::skip && !bands) return;
    const __m256d r2 = _mm256_add_pd(_mm256_mul_pd(x, x), _mm256_mul_pd(y, y));
    const __m256d value = masked ? _mm256_blendv_pd(_mm256_set1_pd(-1.0), r2, alive) : r2;
    if (radii == Radii::compare)
      w.differ |= _mm256_movemask_pd(_mm256_cmp_pd(value, _mm256_loadu_pd(w.before + i), _CMP_NEQ_UQ));
    else if (radii == Radii::write)
      _mm256_storeu_pd(r2_out_ + i, value);
    else if (radii == Radii::stream)
      _mm256_stream_pd(r2_out_ + i, value);
    if (bands) {
      // Without a branch: the lanes' indices packed from a table, plus i in
      // each of them.
      const int alive_bits = _mm256_movemask_pd(alive);
      const int is_below = _mm256_movemask_pd(_mm256_cmp_pd(r2, _mm256_set1_pd(w.lowest), _CMP_LT_OQ));
      top = _mm256_blendv_pd(top, r2, _mm256_and_pd(_mm256_cmp_pd(r2, top, _CMP_GT_OQ), alive));
      const unsigned keep = static_cast<unsigned>(alive_bits & ~is_below);
      w.below += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(alive_bits & is_below)));
      const std::uint64_t indices = packed_lanes[keep] + 0x0001000100010001ull * static_cast<std::uint64_t>(i);
      __builtin_memcpy(w.rest + w.kept, &indices, sizeof indices);
      w.kept += static_cast<std::size_t>(__builtin_popcount(keep));
    }
  }

  // Entry i of the deviations of x, xp, y, yp and t of its block (t from
  // records only), written by the positions, read by the co-moments.
  double* dev(std::size_t v, std::size_t i) { return devs_[v] + i % block; }
  alignas(32) double devs_[5][block];

  Source const& source_;
  double const* c_;
  // The alive marks and, from records, the deviations of E (taken with the
  // momenta, or kept from the moment before in dE_column); where E - c_E is
  // kept (dE_column).
  double* const alive_;
  double* const E_;
  double* const dE_out_;
  double* const r2_out_;
};

template <class Source>
__attribute__((target("avx2,fma"))) void gather_fast(Source const& source, double const* c, double* const* col,
                                                     double* r2_out, double* r2_next, bool bands, double lowest_r2,
                                                     unsigned short* rest, ChunkGather& out, ChunkSums& sums,
                                                     double* dE_column, ChunkMomenta* kept_momenta, bool may_reuse,
                                                     bool energy_may_hold, bool stream, std::uint64_t const* r2_alive,
                                                     double const* r2_before, char& lossy) {
  typedef FastPasses<Source> Passes;
  typedef typename Passes::Radii Radii;
  const std::size_t n = source.size(), kp = (n + 3) / 4 * 4;
  Passes passes(source, c, col, dE_column, r2_out);
  // The squared radii: written, compared with those of the list that holds
  // them (r2_before), or left there (r2_alive: the alive records of that
  // list's moment, to be compared).
  const Radii radii = r2_before != nullptr ? Radii::compare
                      : r2_alive != nullptr ? Radii::skip
                      : stream              ? Radii::stream
                                            : Radii::write;
  typename Passes::RadiiWork work{r2_before, lowest_r2, rest, 0, 0, 0};
  std::uint64_t alive_words[4] = {0, 0, 0, 0};
  // The momenta of the moment before hold where nothing since has changed
  // them (may_reuse) and the same records are alive.
  auto reused = [&] {
    return may_reuse && kept_momenta != nullptr && std::equal(alive_words, alive_words + 4, kept_momenta->alive);
  };
  // A pass of the positions, instantiated for the radii's work.
  auto with_radii = [&](auto&& pass) {
    typedef std::integral_constant<Radii, Radii::write> write;
    if (bands)
      pass(write{}, std::true_type{});
    else if (radii == Radii::write)
      pass(write{}, std::false_type{});
    else if (radii == Radii::stream)
      pass(std::integral_constant<Radii, Radii::stream>{}, std::false_type{});
    else if (radii == Radii::compare)
      pass(std::integral_constant<Radii, Radii::compare>{}, std::false_type{});
    else
      pass(std::integral_constant<Radii, Radii::skip>{}, std::false_type{});
  };

  bool reuse = false, energy = false;
  std::size_t count = 0;
  if constexpr (Source::columns) {
    // Each pass over the whole chunk, its sums in registers throughout: the
    // positions with the alive marks, the slopes and E against them, and
    // where the momenta do not hold, the rest.  A chunk whose records have
    // all been alive is taken without masks (the same values, where every
    // mask keeps them) until one is found that is not.
    bool masked = lossy != 0;
    with_radii([&](auto r, auto b) {
      constexpr Radii R = decltype(r)::value;
      constexpr bool B = decltype(b)::value;
      if (!masked && !passes.template spatial<R, B, false>(kp, work, alive_words, r2_next)) masked = true;
      if (masked) passes.template spatial<R, B, true>(kp, work, alive_words, r2_next);
    });
    // Written only as it changes: the marks of neighbouring chunks, which
    // other parts take, share its cache line.
    if (masked && lossy == 0) lossy = 1;
    for (std::uint64_t w : alive_words) count += static_cast<std::size_t>(__builtin_popcountll(w));
    reuse = reused();
    if (!masked && (!reuse || radii == Radii::compare || radii == Radii::skip)) passes.mark_alive(kp);
    // The deviations of the slopes and E kept with the momenta: written
    // where these are taken, read where they hold.
    const bool held = kept_momenta != nullptr;
    if (!reuse) passes.slopes_and_energy(0, kp, held ? dE_column : nullptr);
    if (masked && held)
      passes.template crossed<true, true>(kp, dE_column);
    else if (masked)
      passes.template crossed<true, false>(kp, dE_column);
    else if (held)
      passes.template crossed<false, true>(kp, dE_column);
    else
      passes.template crossed<false, false>(kp, dE_column);
    // Where only the slopes may have changed since the momenta were taken
    // (the same load of the chunk's records, the same records alive and the
    // same shifts of E and Pc), the sums of E, Pc, Pc^2, the masses, the
    // spins and N are those kept.
    energy = !reuse && energy_may_hold && std::equal(alive_words, alive_words + 4, kept_momenta->alive);
    if (energy) {
      passes.template momenta<false>(0, kp, false, false);
    } else if (!reuse) {
      passes.momenta(0, kp, false, false);
      passes.plain(0, kp);
    }
  } else {
    // Blocks of the chunk through the passes in turn, so that the columns a
    // pass writes are still in the first cache when the next one reads
    // them; each lane adds its entries in order whatever the blocks.  The
    // alive marks first: whether the momenta hold decides whether E - c_E
    // is taken.
    constexpr std::size_t block = Passes::block;
    count = passes.marks(alive_words);
    reuse = reused();
    for (std::size_t b0 = 0; b0 < kp; b0 += block) {
      const std::size_t b1 = std::min(kp, b0 + block);
      with_radii([&](auto r, auto b) {
        passes.template positions<decltype(r)::value, decltype(b)::value>(b0, b1, work);
      });
      if (!reuse) {
        passes.momenta(b0, b1, true, kept_momenta != nullptr);
        passes.plain(b0, b1);
        passes.template transverse<true>(b0, b1);
      } else {
        passes.template transverse<false>(b0, b1);
      }
      passes.longitudinal(b0, b1);
    }
  }
  out.count = static_cast<double>(count);
  out.in_range = true;
  std::copy(alive_words, alive_words + 4, out.alive);

  out.r2_written = radii == Radii::compare ? work.differ != 0
                   : radii == Radii::skip  ? !std::equal(alive_words, alive_words + 4, r2_alive)
                                           : true;
  // Radii kept in an earlier list that do not hold: those of this moment after all.
  if ((radii == Radii::compare || radii == Radii::skip) && out.r2_written) passes.write_radii(stream);

  // The sums that hold while the momenta do (ChunkMomenta::sums, in this
  // order): those of Pz, the spins, N and the masses, the deviations of Pc,
  // Px, Py, E, xp and yp, and the products of Pc, Px and Py with
  // themselves and of the slopes and E among themselves; the first 13 are
  // the momenta passes' (P_, S_), the others taken with the positions.
  // Where the momenta hold they are the kept ones, which the passes did not
  // take; else they are kept for the next moment.
  constexpr std::size_t kept_plain[6] = {vPz - vPz, vSx - vPz, vSy - vPz, vSz - vPz, vN - vPz, vmass - vPz};
  constexpr std::size_t kept_D[6] = {cPc, cPx, cPy, cE, cxp, cyp};
  constexpr std::size_t kept_M[9] = {21, 22, 23, 6, 8, 15, 10, 17, 20};
  constexpr bool slope_product[21] = {false, false, false, false, false, false, true,  false, true,  false, true,
                                      false, false, false, false, true,  false, true,  false, false, true};
  static_assert(6 + 6 + 9 == ChunkMomenta::kept_sums, "every kept sum in its place");
  auto each_kept = [&](auto&& move) {
    for (std::size_t j = 0; j < 6; ++j) move(out.plain[kept_plain[j]], j);
    for (std::size_t j = 0; j < 6; ++j) move(sums.D[kept_D[j]], 6 + j);
    for (std::size_t j = 0; j < 9; ++j) move(sums.M[kept_M[j]], 12 + j);
  };
  for (std::size_t v = 0; v < 5; ++v)
    if (!reuse || (v != cxp && v != cyp)) sums.D[v] = Passes::total(passes.D_[v]);
  for (std::size_t j = 0; j < 21; ++j)
    if (!reuse || !slope_product[j]) sums.M[j] = Passes::total(passes.M_[j]);
  if (reuse) {
    each_kept([&](double& sum, std::size_t j) { sum = kept_momenta->sums[j]; });
  } else {
    typedef typename Passes::Sums Sums;
    Sums const* lanes[15] = {&passes.P_[7], &passes.S_[1], &passes.S_[2], &passes.S_[3], &passes.S_[4],
                             &passes.S_[0], &passes.P_[1], &passes.P_[2], &passes.P_[3], &passes.P_[0],
                             nullptr,       nullptr,       &passes.P_[4], &passes.P_[5], &passes.P_[6]};
    // Those of the spins, N, the masses, Pc, E and Pc^2.
    constexpr bool energy_sum[15] = {false, true,  true,  true,  true,  true,  true, false,
                                     false, true,  false, false, true,  false, false};
    each_kept([&](double& sum, std::size_t j) {
      if (j < 15 && energy && energy_sum[j])
        sum = kept_momenta->sums[j];
      else if (j < 15 && lanes[j] != nullptr)
        sum = Passes::total(*lanes[j]);
    });
    if (kept_momenta != nullptr) {
      each_kept([&](double& sum, std::size_t j) { kept_momenta->sums[j] = sum; });
      std::copy(alive_words, alive_words + 4, kept_momenta->alive);
    }
  }
  double const* top = passes.largest_.v;
  out.largest = std::max(std::max(top[0], top[1]), std::max(top[2], top[3]));
  out.below = work.below;
  out.kept = work.kept;
}

bool has_fast_kernel() {
  static const bool fast = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return fast;
}

}  // namespace

void PassStatistics::add(std::size_t m, std::size_t group, std::size_t part, Particle const* records,
                         std::size_t begin, std::size_t end) {
  if (end - begin > chunk_size || end < begin || part >= threads_ || m >= moments_ || group >= layout_.count)
    ZLV::fail("PassStatistics::add() takes one chunk of a group, on a part and at a moment of the pass");
  if (repeats_[m]) return;  // the record of the moment before
  add_chunk(m, group, part, FromRecords(records + begin, end - begin), begin);
}

bool PassStatistics::add(std::size_t m, std::size_t group, std::size_t part, RecordColumns const& columns,
                         std::size_t begin) {
  if (!has_fast_kernel()) return false;
  if (columns.size() > chunk_size || part >= threads_ || m >= moments_ || group >= layout_.count)
    ZLV::fail("PassStatistics::add() takes one chunk of a group, on a part and at a moment of the pass");
  if (repeats_[m]) return true;  // the record of the moment before
  add_chunk(m, group, part, FromColumns(columns), begin);
  return true;
}

template <class Source>
void PassStatistics::add_chunk(std::size_t m, std::size_t group, std::size_t part, Source const& source,
                               std::size_t begin) {
  constexpr std::size_t stride = chunk_size + 8;  // entries per column: a chunk and a cache line, 32-byte multiples
  std::vector<double>& buffer = columns_[part];
  std::vector<unsigned short>& kept_entries = kept_[part];
  if (buffer.empty()) {
    buffer.assign((column_count + 1) * stride + 4, 0.0);  // the columns, then the squared radii
    kept_entries.assign(stride, 0);
  }
  double* base = buffer.data();
  base += (4 - (reinterpret_cast<std::uintptr_t>(base) / sizeof(double)) % 4) % 4;  // 32-byte aligned
  double* col[column_count];
  for (std::size_t j = 0; j < column_count; ++j) col[j] = base + j * stride;
  unsigned short* const rest = kept_entries.data();
  const std::size_t n = source.size();
  double* const full = full_list_ ? full_base_ + m * full_stride_ + begin : nullptr;
  if (m + 1 < moments_) {
    // The lines this chunk takes at the next moment asked for now (each
    // moment's far from this one's, and the chunk before of the group took
    // them a stretch ago), so that their loads and stores do not wait: its
    // group's record and its part's runs here (those two moments ahead, so
    // that the next moment's tell where its kept values go), its squared
    // radii by the kernel as it goes.
    for (std::size_t j = 0; j < record_size_; j += 8) __builtin_prefetch(group_record(m + 1, group) + j, 1);
    if (!full_list_) {
      if (m + 2 < moments_) {
        char const* ahead = reinterpret_cast<char const*>(&part_radii(m + 2, part));
        for (std::size_t j = 0; j < sizeof(PartRadii); j += 64) __builtin_prefetch(ahead + j, 1);
      }
      PartRadii const& next = part_radii(m + 1, part);
      for (std::size_t b = 0; b < most_bands; ++b)
        if (next.inside[b].capacity() > 0) __builtin_prefetch(next.inside[b].data() + next.inside[b].size(), 1);
    }
  }

  if (reference_index_ >= begin && reference_index_ < begin + n && !(as_given_ && m == 0) &&
      (reference_ == Reference::prefix || reference_ == Reference::single)) {
    const Entry p = source.entry(reference_index_ - begin);
    reference_state_[3 * m] = p.alive ? 1 : 0;
    reference_state_[3 * m + 1] = p.mass;
    reference_state_[3 * m + 2] = p.Pc;
  }

  // The group's record: [count, means (plain: 0), deviations (plain: sums),
  // co-moments about the means].  The shift of the moments is the group's
  // mean so far (or the chunk's first alive values), so that the deviations
  // stay small and equal values give exactly zero.
  double* r = group_record(m, group);
  if (begin == group_begin(group)) {
    std::fill(r, r + record_size_, 0.0);
    r[record_size_] = static_cast<double>(m);  // the list that holds the group's squared radii: this moment's
  }
  double* first = r + 1;
  double* sums = first + variables;
  double* M = sums + variables;
  const double before = r[0];
  double c[columns];
  std::size_t first_alive = 0;
  if (before > 0) {
    for (std::size_t v = 0; v < columns; ++v) c[v] = first[v];
  } else {
    while (first_alive < n && !source.entry(first_alive).alive) ++first_alive;
    if (first_alive == n) {
      if (full) std::fill(full, full + (n + 3) / 4 * 4, -1.0);  // up to a whole vector, as the kernel writes them
      return;
    }
    // The values the gathering pass takes, by the same operations.
    const Entry p = source.entry(first_alive);
    const double E = std::sqrt(p.mass * p.mass + p.Pc * p.Pc);
    const double d = std::sqrt(p.xp * p.xp + p.yp * p.yp + ZLV::mrad_per_rad * ZLV::mrad_per_rad);
    const double P_over_d = p.Pc / d;
    c[cx] = p.x;
    c[cxp] = p.xp;
    c[cy] = p.y;
    c[cyp] = p.yp;
    c[ct] = p.t;
    c[cE] = E;
    c[cPc] = p.Pc;
    c[cPx] = p.xp * P_over_d;
    c[cPy] = p.yp * P_over_d;
  }

  // Gather the records, the derived values, the plain sums and the radii.
  Bands const* const bands = full_list_ ? nullptr : &bands_[m];
  const double lowest = bands ? bands->edges.front() : 0.0;
  ChunkGather g;
  ChunkSums chunk;
  double* const radii2 = base + column_count * stride;  // with bands: the squared radii of the chunk
  if (Source::columns || has_fast_kernel()) {
    // The chunk's momenta of an earlier moment, where they may still hold.
    ChunkMomenta* kept = nullptr;
    double* E_column = col[cE];
    bool may_reuse = false, energy_may_hold = false;
    if (!momenta_.empty() && begin % chunk_size == 0) {
      kept = &momenta_[begin / chunk_size];
      E_column = momenta_dev_base_ + 3 * begin;
      const double shift[6] = {c[cE], c[cPc], c[cPx], c[cPy], c[cxp], c[cyp]};
      // Momenta kept by an earlier moment of this pass.
      const bool earlier = kept->moment >= 0 && kept->moment < static_cast<double>(m);
      may_reuse = earlier && kept->moment >= static_cast<double>(last_change_[m]) &&
                  std::equal(shift, shift + 6, kept->shift);
      if constexpr (Source::columns) {
        energy_may_hold = earlier && kept->stamp != 0 && kept->stamp == source.stamp() &&
                          shift[0] == kept->shift[0] && shift[1] == kept->shift[1];
        kept->stamp = source.stamp();
      } else {
        kept->stamp = 0;
      }
      kept->moment = static_cast<double>(m);
      std::copy(shift, shift + 6, kept->shift);
    }
    // The chunk's squared radii of an earlier moment, where they still hold.
    ChunkRadii* radii_from = nullptr;
    std::uint64_t const* r2_alive = nullptr;
    double const* r2_before = nullptr;
    if (!radii_from_.empty()) {
      radii_from = &radii_from_[begin / chunk_size];
      const double from = radii_from->moment;
      if (radii_kept_[m] != 0 && from >= 0 && from < static_cast<double>(m)) {
        if (from >= static_cast<double>(last_move_[m]))
          r2_alive = radii_from->alive;
        else
          r2_before = full_base_ + static_cast<std::size_t>(from) * full_stride_ + begin;
      }
    }
    const bool stream = full != nullptr && stream_r2_ && reinterpret_cast<std::uintptr_t>(full) % 32 == 0;
    double* const r2_out = full ? full : radii2;
    double* const next_full = full != nullptr && m + 1 < moments_ ? full + full_stride_ : r2_out;
    gather_fast(source, c, col, r2_out, next_full, bands != nullptr, lowest, rest, g, chunk, E_column,
                kept, may_reuse, energy_may_hold, stream, r2_alive, r2_before, lossy_[begin / chunk_size]);
    if (stream) _mm_sfence();  // the streamed radii before whatever part reads them
    if (radii_from != nullptr) {
      if (g.r2_written) {
        radii_from->moment = static_cast<double>(m);
        std::copy(g.alive, g.alive + 4, radii_from->alive);
      } else {
        r[record_size_] = radii_from->moment;
      }
    }
    if (g.count == 0) return;  // (a group's first chunk has an alive record)
  } else if constexpr (!Source::columns) {
    Particle const* const chunk_records = source.records();
    const bool avx2 = has_avx2();
    const std::size_t L = avx2 ? 4 : 2, kp = (n + L - 1) / L * L;
    if (avx2)
      gather_avx2(chunk_records, n, c, col, full, bands != nullptr, lowest, rest, g);
    else
      gather_sse2(chunk_records, n, c, col, full, bands != nullptr, lowest, rest, g);
    if (g.count == 0) return;  // (a group's first chunk has an alive record)
    if (!g.in_range) {
      // A sum of squares outside the range of the plain norms: E, Px, Py and
      // Pz again with them (E from the record's own mass).
      auto derive = [](Particle const& p, double& E, double& Px, double& Py) {
        const double P_over_d = p.Pc / ZLV::plain_hypot3(p.xp, p.yp, ZLV::mrad_per_rad);
        E = ZLV::plain_hypot(p.mass, p.Pc);
        Px = p.xp * P_over_d;
        Py = p.yp * P_over_d;
        return ZLV::mrad_per_rad * P_over_d;
      };
      if (before == 0) (void)derive(chunk_records[first_alive], c[cE], c[cPx], c[cPy]);
      g.plain[vPz - vPz] = 0;
      for (std::size_t i = 0; i < kp; ++i) {
        if (i < n && chunk_records[i].is_valid()) {
          g.plain[vPz - vPz] += derive(chunk_records[i], col[cE][i], col[cPx][i], col[cPy][i]);
        } else {
          col[cE][i] = c[cE];
          col[cPx][i] = c[cPx];
          col[cPy][i] = c[cPy];
        }
      }
    }
    if (avx2)
      chunk_sums_avx2(col, kp, c, chunk);
    else
      chunk_sums_sse2(col, kp, c, chunk);
    if (bands)
      for (std::size_t j = 0; j < g.kept; ++j) {
        const std::size_t i = rest[j];
        radii2[i] = col[cx][i] * col[cx][i] + col[cy][i] * col[cy][i];
      }
  }

  if (bands) {
    // The squared radii not below the lowest bound into their runs.
    PartRadii& radii = part_radii(m, part);
    std::vector<double> const& edges = bands->edges;
    const std::size_t nb = edges.size() / 2;
    if (nb > most_bands) ZLV::fail("PassStatistics: more radius bands than quantiles");
    if (radii.run_count == 0) {
      radii.run_count = 2 + 3 * nb;
      // A part's share of the values inside a band, with room (the parts
      // of a pass take about equal parts of the records).
      for (std::size_t b = 0; b < nb && b < bands->share.size(); ++b)
        radii.inside[b].reserve(
            static_cast<std::size_t>(1.5 * bands->share[b] * static_cast<double>(n_) / static_cast<double>(threads_)) +
            chunk_size);
    }
    radii.runs[0] += g.below;
    radii.largest = std::max(radii.largest, g.largest);
    // A value's place among the bounds without a branch on it: the number p
    // of bounds below it is odd (2b + 1) inside band b and even (2b) in the
    // gap below band b (2 nb above the last).  The counts of the places are
    // nine-bit fields of one word, in a register (a chunk has at most 256
    // values), and each value is written to the row of its place (those of
    // the gaps are not read).  A value equal to a bound, or NaN, is rare and
    // takes the runs in turn.
    constexpr std::size_t places = 2 * most_bands + 1;
    static_assert(chunk_size < 512 && 9 * places <= 64, "the counts fit in their fields");
    const double inf = std::numeric_limits<double>::infinity();
    double e[2 * most_bands];
    for (std::size_t k = 0; k < 2 * most_bands; ++k) e[k] = k < 2 * nb ? edges[k] : inf;
    double stage[places][chunk_size];
    std::uint64_t counts = 0;
    auto one_by_one = [&](double v) {
      if (std::isnan(v)) {
        ++radii.runs[radii.run_count - 1];
        return;
      }
      for (std::size_t b = 0; b < nb; ++b) {
        const double lo = edges[2 * b], hi = edges[2 * b + 1];
        if (v < lo) {
          ++radii.runs[3 * b];  // the gap below band b
          return;
        }
        if (v == lo) {
          ++radii.runs[1 + 3 * b];
          return;
        }
        if (v < hi) {
          radii.inside[b].push_back(v);
          return;
        }
        if (v == hi) {
          ++radii.runs[2 + 3 * b];
          return;
        }
      }
      ++radii.runs[3 * nb];  // above the last band
    };
    if (nb == 1) {
      // One band (those of the quantiles merged, the most frequent case):
      // the two counts in registers of their own.  A kept value is not
      // below the lowest bound; one below it goes the rare way too.
      double* const out = stage[1];
      std::size_t in_band = 0, above = 0;
      for (std::size_t j = 0; j < g.kept; ++j) {
        const double v = radii2[rest[j]];
        if (__builtin_expect(((v == e[0]) | (v == e[1]) | (v != v)) | (v < e[0]), 0)) {
          one_by_one(v);
          continue;
        }
        const bool in = v < e[1];
        out[in_band] = v;
        in_band += in ? 1 : 0;
        above += in ? 0 : 1;
      }
      radii.inside[0].insert(radii.inside[0].end(), out, out + in_band);
      radii.runs[3] += above;
    } else {
      for (std::size_t j = 0; j < g.kept; ++j) {
        const double v = radii2[rest[j]];
        const bool rare = ((v == e[0]) | (v == e[1]) | (v == e[2]) | (v == e[3]) | (v == e[4]) | (v == e[5])) |
                          (v != v);
        if (__builtin_expect(rare, 0)) {
          one_by_one(v);
          continue;
        }
        const unsigned p = static_cast<unsigned>(v > e[0]) + static_cast<unsigned>(v > e[1]) +
                           static_cast<unsigned>(v > e[2]) + static_cast<unsigned>(v > e[3]) +
                           static_cast<unsigned>(v > e[4]) + static_cast<unsigned>(v > e[5]);
        stage[p][(counts >> (9 * p)) & 511] = v;
        counts += std::uint64_t(1) << (9 * p);
      }
      auto count = [&](std::size_t p) { return static_cast<std::size_t>((counts >> (9 * p)) & 511); };
      for (std::size_t b = 0; b < nb; ++b)
        radii.inside[b].insert(radii.inside[b].end(), stage[2 * b + 1], stage[2 * b + 1] + count(2 * b + 1));
      for (std::size_t b = 0; b <= nb; ++b) radii.runs[3 * b] += count(2 * b);
    }
  }

  const double count = g.count, total = before + count;

  // The chunk's means and co-moments about them, merged with the group's
  // (Chan, Golub and LeVeque).  The chunk's products come in the record's
  // order (BlockMoments::product_index: the triangle of the full variables
  // row by row, then the diagonal ones).
  double mean[columns], delta[columns];
  for (std::size_t v = 0; v < columns; ++v) {
    mean[v] = c[v] + chunk.D[v] / count;
    delta[v] = before > 0 ? mean[v] - first[v] : 0.0;
  }
  const double weight = before * count / total, share = count / total, per_count = 1 / count;
  std::size_t j = 0;
  for (std::size_t a = 0; a < full_variables; ++a)
    for (std::size_t b = a; b < full_variables; ++b, ++j)
      M[j] += (chunk.M[j] - chunk.D[a] * chunk.D[b] * per_count) + weight * delta[a] * delta[b];
  for (std::size_t v = full_variables; v < columns; ++v, ++j)
    M[j] += (chunk.M[j] - chunk.D[v] * chunk.D[v] * per_count) + weight * delta[v] * delta[v];
  for (std::size_t v = 0; v < columns; ++v) first[v] = before > 0 ? first[v] + delta[v] * share : mean[v];
  for (std::size_t v = vPz; v < variables; ++v) sums[v] += g.plain[v - vPz];
  r[0] = total;
}

RadiusQuantiles PassStatistics::band_quantiles(std::size_t m, std::size_t n, bool& missed) const {
  // The runs of every part added up, each order statistic found in its run.
  RadiusQuantiles radii;
  std::vector<double> const& edges = bands_[m].edges;
  const std::size_t bands = edges.size() / 2;
  std::vector<std::size_t> runs(2 + 3 * bands, 0), inside(bands, 0);
  double largest = -1;
  for (std::size_t part = 0; part < threads_; ++part) {
    PartRadii const& pr = part_radii(m, part);
    if (pr.run_count == 0) continue;
    for (std::size_t j = 0; j < runs.size(); ++j) runs[j] += pr.runs[j];
    for (std::size_t b = 0; b < bands; ++b) inside[b] += pr.inside[b].size();
    largest = std::max(largest, pr.largest);
  }
  const std::size_t nan = runs.back();
  radii.rmax = nan > 0 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(largest);
  const double g = static_cast<double>(n - 1);
  double* const slots[3] = {&radii.rmax90, &radii.rmax99, &radii.rmax99p9};
  // Per quantile its value, or the band and the rank among the band's kept
  // values that hold it (selected below, a band's ranks at once).
  std::size_t in_band[3], rank[3];
  double value[3];
  for (std::size_t q = 0; q < 3; ++q) {
    // The run that holds position t of the ascending order: gap 0, then per
    // band its lower bound, its kept values, its upper bound and the gap
    // above it, then NaN.
    const std::size_t t = static_cast<std::size_t>(std::floor(quantiles[q] * g));
    std::size_t before = runs[0];
    in_band[q] = bands;
    value[q] = edges.front();  // a position in a gap: the nearest bound
    bool in_gap = t < before;
    for (std::size_t b = 0; b < bands && !in_gap; ++b) {
      const std::size_t lower = runs[1 + 3 * b], kept = inside[b], upper = runs[2 + 3 * b];
      if (t < before + lower) {
        value[q] = edges[2 * b];
        break;
      }
      before += lower;
      if (t < before + kept) {
        in_band[q] = b;
        rank[q] = t - before;
        break;
      }
      before += kept;
      if (t < before + upper) {
        value[q] = edges[2 * b + 1];
        break;
      }
      before += upper;
      if (b + 1 == bands && t >= n - nan) {
        value[q] = std::numeric_limits<double>::quiet_NaN();
        break;
      }
      if (t < before + runs[3 + 3 * b]) {
        value[q] = edges[2 * b + 1];
        in_gap = true;
      }
      before += runs[3 + 3 * b];
    }
    missed = missed || in_gap;
  }
  // The kept values of a band lie between its bounds, and below the largest
  // value (the last band's upper bound may be infinite).
  for (std::size_t b = 0; b < bands; ++b) {
    std::size_t ranks[3], which[3], count = 0;
    for (std::size_t q = 0; q < 3; ++q)
      if (in_band[q] == b) {
        ranks[count] = rank[q];
        which[count++] = q;
      }
    if (count == 0) continue;
    std::vector<double const*> lists;
    std::vector<std::size_t> sizes;
    for (std::size_t part = 0; part < threads_; ++part) {
      PartRadii const& pr = part_radii(m, part);
      if (pr.run_count == 0 || pr.inside[b].empty()) continue;
      lists.push_back(pr.inside[b].data());
      sizes.push_back(pr.inside[b].size());
    }
    double selected[3];
    select_in_union(lists.data(), sizes.data(), lists.size(), edges[2 * b], std::min(edges[2 * b + 1], largest),
                    ranks, count, selected);
    for (std::size_t j = 0; j < count; ++j) value[which[j]] = selected[j];
  }
  for (std::size_t q = 0; q < 3; ++q) *slots[q] = std::sqrt(value[q]);
  return radii;
}

Bunch6d_info PassStatistics::record(std::size_t m, double S_m, BlockMoments& moments, RadiusQuantiles& previous,
                                    bool radii_before, bool& reference_lost, bool& missed) const {
  // moments: one block per group, its records read in place.
  moments.read_records(group_record(m, 0), moments_ * record_stride());
  moments.summarise();
  const double count = moments.count();
  if (count == 0) {
    // No alive record: get_info of the bunch as given (which still holds
    // records) says that it takes the centroid.
    reference_lost = as_given_ && m == 0 && n_ > 0 && given_has_id0_;
    Bunch6d_info info;
    info.S = S_m;
    return info;
  }
  const std::size_t n = static_cast<std::size_t>(count);

  RadiusQuantiles radii;
  if (radii_before) {
    // Those of the moment before (finish copies them).
  } else if (full_list_) {
    // The records that were not alive hold -1, below every squared radius.
    // The next moment's radii are much the same: its bands about these.
    radii = radius_quantiles_near(full_base_ + m * full_stride_, n_, n_ - n, previous);
    previous = radii;
  } else {
    radii = band_quantiles(m, n, missed);
  }

  Gathered g{moments, {}, false, 0, 0, radii};
  const std::size_t centroid_of[acount] = {vx, vxp, vy, vyp, vt, vPc, vmass};
  for (std::size_t j = 0; j < acount; ++j) g.c[j] = moments.mean(centroid_of[j]);
  if (as_given_ && m == 0) {
    g.reference = given_reference_[0] != 0;
    g.m0 = given_reference_[1];
    g.P0 = given_reference_[2];
    reference_lost = !g.reference && given_has_id0_;
  } else if ((reference_ == Reference::prefix || reference_ == Reference::single) && reference_state_[3 * m] != 0) {
    g.reference = true;
    g.m0 = reference_state_[3 * m + 1];
    g.P0 = reference_state_[3 * m + 2];
  } else {
    reference_lost = has_id0_;
  }
  return assemble(S_m, g);
}

void PassStatistics::finish(std::vector<double> const& S_m, std::vector<char>& reference_lost, Bunch6d_info* infos,
                            std::size_t stride) {
  std::vector<char> lost(moments_, 0), missed(moments_, 0), radii_before(moments_, 0);
  if (single_infos_ != nullptr) {
    // take() wrote every record, S included (a second pass over the
    // records, one cache line each, would cost as much as writing them).
    if (infos != single_infos_ || stride != single_stride_)
      ZLV::fail("PassStatistics::finish() of a pass over one record takes the records where start() placed them");
    for (std::size_t m = 0; m < moments_; ++m)
      if (!repeats_[m]) lost[m] = single_lost_[m];
  } else {
    if (!radii_from_.empty())
      for_moment_blocks(moments_, 4, ZLV::threads_for_call(), [&](std::size_t, std::size_t m0, std::size_t m1) {
        // The lists of the moments whose groups left their squared radii in
        // an earlier moment's list: those entries copied from there (a list
        // is read here only where its own moment wrote it); a moment none of
        // whose groups wrote them has the radii of the moment before.
        for (std::size_t m = m0; m < m1; ++m) {
          if (repeats_[m]) continue;
          bool none = m > 0;
          for (std::size_t g = 0; g < layout_.count && none; ++g)
            none = group_record(m, g)[record_size_] != static_cast<double>(m);
          if (none) {
            radii_before[m] = 1;
            continue;
          }
          for (std::size_t g = 0; g < layout_.count; ++g) {
            const double from = group_record(m, g)[record_size_];
            if (from == static_cast<double>(m)) continue;
            double const* source = full_base_ + static_cast<std::size_t>(from) * full_stride_;
            std::copy(source + group_begin(g), source + group_end(g), full_base_ + m * full_stride_ + group_begin(g));
          }
        }
      });
    // Per part: one set of block moments, refilled for each moment, and the
    // radius quantiles of the last moment it took (where the next moment's
    // selection looks first; the values do not depend on it).
    struct PartWork {
      BlockMoments moments;
      RadiusQuantiles previous;
    };
    const std::size_t threads = ZLV::threads_for_call();
    std::vector<std::unique_ptr<PartWork>> part_work(threads);
    for_moment_blocks(moments_, 4, threads, [&](std::size_t part, std::size_t m0, std::size_t m1) {
      std::unique_ptr<PartWork>& work = part_work[part];
      if (!work)
        work.reset(new PartWork{
            BlockMoments(BlockMoments::Given{}, layout_.count, full_variables, diagonal_variables, variables - vPz),
            RadiusQuantiles()});
      BlockMoments& moments = work->moments;
      RadiusQuantiles& previous = work->previous;
      // The groups' records of the moments read next asked for a few
      // moments ahead: a group's records follow each other moment by
      // moment, so a moment's lie a group's worth apart, and the pass's own
      // lists have long pushed them out to the far caches; read one by one,
      // each would wait for its load.  Into the second-level cache: the
      // lists of radii read in between would push them out of the first.
      constexpr std::size_t moments_ahead = 3;
      // (Beyond the block too: the part takes the next block as often as
      // not, and on one thread always.)
      std::size_t asked = m0;  // the moments before it asked for
      auto ask = [&] {
        while (asked < moments_ && repeats_[asked]) ++asked;
        if (asked == moments_) return;
        for (std::size_t g = 0; g < layout_.count; ++g) {
          char const* next = reinterpret_cast<char const*>(group_record(asked, g));
          for (std::size_t j = 0; j < record_stride() * sizeof(double); j += 64) __builtin_prefetch(next + j, 0, 2);
        }
        ++asked;
      };
      for (std::size_t k = 0; k < moments_ahead; ++k) ask();
      for (std::size_t m = m0; m < m1; ++m) {
        if (repeats_[m]) continue;
        ask();
        bool l = false, b = false;
        infos[m * stride] = record(m, S_m[m], moments, previous, radii_before[m] != 0, l, b);
        lost[m] = l ? 1 : 0;
        missed[m] = b ? 1 : 0;
      }
    });
  }
  for (std::size_t m = 1; m < moments_; ++m)
    if (repeats_[m]) {
      infos[m * stride] = infos[(m - 1) * stride];
      infos[m * stride].S = S_m[m];
      lost[m] = lost[m - 1];
      missed[m] = missed[m - 1];
    } else if (radii_before[m]) {
      Bunch6d_info const& before = infos[(m - 1) * stride];
      Bunch6d_info& info = infos[m * stride];
      info.rmax = before.rmax;
      info.rmax90 = before.rmax90;
      info.rmax99 = before.rmax99;
      info.rmax99p9 = before.rmax99p9;
    }
  for (std::size_t m = 0; m < moments_; ++m)
    if (missed[m])
      ZLV::warning() << "a radius quantile of the transport-table row at S = " << S_m[m]
                     << " m fell outside the bands of its sample; the nearest bound is recorded\n";
  reference_lost = lost;
  records_.reset();
  record_base_ = nullptr;
  std::vector<ChunkMomenta>().swap(momenta_);
  std::vector<ChunkRadii>().swap(radii_from_);
  momenta_dev_.reset();
  momenta_dev_base_ = nullptr;
  std::vector<char>().swap(lossy_);
  full_r2_.reset();
  give_radii_back();
}

PassStatistics::KeptRadii& PassStatistics::kept_radii() {
  static thread_local KeptRadii kept;
  return kept;
}

void PassStatistics::take_radii(std::size_t count) {
  give_radii_back();
  KeptRadii& kept = kept_radii();
  if (!kept.held) {  // (held: a pass inside a pass on this thread takes lists of its own)
    kept.held = true;
    radii_held_ = &kept;
    radii_.swap(kept.radii);
  }
  if (radii_.size() < count) radii_.resize(count);
  // Each entry as a new one, but for the capacity of its lists.
  for (std::size_t k = 0; k < count; ++k) {
    PartRadii& r = radii_[k];
    std::vector<double> lists[most_bands];
    for (std::size_t b = 0; b < most_bands; ++b) lists[b].swap(r.inside[b]);
    r = PartRadii();
    for (std::size_t b = 0; b < most_bands; ++b) {
      lists[b].clear();
      r.inside[b].swap(lists[b]);
    }
  }
}

void PassStatistics::give_radii_back() {
  if (radii_held_ == nullptr || radii_held_ != &kept_radii()) {
    // Lists of its own, or (made on another thread) its thread's slot left
    // alone, held: that thread's later passes take lists of their own.
    std::vector<PartRadii>().swap(radii_);
    radii_held_ = nullptr;
    return;
  }
  // Kept up to twice the budget of a pass with bands (budget()), freed
  // beyond (the lists of a bunch of some 10^7 records).
  constexpr std::size_t kept_bytes = std::size_t(128) << 20;
  std::size_t bytes = radii_.capacity() * sizeof(PartRadii);
  for (PartRadii const& r : radii_)
    for (std::vector<double> const& v : r.inside) bytes += v.capacity() * sizeof(double);
  if (bytes <= kept_bytes) radii_held_->radii.swap(radii_);
  std::vector<PartRadii>().swap(radii_);
  radii_held_->held = false;
  radii_held_ = nullptr;
}

void PassStatistics::warn_reference_lost() { warn_centroid_reference(ZLV::MissingReference::lost); }

}  // namespace bunch_statistics
}  // namespace ZLV
