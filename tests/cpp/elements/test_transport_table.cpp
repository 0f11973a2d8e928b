// The transport table's steps and its matrix form, with the records of a
// small stand-in statistics (element_test_support.hpp): "%S" (or "%t") the
// bunch position (time), "%mean_x" the mean x of the selected particles,
// "%N" their number, "%count" all particles.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/element_test_support.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

using namespace element_test;

namespace {

Bunch6d bunch_at(double S, std::vector<double> const& xs) {
  std::vector<Particle> ps;
  for (double x : xs) ps.push_back(electron(x, 0, 0, 0, 0, 10));
  return bunch_of(ps, S);
}

// Accepts particles with x > 0 only.
class PositiveX : public ParticleSelector {
 public:
  using ParticleSelector::operator();
  bool operator()(Particle const& p) const override { return p.is_valid() && p.x > 0; }
};

}  // namespace

TEST(TransportTable, BunchAppendsNeedASelectedParticleBeamAppendsAlwaysAddAStep) {
  FakeStatistics statistics;
  TransportTable table;
  EXPECT_TRUE(table.get_transport_table("%S").empty());

  Bunch6d all_lost = bunch_at(1, {1, 2});
  all_lost.get_particle(0).lost_at(0.5);
  all_lost.get_particle(1).lost_at(0.5);
  table.append(all_lost);
  EXPECT_TRUE(table.get_steps().empty());
  table.append(bunch_at(1, {-1, -2}), PositiveX());
  EXPECT_TRUE(table.get_steps().empty());

  table.append(Beam(all_lost));
  ASSERT_EQ(table.get_steps().size(), 1u);
  EXPECT_EQ(table.get_steps()[0].size(), 1u);
  table.append(Beam());  // an empty step
  ASSERT_EQ(table.get_steps().size(), 2u);
  EXPECT_TRUE(table.get_steps()[1].empty());

  table.append(bunch_at(2, {-1, 3, 5}), PositiveX());
  ASSERT_EQ(table.get_steps().size(), 3u);
  const std::vector<MatrixNd> m = table.get_transport_table("%S %N %mean_x");
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].rows(), 3u);
  ASSERT_EQ(m[0].columns(), 3u);
  EXPECT_EQ(m[0](0, 0), 1);
  EXPECT_EQ(m[0](0, 1), 0);
  // The empty step is a row without a record: NaN.
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(m[0](1, k)));
  EXPECT_EQ(m[0](2, 0), 2);
  EXPECT_EQ(m[0](2, 1), 2);  // the selector was handed on
  EXPECT_EQ(m[0](2, 2), 4);
}

TEST(TransportTable, OneMatrixPerBunchOneRowPerStepColumnsByFormat) {
  FakeStatistics statistics;
  TransportTable table;
  for (int step = 0; step < 3; ++step) {
    Beam beam;
    beam.push_back(bunch_at(step, {1.0 * step, 1.0 * step + 2}));
    beam.push_back(bunch_at(step + 0.5, {10.0, 20.0, 30.0}));
    table.append(beam);
  }
  const std::vector<MatrixNd> m = table.get_transport_table("%S %mean_x %count");
  ASSERT_EQ(m.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    ASSERT_EQ(m[b].rows(), 3u);
    ASSERT_EQ(m[b].columns(), 3u);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m[0](i, 0), i);
    EXPECT_EQ(m[0](i, 1), i + 1);
    EXPECT_EQ(m[0](i, 2), 2);
    EXPECT_EQ(m[1](i, 0), i + 0.5);
    EXPECT_EQ(m[1](i, 1), 20);
    EXPECT_EQ(m[1](i, 2), 3);
  }
  // A format that names nothing gives empty matrices, one per bunch; so does
  // a null format.
  for (char const* format : {"no keys", static_cast<char const*>(nullptr)}) {
    const std::vector<MatrixNd> none = table.get_transport_table(format);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_TRUE(none[0].empty());
    EXPECT_TRUE(none[1].empty());
  }
}

TEST(TransportTable, JoiningKeepsTheOrderAndTheCallersTable) {
  FakeStatistics statistics;
  TransportTable a, b;
  a.append(bunch_at(1, {1}));
  a.append(bunch_at(2, {1}));
  b.append(bunch_at(3, {1}));
  BeamT timed;
  timed.push_back(Bunch6dT(bunch_at(0, {1})));
  timed[0].t = 42;
  b.append(timed);
  a.append(b);
  ASSERT_EQ(a.get_steps().size(), 3u);
  ASSERT_EQ(a.get_stepsT().size(), 1u);
  EXPECT_EQ(b.get_steps().size(), 1u);  // b was copied in
  const std::vector<MatrixNd> m = a.get_transport_table("%S");
  ASSERT_EQ(m.size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m[0](i, 0), i + 1);

  // Time-based steps are read only when there are no s-based ones.
  TransportTable t;
  t.append(timed);
  t.append(timed[0]);
  const std::vector<MatrixNd> mt = t.get_transport_table("%t");
  ASSERT_EQ(mt.size(), 1u);
  ASSERT_EQ(mt[0].rows(), 2u);
  EXPECT_EQ(mt[0](1, 0), 42);

  a.clear();
  EXPECT_TRUE(a.get_steps().empty());
  EXPECT_TRUE(a.get_stepsT().empty());
  EXPECT_TRUE(a.get_transport_table("%S").empty());
}

