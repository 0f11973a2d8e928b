#ifndef ZELVO_BEAM_BUNCH_STATISTICS_HPP
#define ZELVO_BEAM_BUNCH_STATISTICS_HPP

// Helpers of the bunch statistics records (Bunch6d_info, Bunch6dT_info).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "beam/bunch6d_info.hpp"
#include "beam/kahan_sum.hpp"
#include "beam/particle.hpp"
#include "beam/record_columns.hpp"
#include "beam/statistics_scratch.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/parallel_for.hpp"

// Determinant of a square symmetric matrix: for a positive definite one of
// up to 8 rows (the covariance of a bunch spread in every variable) the
// product of the pivots of Gaussian elimination, which needs no pivoting
// there; else the product of its eigenvalues (GSL's symmetric eigen-solver,
// on a copy).  0 for an empty or non-square matrix or when the workspace
// cannot be allocated.  A covariance matrix is positive semi-definite, so
// this is the product of non-negative numbers up to rounding.
double symmetric_determinant(MatrixNd const& M);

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
// (so rmax is NaN and the quantiles below it stay meaningful).  parallel
// false: on the calling thread alone (inside a loop part).  With `skipped`,
// that many entries of the list rank below every other one (markers of
// records that are not part of the selection) and the quantiles are those
// of the others.  threshold (parallel false, a number): a first guess of a
// squared radius a little below the 90 % quantile (that of a neighbouring
// list) for the cut to the top of a long list; any value gives the same
// result, a good one saves the sampling.
RadiusQuantiles radius_quantiles(double* radii2, std::size_t m, bool parallel = true, std::size_t skipped = 0,
                                 double threshold = std::numeric_limits<double>::quiet_NaN());
inline RadiusQuantiles radius_quantiles(std::vector<double>& radii2, bool parallel = true, std::size_t skipped = 0,
                                        double threshold = std::numeric_limits<double>::quiet_NaN()) {
  return radius_quantiles(radii2.data(), radii2.size(), parallel, skipped, threshold);
}

// The k-th smallest entry (from 0) of v[0, n), which holds numbers only (no
// NaN): v and other, each with room for n + 4 entries, are overwritten.
// With AVX2 a selection by partitions without a branch on the values, else
// std::nth_element; the value is the order statistic either way.
double select_number(double* v, std::size_t n, std::size_t k, double* other);

// The order statistics k[0] <= k[1] <= ... <= k[count - 1] (from 0) of the
// union of `parts` lists of numbers (lists[j] of sizes[j] entries, no NaN),
// every one of them in [lo, hi], into out[0, count).  One pass counts the
// entries in narrow bins of [lo, hi] (a bin is a monotone function of the
// value, so the order statistics of the union are those of their bins), a
// second gathers the few entries of the bins that hold them, and each is
// selected among those; where [lo, hi] is not a finite range, or the union
// is short, the union is gathered and each selected in it.  On the calling
// thread.
void select_in_union(double const* const* lists, std::size_t const* sizes, std::size_t parts, double lo, double hi,
                     std::size_t const* k, std::size_t count, double* out);

