#include "elements/transport_table.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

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

void TransportTable::append(Bunch6d const& bunch, ParticleSelector const& selector) {
  if (bunch.get_ngood(selector) < 1) return;
  steps.push_back(Step{checked(installed_statistics().of_bunch)(bunch, selector)});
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
  steps.push_back(std::move(step));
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
  steps.push_back(std::move(step));
}

void TransportTable::append_steps(std::vector<Bunch6d_info> const& records, std::size_t per_step) {
  if (per_step == 0 || records.empty()) return;
  // The block owns the records; each step's pointers share the block's
  // count (aliasing), so that a row costs its step and no allocation of its
  // own, and a record outlives the table while anyone holds it.
  auto block = std::make_shared<std::vector<RecordOf<Bunch6d_info>>>();
  block->reserve(records.size());
  for (Bunch6d_info const& info : records) block->emplace_back(info);
  steps.reserve(steps.size() + records.size() / per_step);
  for (std::size_t i = 0; i + per_step <= records.size(); i += per_step) {
    Step step;
    step.reserve(per_step);
    for (std::size_t k = 0; k < per_step; ++k) step.emplace_back(block, &(*block)[i + k]);
    steps.push_back(std::move(step));
  }
}

void TransportTable::append(TransportTable other) {
  // Into an empty list the steps move whole.
  if (steps.empty())
    steps = std::move(other.steps);
  else
    move_steps(steps, other.steps);
  if (stepsT.empty())
    stepsT = std::move(other.stepsT);
  else
    move_steps(stepsT, other.stepsT);
}

void TransportTable::clear() {
  steps.clear();
  stepsT.clear();
}

std::vector<MatrixNd> TransportTable::get_transport_table(char const* format) const {
  std::vector<Step> const& list = !steps.empty() ? steps : stepsT;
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