// Without installed statistics a row cannot be recorded: that is said and
// thrown, never skipped in silence.
TEST(TransportTable, RecordingWithoutStatisticsIsAnError) {
  const TransportTable::Statistics saved = TransportTable::get_statistics();
  TransportTable::set_statistics(TransportTable::Statistics());
  TransportTable table;
  const auto errors = ZLV::error_line_count();
  EXPECT_THROW(table.append(Beam(bunch_at(0, {1}))), ZLV::EXCEPTION);
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(ZLV::last_error_line(), "the transport table cannot record a row: no bunch statistics are installed");
  table.append(Beam());  // an empty step needs no record
  EXPECT_EQ(table.get_steps().size(), 1u);
  TransportTable::set_statistics(saved);
}

// With the default statistics the columns are those of the bunches' own
// records: S, the centroid and the rms width of x computed here by hand.
TEST(TransportTable, DefaultStatisticsAreTheBunchRecords) {
  TransportTable table;
  table.append(bunch_at(0.5, {1, 2, 6}));
  table.append(bunch_at(1.5, {-2, 2}));
  const std::vector<MatrixNd> m = table.get_transport_table("%S %mean_x %sigma_x");
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].rows(), 2u);
  EXPECT_DOUBLE_EQ(m[0](0, 0), 0.5);
  EXPECT_DOUBLE_EQ(m[0](0, 1), 3.0);
  // Bessel-corrected: ((1-3)^2 + (2-3)^2 + (6-3)^2) / 2 = 7
  EXPECT_NEAR(m[0](0, 2), std::sqrt(7.0), 1e-12);
  EXPECT_DOUBLE_EQ(m[0](1, 0), 1.5);
  EXPECT_NEAR(m[0](1, 1), 0.0, 1e-15);
  EXPECT_NEAR(m[0](1, 2), std::sqrt(8.0), 1e-12);
}

// The S column (m) of a table's first bunch.
static std::vector<double> S_column(TransportTable const& t) {
  std::vector<double> S;
  const std::vector<MatrixNd> m = t.get_transport_table("%S");
  if (m.empty()) return S;
  for (std::size_t i = 0; i < m[0].rows(); ++i) S.push_back(m[0](i, 0));
  return S;
}

// Rows recorded in blocks (append_steps, as a lattice's stretches record
// them) keep their place among rows appended one at a time, in joined
// tables and in copies, read once or many times; the steps of a block
// share its records, and so do the steps of a copy.
TEST(TransportTable, RowsInBlocksKeepTheirOrderAmongSingleRows) {
  auto infos = [](std::initializer_list<double> S) {
    std::vector<Bunch6d_info> v;
    for (double s : S) {
      v.emplace_back();
      v.back().S = s;
      v.back().mean_x = 10 * s;
    }
    return v;
  };
  // Two bunches per step: the rows of bunch 1 hold S + 100.
  auto pairs = [](std::initializer_list<double> S) {
    std::vector<Bunch6d_info> v;
    for (double s : S)
      for (double offset : {0.0, 100.0}) {
        v.emplace_back();
        v.back().S = s + offset;
      }
    return v;
  };
  TransportTable a;
  a.append(bunch_at(1, {1}));
  a.append_steps(infos({2, 3, 4}), 1);
  a.append(bunch_at(5, {1}));
  a.append_steps(infos({6}), 1);
  a.append_steps(infos({}), 1);  // nothing
  TransportTable b;
  b.append_steps(infos({7, 8}), 1);
  b.append(bunch_at(9, {1}));
  b.append_steps(infos({10}), 1);
  a.append(b);
  EXPECT_EQ(b.get_steps().size(), 4u);  // b was copied in
  const TransportTable copy = a;
  a.append_steps(infos({11, 12}), 1);
  const std::vector<double> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(S_column(a), all);
  EXPECT_EQ(S_column(a), all);  // read again
  EXPECT_EQ(S_column(copy), std::vector<double>(all.begin(), all.end() - 2));
  ASSERT_EQ(a.get_steps().size(), 12u);
  ASSERT_EQ(copy.get_steps().size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(a.get_steps()[i].size(), 1u);
    EXPECT_EQ(a.get_steps()[i][0].get(), copy.get_steps()[i][0].get()) << "step " << i;
  }
  // After a read, more rows of both kinds still follow in order.
  a.append(bunch_at(13, {1}));
  a.append_steps(infos({14}), 1);
  EXPECT_EQ(S_column(a).size(), 14u);
  EXPECT_EQ(S_column(a).back(), 14);

  // Several records per step: one matrix per bunch.
  TransportTable two;
  two.append_steps(pairs({1, 2, 3}), 2);
  const std::vector<MatrixNd> m = two.get_transport_table("%S");
  ASSERT_EQ(m.size(), 2u);
  ASSERT_EQ(m[1].rows(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[0](i, 0), i + 1.0);
    EXPECT_EQ(m[1](i, 0), i + 101.0);
  }
  two.clear();
  EXPECT_TRUE(two.get_steps().empty());
  EXPECT_TRUE(two.get_transport_table("%S").empty());
}