// The same on the calling thread from the quantiles of a neighbouring list
// (the row before): one pass counts the entries below 0.8 of the
// neighbour's 90 % quantile (in r^2) and copies the others out, those are
// sorted into narrow bands about each of its squared quantiles, and each
// order statistic is selected among the few in its band; where one lies
// outside its band, among the copied entries, and below them the same with
// a cut at half that quantile, then by radius_quantiles with a cut below
// it.  Any neighbour gives the same result.
RadiusQuantiles radius_quantiles_near(double* radii2, std::size_t m, std::size_t skipped,
                                      RadiusQuantiles const& neighbour);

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
  // `blocks` blocks whose records are given from outside (read_records),
  // then summarise().
  struct Given {};
  BlockMoments(Given, std::size_t blocks, std::size_t full, std::size_t diagonal, std::size_t plain);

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

  // The records of blocks given from outside, read where they are: block
  // b's at records + b * stride (stride >= record_size()), held there until
  // the last call that reads them.  A record: its count, then per variable
  // a first value, then per variable the sum of the deviations from it (a
  // plain variable: 0, then its sum), then the co-moments about the block
  // means (product order, see product_index).  A block whose mean is known
  // puts it as the first value and 0 as the sum of deviations.  Then
  // summarise().
  std::size_t record_size() const { return record_size_; }
  void read_records(double const* records, std::size_t stride) {
    given_ = records;
    given_stride_ = stride;
  }
  void summarise();  // the count, the block means and the means
  // Index of the co-moment of variables a and b within a record's co-moments.
  std::size_t product_index(std::size_t a, std::size_t b) const;

  // Moves the entries that block b wrote from values[block_begin(b)] on
  // (count(b) of them) together in block order and truncates values to
  // count(): the radii of the selection as one compact list.
  void compact(std::vector<double>& values) const;

 private:
  double const* record(std::size_t b) const {
    return given_ != nullptr ? given_ + b * given_stride_ : records_.data() + b * record_size_;
  }
  double block_mean(std::size_t b, std::size_t v) const { return block_means_[b * variables_ + v]; }
  void take_about_means();
  // The mean of variable v of record r (a count above 0): its first value
  // plus the mean deviation, the division left out where the deviation is 0
  // (a known mean; the same bits: a + (+-0) / k is a + (+-0)).
  double block_mean_of(double const* r, std::size_t v) const {
    const double first = r[1 + v], deviation = r[1 + variables_ + v];
    return deviation == 0 ? first + deviation : first + deviation / r[0];
  }

  std::size_t records_count_, full_, diagonal_, plain_, variables_, products_, record_size_, blocks_;
  // Per block: count, the first value and the sum of the deviations from it
  // of every variable (0 and the plain sum for a plain variable), the co-moments about the block means (upper triangle
  // of the full variables row by row, then the diagonal ones).
  std::vector<double> records_;     // (none for blocks given from outside)
  double const* given_ = nullptr;  // the records given from outside
  std::size_t given_stride_ = 0;
  std::vector<double> block_means_;  // per block and variable; 0 for a block without a selected particle
  std::vector<double> about_means_;  // per product: the co-moment about the means (summarise)
  std::vector<double> deviations_;   // (take_about_means' block deviations from the means)
  std::vector<double> means_;        // per variable (summarise)
  std::vector<KahanSum> mean_sums_;  // their sums, kept for the next summarise
  double count_ = 0;
};

// What the momenta of one chunk of a pass gave at a moment (PassStatistics
// keeps one per chunk for the next moment): the moment (-1: none), the
// shifts of E, Pc, Px, Py, xp and yp, the alive records (bit i: record i of
// the chunk) and the sums that depend on the momenta alone: those of the
// momenta, spins, N and masses, and the deviations of the slopes with the
// co-moments of the slopes and E among themselves.  On cache lines of its
// own: each add() of a chunk writes it, and the next chunk may be another
// part's.
struct alignas(64) ChunkMomenta {
  static constexpr std::size_t kept_sums = 21;
  double moment = -1;
  double shift[6] = {0, 0, 0, 0, 0, 0};
  std::uint64_t alive[4] = {0, 0, 0, 0};
  double sums[kept_sums] = {};
  std::uint64_t stamp = 0;  // RecordColumns::stamp of the chunk as the sums were taken (0: from records)
};

