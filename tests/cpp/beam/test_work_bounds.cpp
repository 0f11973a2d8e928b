// Work whose size comes from one argument or from a file: counts beyond the
// machine's memory fail at once, endless sources stop at a bound, long loops
// can be interrupted, and every failure leaves the object as it was.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/binary_stream.hpp"
#include "beam/bunch6d.hpp"
#include "runtime/failure.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/work_bounds.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

// An interrupt hook that reports a pending interrupt from its k-th call on.
int hook_calls = 0;
int hook_fires_at = 0;
bool counting_hook() { return ++hook_calls >= hook_fires_at; }

class WorkBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelvo_work_bounds_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // A reader that stops early closes its end of a pipe: the writer thread
    // then gets EPIPE instead of the signal.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    ZLV::set_interrupt_hook(nullptr);
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  std::string path(char const* name) const { return dir + "/" + name; }
  static void interrupt_from_call(int k) {
    hook_calls = 0;
    hook_fires_at = k;
    ZLV::set_interrupt_hook(counting_hook);
  }
  std::string dir;
};

Bunch6d three_particles(double t0) {
  Bunch6d b(3);
  for (std::size_t i = 0; i < 3; ++i) {
    b.get_particle(i).t = t0 + static_cast<double>(i);
    b.get_particle(i).Pc = 100;
    b.get_particle(i).mass = 1;
  }
  return b;
}

Bunch6dT three_particles_t(double Z0) {
  Bunch6dT b(3);
  for (std::size_t i = 0; i < 3; ++i) b.get_particle(i).Z = Z0 + static_cast<double>(i);
  return b;
}

const std::size_t too_many = std::size_t{1} << 40;  // bunches of a few hundred bytes: far beyond any machine

}  // namespace

TEST_F(WorkBounds, MemoryBoundIsThePhysicalMemory) {
  const std::size_t bound = ZLV::memory_bound_bytes();
  const double physical = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(static_cast<double>(bound), physical);
  EXPECT_TRUE(ZLV::fits_in_memory(bound, 1));
  EXPECT_FALSE(ZLV::fits_in_memory(bound + 1, 1));
  EXPECT_FALSE(ZLV::fits_in_memory(std::numeric_limits<std::size_t>::max(), 16));  // no overflow
  EXPECT_TRUE(ZLV::fits_in_memory(std::numeric_limits<std::size_t>::max(), 0));
}

// The repeating constructors and appends of both trains: the count is
// checked before anything is allocated, the reason printed, and an existing
// train keeps its bunches.
TEST_F(WorkBounds, TrainsOfMoreBunchesThanMemoryFailAtOnceAndChangeNothing) {
  EXPECT_THROW(Beam(too_many, three_particles(0), 1.0), std::bad_alloc);
  EXPECT_NE(ZLV::last_error_line().find("Beam::append(): 1099511627776 bunches"), std::string::npos);
  EXPECT_THROW(BeamT(too_many, three_particles_t(0), 1.0), std::bad_alloc);
  EXPECT_NE(ZLV::last_error_line().find("more than the"), std::string::npos);

  Beam beam(2, three_particles(0), 5.0);
  EXPECT_THROW(beam.append(too_many, three_particles(0), 1.0), std::bad_alloc);
  ASSERT_EQ(beam.size(), 2u);
  EXPECT_EQ(beam[1].get_particle(0).t, 5.0);
  BeamT beam_t(2, three_particles_t(0), 5.0);
  EXPECT_THROW(beam_t.append(too_many, three_particles_t(0), 1.0), std::bad_alloc);
  EXPECT_EQ(beam_t.size(), 2u);
  // 2^31 copies of a 3-particle bunch, the case that used to grow for minutes.
  EXPECT_THROW(beam.append(std::size_t{1} << 31, three_particles(0), 1.0), std::bad_alloc);
  EXPECT_EQ(beam.size(), 2u);
}

// Record lists sized by one argument: beyond memory they fail at once with
// std::bad_alloc (not std::length_error), the bunch unchanged.
TEST_F(WorkBounds, BunchesOfMoreRecordsThanMemoryFailAtOnce) {
  const std::size_t huge = std::size_t{1} << 61;
  EXPECT_THROW(Bunch6d{huge}, std::bad_alloc);
  EXPECT_EQ(ZLV::last_error_line().rfind("Bunch6d(): 2305843009213693952 records of", 0), 0u);
  EXPECT_THROW(Bunch6dT{huge}, std::bad_alloc);
  Bunch6d b = three_particles(0);
  EXPECT_THROW(b.resize(huge), std::bad_alloc);
  EXPECT_EQ(b.size(), 3u);
  Bunch6dT bt = three_particles_t(0);
  EXPECT_THROW(bt.resize(too_many), std::bad_alloc);
  EXPECT_EQ(bt.size(), 3u);
  bt.resize(5);
  EXPECT_EQ(bt.size(), 5u);
}