// A run's records are written into storage the table takes as it is
// (append_steps of a vector), and that storage is handed to the next run
// (record_storage) only once no table needs it: released, or read (the
// records then live in the table's own objects).  Every table keeps its
// rows whatever later runs record.
TEST(TransportTable, StorageOfARunReturnsOnlyWhenNoTableNeedsIt) {
  const std::size_t n = 500;
  Bunch6d_info const* written = nullptr;  // where the last run wrote its records
  auto run = [n, &written](double S0) {
    std::vector<Bunch6d_info> records = TransportTable::record_storage();
    records.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      records[i] = Bunch6d_info();
      records[i].S = S0 + static_cast<double>(i);
    }
    written = records.data();
    return records;
  };
  auto counting = [n](double S0) {
    std::vector<double> S(n);
    for (std::size_t i = 0; i < n; ++i) S[i] = S0 + static_cast<double>(i);
    return S;
  };

  TransportTable held;
  held.append_steps(run(0), 1);
  Bunch6d_info const* const held_storage = written;
  const TransportTable copy = held;  // shares the block, unread
  Bunch6d_info const* released_storage = nullptr;
  {
    TransportTable released;
    released.append_steps(run(1000), 1);
    released_storage = written;
    EXPECT_NE(released_storage, held_storage);  // held's storage is still needed
  }
  TransportTable later;
  later.append_steps(run(2000), 1);
  EXPECT_EQ(written, released_storage);  // the released table's storage, handed on
  EXPECT_EQ(S_column(copy), counting(0));  // read: held's records now live in the table's objects
  TransportTable next;
  next.append_steps(run(3000), 1);
  EXPECT_EQ(written, held_storage);
  EXPECT_EQ(S_column(held), counting(0));
  EXPECT_EQ(S_column(copy), counting(0));
  EXPECT_EQ(S_column(later), counting(2000));
  EXPECT_EQ(S_column(next), counting(3000));

  // The copying form leaves the given records alone.
  std::vector<Bunch6d_info> given(3);
  for (std::size_t i = 0; i < given.size(); ++i) given[i].S = 7.0 + static_cast<double>(i);
  TransportTable from_const;
  from_const.append_steps(given, 2);  // one step of two records; the third is left out
  ASSERT_EQ(from_const.get_steps().size(), 1u);
  EXPECT_EQ(from_const.get_steps()[0].size(), 2u);
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[2].S, 9.0);
}

// A child forked while another thread hands run storage to or from the
// table's spare (whose lock that thread may hold at the fork) takes and
// gives back storage of its own without waiting for ever.
TEST(TransportTable, ForkedChildTakesRunStorageWhileAnotherThreadHoldsIt) {
  std::atomic<bool> done{false};
  std::thread other([&done] {
    while (!done) {
      TransportTable t;
      std::vector<Bunch6d_info> records = TransportTable::record_storage();
      records.resize(64);
      t.append_steps(std::move(records), 1);
    }  // the table's block goes back to the spare
  });
  int hung = 0, failed = 0;
  for (int k = 0; k < 40; ++k) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TransportTable t;
      std::vector<Bunch6d_info> records = TransportTable::record_storage();
      records.resize(8);
      records[7].S = 7;
      t.append_steps(std::move(records), 1);
      _exit(t.get_steps().size() == 8 ? 0 : 2);
    }
    int status = 0;
    pid_t over = 0;
    for (int wait_ms = 0; wait_ms < 20000 && over == 0; wait_ms += 5) {
      over = waitpid(child, &status, WNOHANG);
      if (over == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (over == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  done = true;
  other.join();
  EXPECT_EQ(hung, 0) << "a forked child waited on the spare's lock";
  EXPECT_EQ(failed, 0);
}