// The statistics records of an s-based bunch (Bunch6d::get_info with the
// default selector: its alive particles) at several moments of one pass that
// moves every particle on its own, chunk by chunk (a stretch of a lattice):
// each chunk adds what it holds as it passes a moment, so that the records
// need no pass over the bunch of their own.  A record equals get_info of the
// bunch at that moment with its lost particles taken out
// (Bunch6d::remove_lost_particles), up to the rounding of sums grouped
// otherwise, for any thread count.
//
// Sums.  The records are cut into chunks of chunk_size, the chunks into
// groups (group_layout: fixed by the bunch size alone); a pass hands
// each group to one part, its chunks to add() in order.  Per chunk the
// alive particles' values are gathered into columns, their means taken as a
// first value plus the mean deviation from it and their co-moments about
// them multiplied out; the chunks of a group are merged in order by Chan,
// Golub and LeVeque's pairwise update,
//   M_ab = M_ab' + M_ab'' + (m_a'' - m_a')(m_b'' - m_b') n' n'' / (n' + n''),
// and the groups combined as BlockMoments combines its blocks, in group
// order.  Equal values keep exactly their value as mean and zero spread.
//
// Radius quantiles (rmax90, rmax99, rmax99.9) are order statistics of the
// squared radii of all alive particles; a pass cannot keep one value per
// particle and moment.  Up to full_list_records records it keeps them all;
// above, a stratified sample of sample_size(n) records (one per stratum at a
// fixed pseudo-random offset) is tracked ahead on copies (the probe), and per
// moment and quantile P the pass keeps only the values between two sample
// order statistics z = 10 standard deviations of a sample quantile below and
// above P, counts those equal to either bound and those between bands, and
// so finds each order statistic exactly.  A sample that misses by more
// (never seen for any bunch not built against the sample's offsets) leaves
// that quantile at the nearest bound with a warning.  rmax is the largest
// value, NaN ranking last.
//
// Reference particle.  get_info takes the first alive record with id 0 of
// the bunch it is given; remove_lost_particles fills the holes the lost
// leave from the back, so after losses that is not always the first such
// record of the pass's order.  It is when no record before it has been lost
// (it then never moves): plan() finds the first alive record with id 0 and
// probes the records up to it; a moment after one of them was lost cannot be
// recorded inside the pass (take_probe says so, and the pass must end at that
// moment's stage, so that the record is taken of the bunch afterwards).
// With no record of id 0 alive the reference is the centroid; with exactly
// one, that record while it is alive (so a small bunch, up to the records
// searched from the front, whose reference is its only alive record with
// id 0 needs no probe of it).
class PassStatistics {
 public:
  static constexpr std::size_t chunk_size = 256;
  static constexpr std::size_t full_list_records = 1 << 15;
  // Groups for a bunch of n records: at most max_groups (group_layout).
  static constexpr std::size_t max_groups = 128;
  // The groups of a bunch of n records, fixed by n alone.  A pass hands them
  // out in order as its parts ask, so the last ones are short: with more
  // chunks than max_groups, the last tail_groups groups hold one chunk each
  // and the chunks before them are cut into groups of `each` (the last of
  // those may be shorter), at most max_groups in all.  The parts then end
  // within a chunk's time of each other rather than a whole group's (98
  // groups of 4 chunks on 8 threads left six threads waiting for the last
  // two groups).
  static constexpr std::size_t tail_groups = 31;
  struct GroupLayout {
    std::size_t n;            // records
    std::size_t each;         // chunks per group before the tail
    std::size_t head_groups;  // the groups before the tail
    std::size_t head_chunks;  // their chunks
    std::size_t count;        // all groups
    // Groups of `each` chunks throughout (the last one shorter).
    static GroupLayout uniform(std::size_t n, std::size_t each) {
      const std::size_t chunks = (n + chunk_size - 1) / chunk_size, groups = (chunks + each - 1) / each;
      return GroupLayout{n, each, groups, chunks, groups};
    }
    std::size_t begin(std::size_t g) const {
      return std::min(n, (g < head_groups ? g * each : head_chunks + (g - head_groups)) * chunk_size);
    }
    std::size_t end(std::size_t g) const { return begin(g + 1); }
    // The group that holds record i.
    std::size_t group_of(std::size_t i) const {
      const std::size_t c = i / chunk_size;
      return c < head_chunks ? c / each : head_groups + (c - head_chunks);
    }
  };
  static GroupLayout group_layout(std::size_t n);
  static std::size_t sample_size(std::size_t n);
  // Bytes a pass holds per moment for a bunch of n records (what a caller
  // budgets its moments by).
  static double bytes_per_moment(std::size_t n);
  // The bytes a caller lets one pass over a bunch of n records hold (the
  // moments it takes at once: budget / bytes_per_moment).  32 MB for a pass
  // that keeps every squared radius (finish reads its lists back, from
  // memory once they outgrow the last-level cache); 64 MB, or a quarter of
  // the records where that is more, for a pass that keeps bands.
  static double budget(std::size_t n);

