#ifndef ZELVO_BEAM_BUNCH_STATISTICS_HPP
#define ZELVO_BEAM_BUNCH_STATISTICS_HPP

// Helpers of the bunch statistics records (Bunch6d_info, Bunch6dT_info).

#include <cstddef>
#include <vector>

#include "numerics/matrix_nd.hpp"
#include "runtime/parallel_for.hpp"

// Determinant of a square symmetric matrix as the product of its eigenvalues
// (GSL's symmetric eigen-solver, which destroys its input: hence the copy).
// 0 for an empty or non-square matrix or when the workspace cannot be
// allocated.  A covariance matrix is positive semi-definite, so this is the
// product of non-negative numbers up to rounding.
double symmetric_determinant(MatrixNd M);

namespace ZLV {
namespace bunch_statistics {

// Radii of the transverse distribution, mm.
struct RadiusQuantiles {
  double rmax = 0, rmax90 = 0, rmax99 = 0, rmax99p9 = 0;
};

// From the squared radii (mm^2) of the selected particles, reordered here:
// with L the list in ascending order and g = m - 1 for m entries,
// rmax = sqrt(L[g]) and rmaxP = sqrt(L[floor(P g)]) for P = 0.9, 0.99,
// 0.999.  An empty list gives zeros.  A NaN radius ranks after every number
// (so rmax is NaN and the quantiles below it stay meaningful).
RadiusQuantiles radius_quantiles(std::vector<double>& radii2);

// The pass over the records does enough arithmetic per record for the
// hardware to fall behind in fetching the next ones: it asks for the record
// prefetch_distance ahead itself (every cache line of it; a hint, which
// never faults).
constexpr std::size_t prefetch_distance = 12;
template <class Record>
inline void prefetch(Record const* record) {
  char const* bytes = reinterpret_cast<char const*>(record);
  for (std::size_t offset = 0; offset < sizeof(Record) + 63; offset += 64) __builtin_prefetch(bytes + offset);
}

// Means and second moments of a bunch in one pass over its records.
//
// The records are cut into blocks of block_size, fixed whatever the thread
// count; the blocks are filled in parallel and combined in block order, so
// every result depends on the records alone, bit for bit.  Within a block the
// selected particles' values are gathered into a small work buffer (a column
// of block_size entries per variable with second moments).  The block mean is
// its first value
// plus the mean deviation from it, so equal values have exactly that mean
// and exactly zero spread; the columns are centred on it and multiplied out.
// Blocks are then combined exactly (Chan, Golub and LeVeque's update, taken
// about any centre c):
//   sum_i (a_i - c_a)(b_i - c_b) = sum_blocks [M_ab + k (mean_a - c_a)(mean_b - c_b)],
// M_ab being the block's co-moment about its means and k its count.  No
// per-particle copy of the bunch outlives the call.
//
// Variables 0 ... full-1 get every co-moment among them, the next `diagonal`
// variables only their own second moment, the last `plain` ones only a mean.
class BlockMoments {
 public:
  static constexpr std::size_t block_size = 512;
  // Distance of the columns in the work buffer: a block and one cache line,
  // so that the columns do not all fall into the same cache set.
  static constexpr std::size_t column_stride = block_size + 8;

  BlockMoments(std::size_t records, std::size_t full, std::size_t diagonal, std::size_t plain);

  std::size_t blocks() const { return blocks_; }
  // Records [begin, end) of block b.
  std::size_t block_begin(std::size_t b) const { return b * block_size; }
  std::size_t block_end(std::size_t b) const;
  // Entries of the work buffer: one column per variable with second moments.
  std::size_t buffer_size() const { return (full_ + diagonal_) * column_stride; }

  // Block b holds k selected particles: columns[v * column_stride + i] is
  // variable v of the i-th of them (v < full + diagonal), plain_sums[j] the
  // sum of plain variable full + diagonal + j over them.  The columns are
  // overwritten.
  void finish_block(std::size_t b, std::size_t k, double* columns, double const* plain_sums);

  // Once run() has finished every block:
  double count() const { return count_; }  // selected particles
  std::size_t count(std::size_t b) const;  // of block b
  // Sum and mean (0 without a selection) of variable v over the selection,
  // compensated over the blocks; the mean of equal values is that value.
  double sum(std::size_t v) const;
  double mean(std::size_t v) const;
  // sum over the selection of (a - c_a)(b - c_b) for full variables a, b;
  // with a == b also for the diagonal ones.
  double comoment(std::size_t a, std::size_t b, double c_a, double c_b) const;

  // Runs fill(b, buffer) for every block, in parallel over the blocks; each
  // part has its own buffer of buffer_size() entries.
  template <class Fill>
  void run(Fill&& fill) {
    ZLV::parallel_for(blocks_, [&](std::size_t, std::size_t first, std::size_t last) {
      std::vector<double> buffer(buffer_size());
      for (std::size_t b = first; b < last; ++b) fill(b, buffer.data());
    });
    summarise();
  }

  // Moves the entries that block b wrote from values[block_begin(b)] on
  // (count(b) of them) together in block order and truncates values to
  // count(): the radii of the selection as one compact list.
  void compact(std::vector<double>& values) const;

 private:
  std::size_t product_index(std::size_t a, std::size_t b) const;
  void summarise();  // the count and the block means, once every block is finished
  double const* record(std::size_t b) const { return records_.data() + b * record_size_; }
  double block_mean(std::size_t b, std::size_t v) const { return block_means_[b * variables_ + v]; }

  std::size_t records_count_, full_, diagonal_, plain_, variables_, products_, record_size_, blocks_;
  // Per block: count, the first value and the sum of the deviations from it
  // of every variable (0 and the plain sum for a plain variable), the co-moments about the block means (upper triangle
  // of the full variables row by row, then the diagonal ones).
  std::vector<double> records_;
  std::vector<double> block_means_;  // per block and variable; 0 for a block without a selected particle
  double count_ = 0;
};

}  // namespace bunch_statistics
}  // namespace ZLV

#endif
