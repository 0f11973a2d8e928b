#include "elements/transport_table.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/bunch6d_info.hpp"
#include "beam/bunch6dt_info.hpp"
#include "runtime/failure.hpp"

namespace {

// The bunch statistics records (get_info) are the default; tests install
// recording fakes in their place.
TransportTable::RecordPtr record_of_bunch(Bunch6d const& bunch, ParticleSelector const& selector) {
  return std::make_shared<TransportTable::RecordOf<Bunch6d_info>>(bunch.get_info(selector));
}

TransportTable::RecordPtr record_of_bunchT(Bunch6dT const& bunch, ParticleSelector const& selector) {
  return std::make_shared<TransportTable::RecordOf<Bunch6dT_info>>(bunch.get_info(selector));
}

TransportTable::Statistics& installed_statistics() {
  static TransportTable::Statistics statistics{record_of_bunch, record_of_bunchT};
  return statistics;
}

template <class Maker>
Maker checked(Maker make) {
  if (make == nullptr) ZLV::fail("the transport table cannot record a row: no bunch statistics are installed");
  return make;
}

template <class Step>
void move_steps(std::vector<Step>& to, std::vector<Step>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void TransportTable::set_statistics(Statistics const& statistics) { installed_statistics() = statistics; }

TransportTable::Statistics const& TransportTable::get_statistics() { return installed_statistics(); }

bool TransportTable::records_bunch_statistics() { return installed_statistics().of_bunch == &record_of_bunch; }

// The storage of the records of the last run that no table needs any more,
// kept for the next run (record_storage).  Made once and never destroyed:
// a table may release its block while the process ends.
struct SpareRecords {
  std::mutex lock;
  std::vector<Bunch6d_info> kept;
};

// A child forked while another thread held the lock would wait on it for
// ever: the child starts with a spare of its own (the parent's left, not
// freed).  Made as the library loads, before any thread can use it.
static std::atomic<SpareRecords*> spare_in_process{nullptr};

static void spare_afresh_in_child() { spare_in_process.store(new SpareRecords, std::memory_order_relaxed); }

static const bool spare_made = [] {
  spare_in_process.store(new SpareRecords, std::memory_order_relaxed);
  pthread_atfork(nullptr, nullptr, spare_afresh_in_child);
  return true;
}();

static SpareRecords& spare_records() { return *spare_in_process.load(std::memory_order_relaxed); }

// Keeps the larger of the two storages; the other is freed outside the lock.
static void give_back(std::vector<Bunch6d_info>&& storage) {
  if (storage.capacity() == 0) return;
  std::vector<Bunch6d_info> freed = std::move(storage);
  SpareRecords& spare = spare_records();
  std::lock_guard<std::mutex> hold(spare.lock);
  if (freed.capacity() > spare.kept.capacity()) spare.kept.swap(freed);
}

std::vector<Bunch6d_info> TransportTable::record_storage() {
  SpareRecords& spare = spare_records();
  std::lock_guard<std::mutex> hold(spare.lock);
  return std::move(spare.kept);
}

// The records of a run: as recorded, and as the table's records, made from
// them at the first read of any table holding the block (under the
// expansion lock), after which the recorded ones are released (their
// storage kept for the next run).
struct TransportTable::Block {
  std::vector<Bunch6d_info> infos;
  std::vector<RecordOf<Bunch6d_info>> records;
  Block() = default;
  Block(Block const&) = delete;
  Block& operator=(Block const&) = delete;
  ~Block() { give_back(std::move(infos)); }
};

// A table read while another thread reads it is expanded once: the first
// reader makes the steps under this lock, the later ones find none pending.
static std::mutex& expansion_lock() {
  static std::mutex lock;
  return lock;
}

TransportTable::TransportTable(TransportTable const& other) {
  std::lock_guard<std::mutex> hold(expansion_lock());
  steps = other.steps;
  pending = other.pending;
  stepsT = other.stepsT;
}

TransportTable& TransportTable::operator=(TransportTable const& other) {
  if (this == &other) return *this;
  std::lock_guard<std::mutex> hold(expansion_lock());
  steps = other.steps;
  pending = other.pending;
  stepsT = other.stepsT;
  return *this;
}

void TransportTable::push_step(Step step) {
  if (pending.empty())
    steps.push_back(std::move(step));
  else {
    if (pending.back().run.block) pending.emplace_back();
    pending.back().steps.push_back(std::move(step));
  }
}

void TransportTable::expand() const {
  std::size_t total = steps.size();
  for (Pending const& p : pending) total += p.run.block ? p.run.count : p.steps.size();
  steps.reserve(total);
  for (Pending& p : pending) {
    if (!p.run.block) {
      move_steps(steps, p.steps);
      continue;
    }
    Run const& run = p.run;
    Block& block = *run.block;
    if (!block.infos.empty()) {
      block.records.reserve(block.infos.size());
      for (Bunch6d_info const& info : block.infos) block.records.emplace_back(info);
      give_back(std::move(block.infos));
      block.infos.clear();
    }
    for (std::size_t s = 0, at = 0; s < run.count; ++s) {
      Step step;
      step.reserve(run.per_step);
      // Each record's pointer shares the block's count (aliasing).
      for (std::size_t k = 0; k < run.per_step; ++k, ++at) step.emplace_back(run.block, &block.records[at]);
      steps.push_back(std::move(step));
    }
  }
  pending.clear();
}

std::vector<TransportTable::Step> const& TransportTable::get_steps() const {
  std::lock_guard<std::mutex> hold(expansion_lock());
  if (!pending.empty()) expand();
  return steps;
}

void TransportTable::append(Bunch6d const& bunch, ParticleSelector const& selector) {
  if (bunch.get_ngood(selector) < 1) return;
  push_step(Step{checked(installed_statistics().of_bunch)(bunch, selector)});
}

void TransportTable::append(Bunch6dT const& bunch, ParticleSelector const& selector) {
  if (bunch.get_ngood(selector) < 1) return;
  stepsT.push_back(Step{checked(installed_statistics().of_bunchT)(bunch, selector)});
}

void TransportTable::append(Beam const& beam, ParticleSelector const& selector) {
  Step step;
  step.reserve(beam.size());
  if (!beam.empty()) {
    auto make = checked(installed_statistics().of_bunch);
    for (Bunch6d const& bunch : beam) step.push_back(make(bunch, selector));
  }
  push_step(std::move(step));
}

void TransportTable::append(BeamT const& beam, ParticleSelector const& selector) {
  Step step;
  step.reserve(beam.size());
  if (!beam.empty()) {
    auto make = checked(installed_statistics().of_bunchT);
    for (Bunch6dT const& bunch : beam) step.push_back(make(bunch, selector));
  }
  stepsT.push_back(std::move(step));
}

void TransportTable::append(std::vector<Bunch6d_info> const& records) { append(records.data(), records.size()); }

void TransportTable::append(Bunch6d_info const* records, std::size_t count) {
  Step step;
  step.reserve(count);
  for (std::size_t k = 0; k < count; ++k) step.push_back(std::make_shared<RecordOf<Bunch6d_info>>(records[k]));
  push_step(std::move(step));
}

void TransportTable::append_steps(std::vector<Bunch6d_info> const& records, std::size_t per_step) {
  if (per_step == 0 || records.size() < per_step) return;
  const std::size_t count = records.size() / per_step;
  std::vector<Bunch6d_info> copy = record_storage();
  copy.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(count * per_step));
  append_steps(std::move(copy), per_step);
}

void TransportTable::append_steps(std::vector<Bunch6d_info>&& records, std::size_t per_step) {
  if (per_step == 0 || records.size() < per_step) {
    give_back(std::move(records));
    return;
  }
  // The block owns the records, and the table holds the block as one run
  // of steps: the steps themselves, a vector of pointers each, are made
  // only when the table is read (most tables of a tracking call are
  // replaced by the next call unread).  Each record's pointer then shares
  // the block's count, so a record outlives the table while anyone holds it.
  auto block = std::make_shared<Block>();
  const std::size_t count = records.size() / per_step;
  records.resize(count * per_step);
  block->infos = std::move(records);
  Pending p;
  p.run = Run{std::move(block), count, per_step};
  pending.push_back(std::move(p));
}

void TransportTable::append(TransportTable other) {
  // Into an empty table the steps and the runs move whole; otherwise the
  // other's steps follow this table's pending ones, then its own pending.
  if (steps.empty() && pending.empty()) {
    steps = std::move(other.steps);
    pending = std::move(other.pending);
  } else {
    if (!other.steps.empty()) {
      if (pending.empty())
        move_steps(steps, other.steps);
      else {
        Pending p;
        p.steps = std::move(other.steps);
        pending.push_back(std::move(p));
      }
    }
    if (pending.empty())
      pending = std::move(other.pending);
    else
      move_steps(pending, other.pending);
  }
  if (stepsT.empty())
    stepsT = std::move(other.stepsT);
  else
    move_steps(stepsT, other.stepsT);
}

void TransportTable::clear() {
  steps.clear();
  pending.clear();
  stepsT.clear();
}

std::vector<MatrixNd> TransportTable::get_transport_table(char const* format) const {
  std::vector<Step> const& s_based = get_steps();
  std::vector<Step> const& list = !s_based.empty() ? s_based : stepsT;
  const char* fmt = format != nullptr ? format : "";
  const std::size_t R = list.size();
  std::size_t B = 0;
  for (Step const& step : list) B = std::max(B, step.size());

  std::vector<MatrixNd> result(B);
  for (std::size_t i = 0; i < R; ++i) {
    for (std::size_t j = 0; j < list[i].size(); ++j) {
      const std::vector<double> v = list[i][j]->get_bunch_info(fmt);
      MatrixNd& M = result[j];
      if (v.empty()) {
        M = MatrixNd();
        continue;
      }
      // A bunch absent from some steps keeps NaN in their rows.
      if (M.rows() != R || M.columns() != v.size()) M = MatrixNd(R, v.size(), std::numeric_limits<double>::quiet_NaN());
      double* row = M[i];
      for (std::size_t k = 0; k < v.size(); ++k) row[k] = v[k];
    }
  }
  return result;
}