  // A pass over n records with up to `moments` moments, on parts < threads.
  PassStatistics(std::size_t n, std::size_t moments, std::size_t threads);
  // On the thread that made it (it gives that thread's kept lists back).
  ~PassStatistics() { give_radii_back(); }
  PassStatistics(PassStatistics const&) = delete;
  PassStatistics& operator=(PassStatistics const&) = delete;

  // ---------------------------------------------------------- before the pass
  // The records at the start of the pass: returns the indices of the records
  // whose copies are to be tracked ahead (the probe), in order.  With
  // as_given, moment 0 is the bunch as the pass finds it, its lost records
  // still in place (get_info of the bunch before anything is taken out: its
  // reference is the first record with id 0 when that one is alive); its
  // probe records are the copies before the first stage.
  std::vector<std::size_t> plan(Particle const* records, bool as_given = false);
  // Probe record j (plan's order) as it is after the stage of moment m; any
  // thread, each (m, j) once.
  void probe(std::size_t m, std::size_t j, Particle const& p);
  // The same of probe records j ... j + count - 1 held as entries i ... i +
  // count - 1 of columns (the same values as of the records they stand for,
  // without writing them back).
  void probe(std::size_t m, std::size_t j, RecordColumns const& columns, std::size_t i, std::size_t count);
  // Once every probe record is in for moments 0 ... moments - 1: how many of
  // them, from the first, can be recorded inside the pass (a moment that
  // cannot ends it: no later one can either).  Their bands are found in
  // parallel over the moments.
  std::size_t take_probe(std::size_t moments);
  // Before the pass: the pass records the first `moments` moments (at most
  // as many as planned, each taken by take_probe); the probe is released.
  void start(std::size_t moments);
  // The same for a pass whose records go to infos[m * stride] (the block
  // finish is then given).  A pass over one record (single()) then takes
  // each moment's record from that record alone as the pass comes to it
  // (take, in place of add), straight into infos: the values get_info gives
  // for one record (its values as the means, no spreads), and no storage of
  // its own per moment.
  void start(std::size_t moments, Bunch6d_info* infos, std::size_t stride);
  bool single() const { return single_infos_ != nullptr; }
  // Before the pass, after start: moment m > 0 with repeats[m] set is the
  // bunch as it was at moment m - 1 (the entries between them move nothing
  // and lose nothing, as a marker behind a drift): the pass adds nothing to
  // it (add returns at once) and its record is that of moment m - 1 at its
  // own S, with its warnings.
  void repeat_moments(std::vector<char> repeats);
  // Before the pass, after start: moment m with kept[m] set follows only
  // entries that change no Pc, slope, mass, N or spin of a record that stays
  // alive (drifts and markers placed as they stand): a chunk whose alive
  // records are those of the last moment that took its momenta takes that
  // moment's sums of the momenta, and of the slopes and E among themselves,
  // again (the same numbers from the same values) and gathers only the
  // positions with their products.
  void keep_momenta(std::vector<char> const& kept);
  // Before the pass, after start: moment m with kept[m] == 1 follows only
  // entries that move no x or y of a record that stays alive (thin kicks and
  // markers placed as they stand, which change the slopes at most): a chunk
  // whose alive records are those of the last moment that wrote its squared
  // radii writes none, and finish takes them from that moment's list (a
  // moment all of whose chunks did so has the radius quantiles of the moment
  // before).  kept[m] == 2: entries that may move them (other thin
  // elements): the same where the chunk's squared radii, -1 for a record that
  // is not alive, equal those of that list entry by entry.  Only where every
  // squared radius is kept (no bands).
  void keep_radii(std::vector<char> const& kept);

  // ------------------------------------------------------------------ the pass
  std::size_t groups() const { return layout_.count; }
  std::size_t group_begin(std::size_t g) const { return layout_.begin(g); }
  std::size_t group_end(std::size_t g) const { return layout_.end(g); }
  // Records [begin, end) of group g, a chunk, at moment m, on part `part`:
  // chunks of a group in order, each (m, chunk) once.
  void add(std::size_t m, std::size_t group, std::size_t part, Particle const* records, std::size_t begin,
           std::size_t end);
  // The same for the chunk of group g whose records [begin, begin +
  // columns.size()) are held in columns (beam/record_columns.hpp:
  // columns.records() is records + begin, whose fields beyond the columns'
  // are current): the same bits as add() of the records.  False, with
  // nothing added, where this machine's kernel reads records only (the
  // caller then writes the columns back and calls add()).
  bool add(std::size_t m, std::size_t group, std::size_t part, RecordColumns const& columns, std::size_t begin);
  // A single() pass: the bunch's one record as it is at moment m, the bunch
  // at S_m (m) (each m once, on any part; finish then sets no S).
  void take(std::size_t m, Particle const& record, double S_m);

