#ifndef ZELVO_BEAM_BUNCH_INFO_STEPS_HPP
#define ZELVO_BEAM_BUNCH_INFO_STEPS_HPP

// The steps that the statistics of the s-based and of the time-based bunch
// (Bunch6d::get_info, Bunch6dT::get_info) share: the one pass over the
// records into block moments, the search for the reference record, the
// covariance matrix from the moments, its emittances with and without the
// part correlated with the momentum variable, and the radii.  Each bunch
// keeps its own variables, units and Twiss forms.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "beam/bunch_statistics.hpp"
#include "numerics/matrix_nd.hpp"

namespace ZLV {
namespace bunch_statistics {

// Per block, what a pass keeps of every record whatever the selector (the
// s-based bunch: the sums of its centroid).  NoRecordSums keeps nothing.
struct NoRecordSums {
  template <class Record>
  void add(Record const&) {}
  void finish(std::size_t) {}
};

// The one pass over the records [0, N): for each block the first record
// with id 0 (N when none) goes to first_id0[b]; every record goes to the
// block's record sums (RecordSums: add(record), finish(b) at the block's
// end; one object per block); a record the selector takes gives its values
// (values_of(record, v) fills v[0 ... variables-1] and returns the squared
// radius, mm^2), the first `columns` of them into the block's columns, the
// rest into its plain sums.  The squared radii of the selection end in
// radii2, compacted.
template <std::size_t columns, std::size_t variables, class RecordSums, class Record, class Selector,
          class ValuesOf, class MakeSums>
void gather(BlockMoments& moments, Record const* records, std::size_t N, Selector const& sel,
            std::vector<double>& radii2, std::vector<std::size_t>& first_id0, ValuesOf&& values_of,
            MakeSums&& make_sums) {
  const std::size_t B = moments.column_stride;
  first_id0.assign(moments.blocks(), N);
  radii2.resize(N);
  double* const all_radii2 = radii2.data();
  moments.run([&](std::size_t b, double* buffer) {
    double* column[columns];
    for (std::size_t j = 0; j < columns; ++j) column[j] = buffer + j * B;
    double plain_sum[variables - columns] = {};
    RecordSums sums = make_sums();
    double* const block_radii2 = all_radii2 + moments.block_begin(b);
    std::size_t k = 0, id0 = N;
    for (std::size_t i = moments.block_begin(b), end = moments.block_end(b); i < end; ++i) {
      Record const& p = records[i];
      prefetch(records + std::min(i + prefetch_distance, end - 1));
      if (p.get_id() == 0 && id0 == N) id0 = i;
      sums.add(p);
      if (!sel(p)) continue;
      double v[variables];
      const double r2 = values_of(p, v);
      for (std::size_t j = 0; j < columns; ++j) column[j][k] = v[j];
      for (std::size_t j = columns; j < variables; ++j) plain_sum[j - columns] += v[j];
      block_radii2[k] = r2;
      ++k;
    }
    moments.finish_block(b, k, buffer, plain_sum);
    sums.finish(b);
    first_id0[b] = id0;
  });
  moments.compact(radii2);
}

// The first record with id 0 over the blocks, N when none.
inline std::size_t first_of_blocks(std::vector<std::size_t> const& first_id0, std::size_t N) {
  std::size_t id0 = N;
  for (std::size_t b = 0; b < first_id0.size() && id0 == N; ++b) id0 = first_id0[b];
  return id0;
}

// The covariance matrix of variables 0 ... 5 about centre, with Bessel's
// factor bessel; row and column 5 are multiplied by scale_5 (the unit of
// the sixth variable).
inline MatrixNd covariance6(BlockMoments const& moments, double const* centre, double bessel, double scale_5) {
  MatrixNd Sigma(6, 6);
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t k = j; k < 6; ++k) {
      double s = moments.comoment(j, k, centre[j], centre[k]) * bessel;
      if (k == 5) s *= scale_5;
      if (j == 5) s *= scale_5;
      Sigma(j, k) = s;
      Sigma(k, j) = s;
    }
  return Sigma;
}

// The sixth root of |det Sigma| and the fourth root of the |det| of its
// transverse 4x4 block: the 6d and 4d emittances before their units.
struct RootDeterminants {
  double of6, of4;
};
inline RootDeterminants root_determinants(MatrixNd const& Sigma) {
  MatrixNd Sigma4(4, 4);
  for (std::size_t j = 0; j < 4; ++j)
    for (std::size_t k = 0; k < 4; ++k) Sigma4(j, k) = Sigma(j, k);
  return {std::pow(std::fabs(symmetric_determinant(Sigma)), 1.0 / 6),
          std::pow(std::fabs(symmetric_determinant(Sigma4)), 1.0 / 4)};
}

// The projected rms emittance of the plane (a, b): sqrt(S_aa S_bb - S_ab^2).
inline double projected_emittance(MatrixNd const& S, std::size_t a, std::size_t b) {
  return std::sqrt(S(a, a) * S(b, b) - S(a, b) * S(a, b));
}

// The same without the part of the motion correlated with variable d:
// sqrt(det of the (a, b, d) block / S_dd).
inline double uncorrelated_emittance(MatrixNd const& S, std::size_t a, std::size_t b, std::size_t d) {
  const double Saa = S(a, a), Sab = S(a, b), Sad = S(a, d), Sbb = S(b, b), Sbd = S(b, d), Sdd = S(d, d);
  const double D = Saa * Sbb * Sdd - Sab * Sab * Sdd - Saa * Sbd * Sbd + 2 * Sab * Sad * Sbd - Sad * Sad * Sbb;
  return std::sqrt(D / Sdd);
}

// S_ab less its part correlated with variable d (the Schur complement of d).
inline double uncorrelated_covariance(MatrixNd const& S, std::size_t a, std::size_t b, std::size_t d) {
  return S(a, b) - S(a, d) * S(b, d) / S(d, d);
}

// The radii and the transmission of a record.
template <class Info>
void set_radii(Info& info, RadiusQuantiles const& radii, double transmission) {
  info.rmax = radii.rmax;
  info.rmax90 = radii.rmax90;
  info.rmax99 = radii.rmax99;
  info.rmax99p9 = radii.rmax99p9;
  info.transmission = transmission;
}

}  // namespace bunch_statistics
}  // namespace ZLV

#endif
