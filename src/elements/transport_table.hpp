#ifndef ZELVO_ELEMENTS_TRANSPORT_TABLE_HPP
#define ZELVO_ELEMENTS_TRANSPORT_TABLE_HPP

// How the statistics of a beam evolve along a tracking run.  Each time a
// container records (an element's step schedule, a lattice after an element,
// a volume at its table interval or its screens) it appends one step: one
// statistics record per bunch of the beam at that moment.  Steps of s-based
// tracking (Bunch6d, Beam) and of time-based tracking (Bunch6dT, BeamT) are
// kept in two separate lists, each in the order of recording.  The matrix
// form gives one MatrixNd per bunch, one row per step, with the columns named
// by the '%' keys of a format string ("%S %mean_x %emitt_x").
//
// A plain value type: tracking returns it by value, containers keep one, and
// tables are joined by appending one to another.
//
// The records themselves belong to the bunch statistics: a record is made
// from a bunch and a selector, and answers a format string with the values it
// names.  The table holds them behind the immutable Record interface (copies
// of a table share their records) and reaches the statistics through the
// process-wide Statistics entry points, by default the bunches' get_info;
// recording a row while no statistics are installed prints the reason on
// ZLV::error() and throws ZLV::INPUT_ERROR.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "beam/particle_selector.hpp"
#include "numerics/matrix_nd.hpp"

class Beam;
class BeamT;
class Bunch6d;
class Bunch6dT;
struct Bunch6d_info;

class TransportTable {
 public:
  // One statistics record of one bunch at one step.
  class Record {
   public:
    virtual ~Record() = default;
    // The values named by the keys of format, in format order; for one format
    // every record of a kind gives the same number of values.
    virtual std::vector<double> get_bunch_info(char const* format) const = 0;
  };
  // A Record holding a statistics record value of type Info (a class with
  // get_bunch_info(char const*) const).
  template <class Info>
  class RecordOf;

  using RecordPtr = std::shared_ptr<Record const>;
  using Step = std::vector<RecordPtr>;  // record k belongs to bunch k

  // A copy is taken under the lock of the first read (get_steps), which
  // may turn the other's pending rows into steps on another thread.
  TransportTable() = default;
  TransportTable(TransportTable const& other);
  TransportTable& operator=(TransportTable const& other);
  TransportTable(TransportTable&&) = default;
  TransportTable& operator=(TransportTable&&) = default;

  // The entry points of the bunch statistics: the record of the particles of
  // a bunch that a selector accepts.
  struct Statistics {
    RecordPtr (*of_bunch)(Bunch6d const&, ParticleSelector const&) = nullptr;
    RecordPtr (*of_bunchT)(Bunch6dT const&, ParticleSelector const&) = nullptr;
  };
  // Installed on the calling thread, outside any tracking call.
  static void set_statistics(Statistics const& statistics);
  static Statistics const& get_statistics();
  // Whether the s-based entry point installed now is the bunch statistics
  // (Bunch6d::get_info), as by default.
  static bool records_bunch_statistics();

  // ------------------------------------------------------------- recording
  // One step holding the bunch's record, when the selector accepts at least
  // one of its particles; otherwise nothing.
  void append(Bunch6d const& bunch, ParticleSelector const& selector = ParticleSelector());
  void append(Bunch6dT const& bunch, ParticleSelector const& selector = ParticleSelector());
  // Always one step, holding the record of every bunch in bunch order (an
  // empty beam gives an empty step).
  void append(Beam const& beam, ParticleSelector const& selector = ParticleSelector());
  void append(BeamT const& beam, ParticleSelector const& selector = ParticleSelector());
  // One step holding these records, one per bunch in bunch order: what
  // append(Beam) records when the bunch statistics are installed
  // (records_bunch_statistics), computed elsewhere (inside a lattice's
  // stretch).
  void append(std::vector<Bunch6d_info> const& records);
  void append(Bunch6d_info const* records, std::size_t count);
  // Steps of per_step records each, taken in order from records (its size a
  // multiple of per_step > 0), the records held in one block that the steps
  // share: many rows at the cost of one allocation each.
  void append_steps(std::vector<Bunch6d_info> const& records, std::size_t per_step);
  // The same, the block taking the vector's storage itself: rows written
  // into storage from record_storage() go into the table with no copy.
  void append_steps(std::vector<Bunch6d_info>&& records, std::size_t per_step);
  // Storage for the records of a run, of any size: that of a run no table
  // needs any more (its table cleared or read), so that a tracking call
  // repeated over a long lattice writes its rows into pages already mapped;
  // empty when there is none.  Any thread.
  static std::vector<Bunch6d_info> record_storage();
  // Moves the steps of other to the end of the two lists, in their order.
  void append(TransportTable other);
  void clear();

  // --------------------------------------------------------------- reading
  // The steps in order: s-based, and time-based.  Rows recorded in blocks
  // (append_steps) become steps here, at the first read after them.
  std::vector<Step> const& get_steps() const;
  std::vector<Step> const& get_stepsT() const { return stepsT; }
  // One matrix per bunch (as many as the largest step has records), one row
  // per step of the s-based list, or of the time-based list when the s-based
  // one is empty; the columns are the values the format names.  A row of a
  // step without a record for that bunch is NaN.  No steps: no matrices.
  std::vector<MatrixNd> get_transport_table(char const* format) const;

 private:
  // count steps of per_step records each, side by side in a block (shared
  // by the copies of a table, and by the steps made from it).
  struct Block;
  struct Run {
    std::shared_ptr<Block> block;
    std::size_t count = 0, per_step = 0;
  };
  // What follows the steps made so far, in order: a run, or steps appended
  // one at a time (run.block null).
  struct Pending {
    Run run;
    std::vector<Step> steps;
  };
  void push_step(Step step);
  void expand() const;  // the pending ones into steps

  mutable std::vector<Step> steps;
  mutable std::vector<Pending> pending;
  std::vector<Step> stepsT;
};

template <class Info>
class TransportTable::RecordOf final : public TransportTable::Record {
 public:
  explicit RecordOf(Info info) : info_(std::move(info)) {}
  std::vector<double> get_bunch_info(char const* format) const override { return info_.get_bunch_info(format); }
  Info const& get() const { return info_; }

 private:
  Info info_;
};

#endif