  // ------------------------------------------------------------ after the pass
  // The records of every moment m, the bunch at S_m[m] (m), computed in
  // parallel over the moments.  reference_lost[m] tells that the reference
  // record was lost at that moment, so that the centroid stands for it
  // (warn_reference_lost says so, which the caller does in the order in
  // which get_info would have been called); a bunch without any record of
  // id 0 has the centroid as its reference and says nothing.
  // The record of moment m goes to infos[m * stride] (the rows of several
  // bunches side by side).
  void finish(std::vector<double> const& S_m, std::vector<char>& reference_lost, Bunch6d_info* infos,
              std::size_t stride = 1);
  static void warn_reference_lost();

 private:
  // The bands of one moment: closed intervals [edges[2j], edges[2j+1]],
  // ascending and disjoint.
  struct Bands {
    std::vector<double> edges;
    std::vector<double> share;  // of the sample inside each band
  };
  // What one part holds of one moment: in the ascending order of the
  // values, the runs below the first band, equal to its lower bound, inside
  // (kept), equal to its upper bound, between it and the next band, ...,
  // above the last band, and NaN.
  // One part's own cache lines (the parts of a moment are neighbours), the
  // runs held in them (a chunk asks for the next moment's lines ahead).
  static constexpr std::size_t most_bands = 3;  // one per quantile, merged where they overlap
  struct alignas(64) PartRadii {
    std::size_t runs[2 + 3 * most_bands] = {};  // [gap 0, (lower, upper, gap) per band..., NaN]
    std::size_t run_count = 0;                  // 2 + 3 bands once the part has taken a chunk (0: none)
    double largest = -1;                        // the largest value that is a number (-1: none)
    std::vector<double> inside[most_bands];     // per band
  };
  enum class Reference { none, single, prefix, unknown };
  // previous: the radii of the moment before on this part (none: zeros),
  // updated for the next.  radii_before: the radius quantiles are left at 0
  // (those of the moment before, which finish copies).
  Bunch6d_info record(std::size_t m, double S_m, BlockMoments& moments, RadiusQuantiles& previous,
                      bool radii_before, bool& reference_lost, bool& missed) const;
  // add() of a chunk read from Source (its records or the columns that hold
  // them).
  template <class Source>
  void add_chunk(std::size_t m, std::size_t group, std::size_t part, Source const& source, std::size_t begin);
  bool can_take(std::size_t m) const;
  void find_bands(std::size_t m);
  RadiusQuantiles band_quantiles(std::size_t m, std::size_t n, bool& missed) const;