// Appending copies of a bunch of the train itself: the train is resized
// first, so the source must not be read from its old place.
TEST_F(WorkBounds, AppendingCopiesOfTheTrainsOwnBunchReadsTheOriginal) {
  Beam beam(1, three_particles(10), 0.0);
  beam.append(3, beam[0], 2.0);
  ASSERT_EQ(beam.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(beam[k].get_particle(i).t, 10.0 + static_cast<double>(i) + 2.0 * k);
  BeamT beam_t(1, three_particles_t(-4), 0.0);
  beam_t.append(2, beam_t[0], 3.0);
  ASSERT_EQ(beam_t.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(beam_t[k].get_particle(1).Z, -3.0 + 3.0 * k);
}

// An interrupt between copies unwinds with the train as it was; the loop
// asks the host every 2^16 particles, so a 3-particle bunch is checked every
// 16384 copies.
TEST_F(WorkBounds, AnInterruptStopsTheRepeatingAppendAndRemovesItsCopies) {
  Beam beam(2, three_particles(0), 1.0);
  interrupt_from_call(3);
  EXPECT_THROW(beam.append(1000000, three_particles(0), 1.0), ZLV::Interrupted);
  EXPECT_EQ(hook_calls, 3);
  EXPECT_EQ(beam.size(), 2u);
  EXPECT_EQ(beam[1].get_particle(0).t, 1.0);
  interrupt_from_call(1);
  EXPECT_THROW(BeamT(1000000, three_particles_t(0), 1.0), ZLV::Interrupted);
  // Without a pending interrupt the same call completes.
  ZLV::set_interrupt_hook(nullptr);
  beam.append(40000, three_particles(0), 1.0);
  EXPECT_EQ(beam.size(), 40002u);
  EXPECT_EQ(beam.back().get_particle(0).t, 40001.0);
}

TEST_F(WorkBounds, AnInterruptStopsSavingAndLoadingAndLeavesTheBunch) {
  Bunch6d big(50000);  // four blocks of entries
  for (std::size_t i = 0; i < big.size(); ++i) big.get_particle(i).x = static_cast<double>(i);
  ASSERT_TRUE(big.save(path("big").c_str()));
  Bunch6d target = three_particles(7);
  interrupt_from_call(2);
  EXPECT_THROW(target.load(path("big").c_str()), ZLV::Interrupted);
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(target.get_particle(2).t, 9.0);
  interrupt_from_call(2);
  EXPECT_THROW(big.save(path("other").c_str()), ZLV::Interrupted);
  ZLV::set_interrupt_hook(nullptr);
  ASSERT_TRUE(target.load(path("big").c_str()));
  EXPECT_EQ(target.size(), 50000u);
  EXPECT_EQ(target.get_particle(49999).x, 49999.0);
}

// Sources without a size: devices and pipes.  /dev/zero is an endless
// stream of empty records (a zero-length version, S = 0, no particles) and
// so never ends after one; a pipe that delivers a valid record loads.
TEST_F(WorkBounds, EndlessOrNonRegularSourcesStopAtABound) {
  for (char const* device : {"/dev/zero", "/dev/urandom"}) {
    if (access(device, R_OK) != 0) continue;
    Bunch6d b = three_particles(1);
    EXPECT_FALSE(b.load(device)) << device;
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(ZLV::last_error_line(), std::string("file '") + device + "' is truncated or damaged; nothing was loaded");
    BeamT beam(2, three_particles_t(0), 1.0);
    EXPECT_FALSE(beam.load(device)) << device;
    EXPECT_EQ(beam.size(), 2u);
  }

  // A pipe that delivers a version string claiming more bytes than the
  // machine has, then keeps delivering: refused at the count, not after
  // reading until memory runs out.
  Bunch6d source = three_particles(3);
  ASSERT_TRUE(source.save(path("valid").c_str()));
  for (bool valid : {true, false}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&, fd = fds[1]] {
      std::vector<char> bytes;
      if (valid) {
        FILE* f = std::fopen(path("valid").c_str(), "rb");
        for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<char>(c));
        std::fclose(f);
        (void)!write(fd, bytes.data(), bytes.size());
      } else {
        const std::uint64_t length = std::numeric_limits<std::uint64_t>::max() / 2;
        std::vector<char> block(1 << 16, 'v');
        std::memcpy(block.data(), &length, sizeof length);
        // Endless until the reader closes its end (EPIPE), with a safety stop.
        for (int k = 0; k < 16384 && write(fd, block.data(), block.size()) > 0; ++k) block.assign(1 << 16, 'v');
      }
      close(fd);
    });
    Bunch6d b(1);
    const std::string name = "/proc/self/fd/" + std::to_string(fds[0]);
    EXPECT_EQ(b.load(name.c_str()), valid);
    close(fds[0]);
    writer.join();
    ASSERT_EQ(b.size(), valid ? 3u : 1u);
    if (valid) {
      EXPECT_EQ(b.get_particle(2).t, 5.0);
    }
  }
}

// A frequency that is not a finite number gives no phase: refused as 0 is,
// before the file is created.
// A frequency of 0 answers false; one that is not a finite number is a value
// no phase can be computed with: refused with ZLV::ValueError.
TEST_F(WorkBounds, DstFilesRefuseANonFiniteFrequency) {
  const Bunch6d b = three_particles(0);
  const Bunch6dT bt = three_particles_t(0);
  const double inf = std::numeric_limits<double>::infinity();
  for (double f : {std::nan(""), inf, -inf}) {
    const std::string name = path("f.dst");
    EXPECT_THROW(b.save_as_dst_file(name.c_str(), f), ZLV::ValueError) << f;
    EXPECT_EQ(ZLV::last_error_line().rfind("frequency must be a finite number", 0), 0u) << ZLV::last_error_line();
    EXPECT_THROW(bt.save_as_dst_file(name.c_str(), f), ZLV::ValueError) << f;
    EXPECT_NE(access(name.c_str(), F_OK), 0);
  }
  EXPECT_FALSE(bt.save_as_dst_file(path("z.dst").c_str(), 0.0));
  EXPECT_EQ(ZLV::last_error_line(), "frequency must be != 0.0");
}