  std::size_t n_, moments_, threads_;
  GroupLayout layout_;
  std::size_t record_size_;               // doubles per group record
  // [group][moment] group records, written by the group's first chunk at
  // each moment (so never set up for the pass as a whole), each on cache
  // lines of its own (the groups are the parts' work); a group's moments
  // follow each other in memory, as its chunks pass them (one page holds a
  // chunk's records of a dozen moments, and the pass asks for the next one
  // ahead); finish reads a moment's groups a group's records apart.
  KeptBuffer records_{KeptBuffer::group_records};
  double* record_base_ = nullptr;  // the first on a cache line (64 bytes)
  // Doubles from one group record to the next: whole cache lines, with room
  // after the record for the moment whose list holds the group's squared
  // radii (keep_radii; a full list's groups are single chunks).
  static std::size_t record_stride(std::size_t record_size) { return (record_size + 1 + 7) / 8 * 8; }
  std::size_t record_stride() const { return record_stride(record_size_); }
  double* group_record(std::size_t m, std::size_t g) const {
    return record_base_ + (g * moments_ + m) * record_stride();
  }
  std::vector<double> reference_state_;   // [moment]: alive (1/0), mass, Pc of the reference record
  Reference reference_ = Reference::none;
  std::size_t reference_index_ = 0;
  bool as_given_ = false;                 // moment 0 is the bunch before the pass
  std::vector<char> repeats_;             // [moment]: the record of the moment before (repeat_moments)
  std::vector<std::size_t> last_change_;  // [moment]: the last moment up to it after entries that may change momenta
  std::vector<ChunkMomenta> momenta_;     // [chunk] (keep_momenta; empty without)
  // What a chunk's squared radii were when it last wrote them (keep_radii;
  // a line of its own, as ChunkMomenta).
  struct alignas(64) ChunkRadii {
    double moment = -1;  // the moment whose list holds them (-1: none)
    std::uint64_t alive[4] = {0, 0, 0, 0};
  };
  std::vector<std::size_t> last_move_;    // [moment]: the last moment up to it after entries that may move x, y
  std::vector<char> radii_kept_;          // [moment]: keep_radii's kept
  std::vector<ChunkRadii> radii_from_;    // [chunk] (keep_radii; empty without)
  // [chunk][E, xp, yp][entry]: the deviations from their shifts (0 where not
  // alive) at the moment of the chunk's momenta.
  std::unique_ptr<double[]> momenta_dev_;
  double* momenta_dev_base_ = nullptr;    // the first on a 32-byte boundary
  std::vector<char> lossy_;               // [chunk]: found with records not alive (columns: the passes mask throughout)
  double given_reference_[3] = {0, 0, 0}; // alive (1/0), mass, Pc of its reference record
  bool given_has_id0_ = false;            // the bunch as given holds a record with id 0
  bool has_id0_ = false;                  // some record has id 0 at the start of the pass
  std::size_t prefix_ = 0;                // probe records [0, prefix_) are the records up to the reference
  std::vector<std::size_t> probe_;        // record indices
  // [moment][probe record]: the squared radii (read where alive) and whether
  // alive (0 until probe() writes it), in the storage of probe_values_.
  KeptBuffer probe_values_{KeptBuffer::probe};
  double* probe_r2_ = nullptr;
  char* probe_alive_ = nullptr;
  bool full_list_;                        // every squared radius kept (else the bands)
  // [moment][record]: squared radius, -1 when not alive; every entry written
  // by the chunk that holds it (the storage of full_base_).
  KeptBuffer full_r2_{KeptBuffer::radii};
  double* full_base_ = nullptr;           // moment m's list at full_base_ + m * full_stride_ (32-byte aligned)
  std::size_t full_stride_ = 0;
  bool stream_r2_ = false;                // written past the caches
  std::vector<Bands> bands_;              // [moment]
  std::vector<PartRadii> radii_;          // [part][moment] (part_radii): a part's moments follow each other
  // The parts' runs and values of the passes on one thread, kept from one
  // pass to the next with the capacity of every list of values: a stretch's
  // lists are tens of MB, and taken fresh in every stretch they would be
  // fresh pages, faulted in and zeroed by the kernel (see KeptBuffer).
  struct KeptRadii {
    std::vector<PartRadii> radii;
    bool held = false;
  };
  static KeptRadii& kept_radii();  // of the calling thread
  KeptRadii* radii_held_ = nullptr;  // the thread's kept lists that radii_ holds
  void take_radii(std::size_t count);  // radii_: count empty entries
  void give_radii_back();
  void release_probe();
  PartRadii& part_radii(std::size_t m, std::size_t part) { return radii_[part * moments_ + m]; }
  PartRadii const& part_radii(std::size_t m, std::size_t part) const { return radii_[part * moments_ + m]; }
  std::vector<std::vector<double>> columns_;  // [part] work columns
  std::vector<std::vector<unsigned short>> kept_;  // [part] entries of a chunk whose radius is not below the bands
  Bunch6d_info* single_infos_ = nullptr;  // a single() pass: where take() writes moment m's record (m * stride)
  std::size_t single_stride_ = 1;
  std::vector<char> single_lost_;         // [moment]: take() found the reference lost
};

}  // namespace bunch_statistics
}  // namespace ZLV

#endif
