/*
 * Checks that bunches and beams survive being saved to binary files and loaded back, and that
 * failed saves or loads leave both memory and disk as they were. The fixture gives a test its own
 * scratch directory; sample bunches supply awkward values, and the comparison helpers judge the
 * stored fields bit by bit. Layout tests go around the code under test by reading raw bytes or
 * building images by hand. Failure tests take a valid file, damage it, load it into an object with
 * known contents and compare afterwards. The last tests drive the underlying typed streams
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/binary_stream.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::numeric_limits<double>::quiet_NaN();

// Bitwise equality, so that NaN marks and signed zeros count.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

using Bytes = std::vector<unsigned char>;

// Each test gets a fresh directory, so short names such as "bad" or "good" can be reused between
// tests and a directory listing shows just what the test itself created.
class BunchFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X's in place with the name it chose, so this must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/zelvo_bunch_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::string path(char const* name) const { return dir + "/" + name; }

  // A file that cannot be opened yields an empty vector, not an error, so callers compare the
  // result with a size or contents that are not empty.
  static Bytes read_bytes(std::string const& name) {
    std::ifstream f(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // The stream closes on return, so the bytes are on file before the caller loads them. Truncation
  // matters where one name is rewritten in a loop: a shorter image must not keep the tail of the
  // previous one.
  static void write_bytes(std::string const& name, Bytes const& b) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<char const*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  std::string dir;
};

// Little builder of file images in the documented layout, written here
// independently of the writers under test.
struct Image {
  Bytes bytes;
  // Appends the native bytes of v, so the type of the argument decides the width: add(2.0) grows
  // the image by 8 bytes, add<std::int32_t>(-7) by 4. Callers spell out the type wherever a plain
  // literal would give another width.
  template <typename T>
  Image& add(T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    bytes.insert(bytes.end(), b, b + sizeof b);
    return *this;
  }
  // A string is stored as a 64-bit length followed by its characters without a terminator, so
  // "abc" takes 11 bytes.
  Image& text(std::string const& s) {
    add<std::uint64_t>(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Copies instead of casting the pointer, because the version string can have any length and
  // leaves the fields behind it unaligned. There is no bounds check; callers assert the image size
  // first.
  template <typename T>
  T at(std::size_t offset) const {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
};

// Records that exercise every stored field: negative and large ids, a lost
// mark, signed zero, infinities.
Bunch6d sample_bunch6d() {
  Bunch6d b(3);
  b.S = 12.625;
  b.set_coasting(1.5e3);
  for (std::size_t i = 0; i < b.size(); ++i) {
    Particle& p = b.get_particle(i);
    const double k = static_cast<double>(i) + 1;
    p.mass = 938.272 * k;
    p.Q = -1.0 * k;
    p.N = 1e9 / k;
    p.x = 0.1 * k;
    p.xp = -0.2 * k;
    p.y = 1.0 / 3.0 * k;
    // Negative zero equals 0 under ==, so a lost sign shows up only in the bitwise comparison.
    p.yp = -0.0;
    p.t = 1e-7 * k;
    p.Pc = 1e4 + k;
    // The ids come out as 0, the smallest int and 2000, which covers a sign or width error in the
    // 32-bit field.
    p.set_id(i == 1 ? std::numeric_limits<int>::min() : static_cast<int>(i) * 1000);
    p.set_pdg_id(i == 2 ? 2212 : -11);
  }
  // Only record 1 is marked lost. The marks of the other two stay NaN, which is how a live record
  // looks in the file.
  b.get_particle(1).lost_at(-3.25);
  b.get_particle(2).xp = inf;
  return b;
}

// The result is the same on every call, so tests also call it again to get a reference for
// "nothing changed". Record 0 is lost at 17, records 1 and 2 are alive, and the ids count down
// from the largest int.
Bunch6dT sample_bunch6dt() {
  Bunch6dT b(3);
  b.t = -42.5;
  b.set_coasting(0.75);
  for (std::size_t i = 0; i < b.size(); ++i) {
    ParticleT& p = b.get_particle(i);
    const double k = static_cast<double>(i) + 1;
    p.mass = 0.51099895 * k;
    p.Q = -1;
    p.N = 2.5 * k;
    p.X = 0.7 * k;
    p.Px = -0.01 * k;
    p.Y = 1.0 / 7.0 * k;
    p.Py = 0.02;
    p.Z = -5e3 * k;
    p.Pz = 100 + k;
    p.set_id(std::numeric_limits<int>::max() - static_cast<int>(i));
    p.set_pdg_id(11);
  }
  b.get_particle(0).lost_at(17.0);
  return b;
}

// Compares the ten doubles and two ids that a file entry holds, and leaves out fields that are not
// stored, such as lifetime and spin. The first pair names the element type, which the bare braces
// after it take on.
void expect_stored_fields_equal(Particle const& a, Particle const& b) {
  for (auto [u, v] : {std::pair{a.mass, b.mass}, {a.Q, b.Q}, {a.N, b.N}, {a.x, b.x}, {a.xp, b.xp}, {a.y, b.y},
                      {a.yp, b.yp}, {a.t, b.t}, {a.Pc, b.Pc}, {a.S_lost, b.S_lost}})
    EXPECT_TRUE(same_bits(u, v)) << u << " vs " << v;
  EXPECT_EQ(a.get_id(), b.get_id());
  EXPECT_EQ(a.get_pdg_id(), b.get_pdg_id());
}

void expect_stored_fields_equal(ParticleT const& a, ParticleT const& b) {
  for (auto [u, v] : {std::pair{a.mass, b.mass}, {a.Q, b.Q}, {a.N, b.N}, {a.X, b.X}, {a.Px, b.Px}, {a.Y, b.Y},
                      {a.Py, b.Py}, {a.Z, b.Z}, {a.Pz, b.Pz}, {a.t_lost, b.t_lost}})
    EXPECT_TRUE(same_bits(u, v)) << u << " vs " << v;
  EXPECT_EQ(a.get_id(), b.get_id());
  EXPECT_EQ(a.get_pdg_id(), b.get_pdg_id());
}

// S and t are not compared here, since the two bunch types name them differently; callers check
// them on their own. The size assertion keeps the loop from indexing past the shorter bunch, but
// it leaves only this helper, and the calling test goes on.
template <class Bunch>
void expect_same_bunch(Bunch const& a, Bunch const& b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.coasting(), b.coasting());
  for (std::size_t i = 0; i < a.size(); ++i) expect_stored_fields_equal(a.get_particle(i), b.get_particle(i));
}

// Length of the version string that opens every record.
std::size_t version_length() { return ZLV::version.size(); }

}  // namespace

// ------------------------------------------------------------- round trips

TEST_F(BunchFiles, Bunch6dRoundTripRestoresStoredFieldsAndDefaultsTheRest) {
  Bunch6d saved = sample_bunch6d();
  // These three fields get values other than their defaults, so that finding the defaults after
  // loading proves they came from neither the file nor the saved bunch.
  saved.get_particle(0).lifetime = 5;  // not stored
  saved.get_particle(0).Sx = 1;
  saved.get_particle(0).anomalous_magnetic_moment = 0.00116;
  ASSERT_TRUE(saved.save(path("b6d").c_str()));

  const Bunch6d loaded(path("b6d"));
  expect_same_bunch(saved, loaded);
  EXPECT_EQ(loaded.S, 12.625);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    Particle const& p = loaded.get_particle(i);
    EXPECT_EQ(p.lifetime, inf);
    EXPECT_EQ(p.Sx, 0);
    EXPECT_EQ(p.Sy, 0);
    EXPECT_EQ(p.Sz, 0);
    EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
  }
  // The loss mark travels inside the entry, so record 1 still counts as lost, while the separate
  // list of lost particles comes back empty.
  EXPECT_EQ(loaded.get_nlost(), 1u);
  EXPECT_TRUE(loaded.get_lost_particles().empty());
}

TEST_F(BunchFiles, Bunch6dTRoundTripRestoresStoredFieldsAndDefaultsTheRest) {
  Bunch6dT saved = sample_bunch6dt();
  saved.get_particle(1).t0 = 3;  // not stored
  saved.get_particle(1).t1 = 4;
  saved.get_particle(1).lifetime = 9;
  saved.get_particle(1).Sz = -1;
  ASSERT_TRUE(saved.save(path("b6dt").c_str()));

  // Loading into an empty bunch creates all three records anew, which is why their unstored fields
  // show defaults below. Records that already exist behave differently, see
  // LoadingKeepsUnstoredFieldsOfRecordsThatStayInPlace.
  Bunch6dT loaded;
  ASSERT_TRUE(loaded.load(path("b6dt").c_str()));
  expect_same_bunch(saved, loaded);
  EXPECT_EQ(loaded.t, -42.5);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    ParticleT const& p = loaded.get_particle(i);
    EXPECT_EQ(p.t0, -inf);
    EXPECT_EQ(p.t1, inf);
    EXPECT_EQ(p.lifetime, inf);
    EXPECT_EQ(p.Sz, 0);
    EXPECT_TRUE(std::isnan(p.anomalous_magnetic_moment));
  }
}

TEST_F(BunchFiles, BeamsRoundTripInOrderAndReplaceTheWholeTrain) {
  Beam beam;
  beam.append(sample_bunch6d());
  // The bunches hold 3, 0 and 1 records, so a swapped order or a skipped empty bunch would show in
  // the sizes alone.
  beam.append(Bunch6d(0));
  Bunch6d third = sample_bunch6d();
  third.S = -1;
  third.resize(1);
  beam.append(third);
  ASSERT_TRUE(beam.save(path("beam").c_str()));

  // The target starts with four bunches and the file holds three: a load that appended, or that
  // left the surplus bunch in place, would fail the size check.
  Beam loaded(4, sample_bunch6d(), 1.0);
  ASSERT_TRUE(loaded.load(path("beam").c_str()));
  ASSERT_EQ(loaded.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    expect_same_bunch(beam[j], loaded[j]);
    EXPECT_EQ(beam[j].S, loaded[j].S);
  }

  BeamT beam_t(3, sample_bunch6dt(), -10.0);
  beam_t[1].t = 7;
  ASSERT_TRUE(beam_t.save(path("beamt").c_str()));
  BeamT loaded_t;
  ASSERT_TRUE(loaded_t.load(path("beamt").c_str()));
  ASSERT_EQ(loaded_t.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    expect_same_bunch(beam_t[j], loaded_t[j]);
    EXPECT_EQ(beam_t[j].t, loaded_t[j].t);
  }

  // A file of no bunches empties a beam of three.
  ASSERT_TRUE(BeamT().save(path("empty").c_str()));
  ASSERT_TRUE(loaded_t.load(path("empty").c_str()));
  EXPECT_TRUE(loaded_t.empty());
}

TEST_F(BunchFiles, LoadingKeepsUnstoredFieldsOfRecordsThatStayInPlace) {
  Bunch6dT two(2);
  two.get_particle(0).X = 1;
  two.get_particle(1).X = 2;
  ASSERT_TRUE(two.save(path("two").c_str()));

  Bunch6dT five(5);
  // Distinct values per record, none of them a default, show both that the fields survive and that
  // they stay with their own record.
  for (std::size_t i = 0; i < 5; ++i) {
    five.get_particle(i).lifetime = 10.0 + static_cast<double>(i);
    five.get_particle(i).Sx = static_cast<double>(i);
    five.get_particle(i).t0 = -1.0 * static_cast<double>(i);
  }
  ParticleT const* storage = &five.get_particle(0);
  ASSERT_TRUE(five.load(path("two").c_str()));
  ASSERT_EQ(five.size(), 2u);
  EXPECT_EQ(&five.get_particle(0), storage);  // shrunk in place
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(five.get_particle(i).X, static_cast<double>(i) + 1);
    EXPECT_EQ(five.get_particle(i).lifetime, 10.0 + static_cast<double>(i));
    EXPECT_EQ(five.get_particle(i).Sx, static_cast<double>(i));
    EXPECT_EQ(five.get_particle(i).t0, -1.0 * static_cast<double>(i));
  }
}

// ------------------------------------------------------------ file layout

TEST_F(BunchFiles, FileSizesFollowTheRecordLayout) {
  const std::size_t v = version_length();
  struct Case {
    char const* name;
    bool ok;
    std::size_t expected;
  };
  Bunch6dT four(4);
  Beam beam(2, Bunch6d(3), 0.0);
  // The sizes add up from the layout. A bunch header takes 8 + v for the version, then 8 each for
  // S or t, the coasting value and the count, so 32 + v in all. An entry takes 10 doubles and 2
  // ints, 88 bytes. A beam puts its own version and an 8-byte count in front, and each of its
  // bunches repeats the full header. The saves run while this array is initialised, so the files
  // exist before the loop measures them.
  const Case cases[] = {
      {"empty_t", Bunch6dT().save(path("empty_t").c_str()), 8 + v + 24},
      {"four_t", four.save(path("four_t").c_str()), 8 + v + 24 + 88 * 4},
      {"beam_t", BeamT(5, Bunch6dT(), 0.0).save(path("beam_t").c_str()), 8 + v + 8 + 5 * (32 + v)},
      {"beam", beam.save(path("beam").c_str()), 8 + v + 8 + 2 * (32 + v + 3 * 88)},
  };
  for (Case const& c : cases) {
    EXPECT_TRUE(c.ok) << c.name;
    EXPECT_EQ(read_bytes(path(c.name)).size(), c.expected) << c.name;
  }
}

TEST_F(BunchFiles, Bunch6dBytesSitAtTheirOffsets) {
  const std::size_t v = version_length();
  Bunch6d b = sample_bunch6d();
  // Keeps records 0 and 1, so the bytes checked include a lost mark, a negative zero and the
  // smallest int.
  b.resize(2);
  ASSERT_TRUE(b.save(path("layout").c_str()));
  Image img{read_bytes(path("layout"))};
  // Must stay fatal: the reads below do not check their offsets.
  ASSERT_EQ(img.bytes.size(), 8 + v + 24 + 2 * 88);
  EXPECT_EQ(img.at<std::uint64_t>(0), v);
  EXPECT_EQ(std::string(img.bytes.begin() + 8, img.bytes.begin() + 8 + static_cast<long>(v)), ZLV::version);
  const std::size_t h = 8 + v;
  EXPECT_EQ(img.at<double>(h), 12.625);
  EXPECT_EQ(img.at<double>(h + 8), 1.5e3);
  EXPECT_EQ(img.at<std::uint64_t>(h + 16), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    Particle const& p = b.get_particle(i);
    // Entries follow the 24 header bytes without padding. For i = 1 the entry starts at h + 112
    // and its two ids sit at h + 192 and h + 196.
    const std::size_t e = h + 24 + 88 * i;
    const double fields[] = {p.mass, p.Q, p.N, p.x, p.xp, p.y, p.yp, p.t, p.Pc, p.S_lost};
    for (std::size_t k = 0; k < 10; ++k) EXPECT_TRUE(same_bits(img.at<double>(e + 8 * k), fields[k])) << k;
    EXPECT_EQ(img.at<std::int32_t>(e + 80), p.get_id());
    EXPECT_EQ(img.at<std::int32_t>(e + 84), p.get_pdg_id());
  }
}

TEST_F(BunchFiles, AFileOfAnotherVersionLoadsTheSame) {
  Image img;
  // This version string has 12 characters, so the header values start at byte 20, whatever the
  // length of the library's own version. The reader must take the length from the file.
  img.text("99.1.0-other").add(2.0).add(0.0).add<std::uint64_t>(1);
  // Nine doubles from mass to Pc, then the loss mark. NaN there means not lost, which the
  // is_valid() check below relies on.
  img.add(1.0).add(2.0).add(3.0).add(4.0).add(5.0).add(6.0).add(7.0).add(8.0).add(9.0).add(nan_value);
  img.add<std::int32_t>(-7).add<std::int32_t>(13);
  write_bytes(path("other"), img.bytes);
  Bunch6d b;
  ASSERT_TRUE(b.load(path("other").c_str()));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.S, 2.0);
  EXPECT_EQ(b.get_particle(0).mass, 1.0);
  EXPECT_EQ(b.get_particle(0).Pc, 9.0);
  EXPECT_TRUE(b.get_particle(0).is_valid());
  EXPECT_EQ(b.get_particle(0).get_id(), -7);
  EXPECT_EQ(b.get_particle(0).get_pdg_id(), 13);
}

TEST_F(BunchFiles, SavingOverALongerFileTruncatesIt) {
  const std::size_t v = version_length();
  // The first file carries 8800 bytes of entries, the second 88. Any left-over tail would show in
  // the size, and would also make the load fail.
  ASSERT_TRUE(Bunch6dT(100).save(path("f").c_str()));
  ASSERT_TRUE(Bunch6dT(1).save(path("f").c_str()));
  EXPECT_EQ(read_bytes(path("f")).size(), 8 + v + 24 + 88);
  Bunch6dT b;
  EXPECT_TRUE(b.load(path("f").c_str()));
  EXPECT_EQ(b.size(), 1u);
}

// ------------------------------------------------------------------ failures

TEST_F(BunchFiles, MissingFileIsReportedAndChangesNothing) {
  Bunch6d b = sample_bunch6d();
  const std::string name = path("missing");
  // The counter runs on across tests, so only the difference from this value means anything.
  const auto errors = ZLV::error_line_count();
  EXPECT_FALSE(b.load(name.c_str()));
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(ZLV::last_error_line(), "file '" + name + "' does not exist");
  expect_same_bunch(b, sample_bunch6d());

  // A bunch made from the file cannot be made: the constructor throws.
  try {
    const Bunch6dT from_name(name);
    ADD_FAILURE() << "a bunch was made of a missing file";
  } catch (ZLV::FileError const& e) {
    EXPECT_EQ(e.what(), "file '" + name + "' does not exist");
  }
  Beam beam(2, Bunch6d(1), 0.0);
  EXPECT_FALSE(beam.load(name.c_str()));
  EXPECT_EQ(beam.size(), 2u);
}

// Every cut of a valid file, and every corrupted count, must fail with the
// object untouched and one error line.
TEST_F(BunchFiles, TruncatedOrCorruptFilesFailCleanly) {
  const std::size_t v = version_length();
  ASSERT_TRUE(sample_bunch6dt().save(path("good").c_str()));
  const Bytes good = read_bytes(path("good"));
  const std::size_t count_at = 8 + v + 16;

  std::vector<std::pair<std::string, Bytes>> cases;
  // The cuts fall in turn before and inside the version length, inside the version text, inside t,
  // just before and inside the count, after five doubles of the first entry, and one byte short of
  // the end.
  for (std::size_t cut : {std::size_t(0), std::size_t(5), 8 + v / 2, 8 + v + 4, count_at, count_at + 3,
                          count_at + 8 + 40, good.size() - 1})
    cases.emplace_back("cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
  auto with_count = [&](std::uint64_t n, std::size_t at) {
    Bytes b = good;
    std::memcpy(b.data() + at, &n, 8);
    return b;
  };
  // The file has 3 entries, 264 bytes. A count of 4 asks for 352, a count of 2 leaves 88 unread,
  // and both must be refused.
  cases.emplace_back("count + 1", with_count(4, count_at));
  cases.emplace_back("count - 1 leaves data behind", with_count(2, count_at));
  // With 88 bytes per entry, the byte size for this count and the next exceeds 64 bits, so a check
  // that multiplies first would compare a wrapped number.
  cases.emplace_back("count 2^60", with_count(std::uint64_t(1) << 60, count_at));
  cases.emplace_back("count 2^64 - 1", with_count(~std::uint64_t(0), count_at));
  cases.emplace_back("version length 2^62", with_count(std::uint64_t(1) << 62, 0));
  Bytes longer = good;
  longer.push_back(0);
  cases.emplace_back("one byte too many", longer);

  for (auto const& [what, bytes] : cases) {
    write_bytes(path("bad"), bytes);
    Bunch6dT b = sample_bunch6dt();
    // A field outside the file, set to a value the sample does not have, shows whether a failed
    // load replaced the records with fresh ones.
    b.get_particle(2).lifetime = 3;
    const auto errors = ZLV::error_line_count();
    EXPECT_FALSE(b.load(path("bad").c_str())) << what;
    EXPECT_EQ(ZLV::error_line_count(), errors + 1) << what;
    EXPECT_EQ(ZLV::last_error_line(), "file '" + path("bad") + "' is truncated or damaged; nothing was loaded")
        << what;
    expect_same_bunch(b, sample_bunch6dt());
    EXPECT_EQ(b.t, -42.5) << what;
    EXPECT_EQ(b.get_particle(2).lifetime, 3) << what;
  }
}

TEST_F(BunchFiles, CorruptBeamFilesLeaveTheBeamUnchanged) {
  const std::size_t v = version_length();
  BeamT beam(3, sample_bunch6dt(), 1.0);
  ASSERT_TRUE(beam.save(path("good").c_str()));
  const Bytes good = read_bytes(path("good"));
  Bytes huge = good;
  const std::uint64_t m = std::uint64_t(1) << 59;
  std::memcpy(huge.data() + 8 + v, &m, 8);
  // The last bunch cut short: the first two bunches are complete, yet
  // nothing may be taken over.
  const Bytes cut(good.begin(), good.end() - 1);
  for (Bytes const& bytes : {huge, cut}) {
    write_bytes(path("bad"), bytes);
    // One bunch of seven records resembles nothing in the file, so even a partly adopted train
    // would be noticed.
    BeamT target(1, Bunch6dT(7), 0.0);
    EXPECT_FALSE(target.load(path("bad").c_str()));
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0].size(), 7u);
  }
}

// A count that the data cannot back must not be allocated up front even when
// the length of the source is unknown (a pipe).
TEST_F(BunchFiles, ACorruptCountOnAPipeDoesNotAllocateIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Image img;
  // The count promises 2^58 entries, but only 8 bytes follow. The whole image is 41 bytes, little
  // enough for the pipe to take without a reader.
  img.text("x").add(1.0).add(0.0).add<std::uint64_t>(std::uint64_t(1) << 58).add(1.0);
  ASSERT_EQ(write(fds[1], img.bytes.data(), img.bytes.size()), static_cast<ssize_t>(img.bytes.size()));
  // With the write end closed, the reader meets the end of the data; otherwise it would wait for
  // more.
  close(fds[1]);
  Bunch6d b = sample_bunch6d();
  {
    // The stream is built on a descriptor and lives in an inner block, so its destructor has run
    // by the time the test closes that descriptor itself. That close succeeds only if the stream
    // left it open.
    File_IStream in(fds[0]);
    EXPECT_EQ(in.available(), IStream::unknown_size);
    in >> b;
    EXPECT_FALSE(in.good());
  }
  expect_same_bunch(b, sample_bunch6d());
  EXPECT_EQ(close(fds[0]), 0);  // borrowed: still open
}

TEST_F(BunchFiles, SaveReportsFilesThatCannotBeWritten) {
  const auto errors = ZLV::error_line_count();
  EXPECT_FALSE(sample_bunch6d().save(path("no/such/dir").c_str()));
  EXPECT_EQ(ZLV::error_line_count(), errors);  // an unopenable file gives the result alone
  EXPECT_FALSE(Beam().save(nullptr));

  // /dev/full opens but refuses every byte.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(sample_bunch6dt().save("/dev/full"));
  EXPECT_EQ(ZLV::last_error_line(), "couldn't write file '/dev/full'");
  EXPECT_FALSE(BeamT(2, Bunch6dT(3), 0.0).save("/dev/full"));
  EXPECT_FALSE(Beam().save("/dev/full"));  // even a record smaller than one block
}

// A save that fails on the way (a size limit, an interrupt between blocks)
// leaves the file that was there and no temporary file beside it.
std::vector<std::string> entries(std::string const& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, which fails the comparisons in the
  // tests below.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  // readdir() promises no order, and the callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(BunchFiles, AFailedSaveKeepsTheOldFileAndLeavesNoOther) {
  const std::string name = path("kept");
  ASSERT_TRUE(sample_bunch6d().save(name.c_str()));
  const Bytes good = read_bytes(name);
  Bunch6d big(100000);  // 8.8 MB, six blocks of entries

  // The size limit, in a child (it is a process-wide setting).
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    // 1 MiB lies well below the 8.8 MB of entries, so the limit is hit partway through the save.
    rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    // The beam is tried only once the single bunch has failed, so exit code 0 means that both
    // saves were refused.
    const bool saved = big.save(name.c_str()) || Beam(3, big, 0.0).save(name.c_str());
    // _exit() skips exit handlers and the flushing of buffers copied from the parent, so the child
    // neither repeats test output nor runs on into the rest of the suite.
    _exit(saved ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a save beyond the size limit reported success";
  EXPECT_EQ(read_bytes(name), good);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"kept"});

  // An interrupt between blocks of entries: the call unwinds, nothing changes.
  static int polls = 0;
  polls = 0;
  // The first two polls let the save proceed and the third interrupts it, by which time writing is
  // under way.
  ZLV::set_interrupt_hook([] { return ++polls == 3; });
  EXPECT_THROW(big.save(name.c_str()), ZLV::Interrupted);
  // The hook outlives the test unless it is removed, and would go on being polled by later saves.
  // EXPECT_THROW does not leave the test on failure, so this line is still reached.
  ZLV::set_interrupt_hook(nullptr);
  EXPECT_GE(polls, 3);
  EXPECT_EQ(read_bytes(name), good);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"kept"});
}

// The saved file replaces the old one under its name and with its
// permissions; a symbolic link keeps pointing at it; a device is written in
// place.
TEST_F(BunchFiles, ASaveReplacesTheFileALinkNamesAndKeepsItsPermissions) {
  const std::string name = path("target"), link = path("link");
  ASSERT_TRUE(Bunch6dT(1).save(name.c_str()));
  ASSERT_EQ(chmod(name.c_str(), 0600), 0);
  ASSERT_EQ(symlink(name.c_str(), link.c_str()), 0);
  const Bunch6dT four = sample_bunch6dt();
  ASSERT_TRUE(four.save(link.c_str()));
  struct stat st;
  // lstat() looks at the link itself, to show that it was not replaced by a regular file; stat()
  // below looks at the target. The mask there drops the file-type bits and keeps the permissions.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Bunch6dT back;
  ASSERT_TRUE(back.load(name.c_str()));
  expect_same_bunch(back, four);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"link", "target"}));
  EXPECT_TRUE(four.save("/dev/null"));
}

// ------------------------------------------------------------------- streams

TEST_F(BunchFiles, TypedStreamsTransferNativeValuesAndCountWholeElements) {
  const std::string name = path("typed");
  {
    File_OStream out(name.c_str());
    ASSERT_TRUE(out);
    const double d[3] = {1.5, -0.0, inf};
    EXPECT_EQ(out.write(d, 3), 3u);
    EXPECT_EQ(out.write(static_cast<short>(-3)), 1u);
    EXPECT_EQ(out.write(7u), 1u);
    EXPECT_EQ(out.write(static_cast<long double>(0.1L)), 1u);
    EXPECT_TRUE(out.put('z'));
    out << std::string("abc");
    // Three doubles, a short, an unsigned, a long double of 16 bytes, one character, and the
    // string with its 8-byte length and 3 characters: 58 bytes, the figure available() must report
    // on reading.
    EXPECT_EQ(out.get_bytes_written(), 24u + 2 + 4 + 16 + 1 + 8 + 3);
    EXPECT_TRUE(out.close());
    EXPECT_FALSE(out);
  }
  File_IStream in(name.c_str());
  ASSERT_TRUE(in);
  EXPECT_EQ(in.available(), 58u);
  double d[3];
  short s;
  unsigned u;
  long double ld;
  char c;
  std::string text;
  // The file carries no type marks, so the reads must repeat the order and types of the writes
  // exactly.
  EXPECT_EQ(in.read(d, 3), 3u);
  EXPECT_EQ(in.read(s), 1u);
  EXPECT_EQ(in.read(u), 1u);
  EXPECT_EQ(in.read(ld), 1u);
  EXPECT_TRUE(in.get(c));
  in >> text;
  EXPECT_TRUE(in.good());
  EXPECT_EQ(d[0], 1.5);
  EXPECT_TRUE(same_bits(d[1], -0.0));
  EXPECT_EQ(d[2], inf);
  EXPECT_EQ(s, -3);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(ld, 0.1L);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(in.available(), 0u);
  // Running out of data and being closed are separate states: the failed read clears good(), while
  // the conversion to bool still reports an open stream.
  EXPECT_FALSE(in.get(c));  // end of data
  EXPECT_FALSE(in.good());
  EXPECT_TRUE(in);  // still open
  EXPECT_TRUE(in.close());
}

TEST_F(BunchFiles, AShortReadCountsWholeElementsAndFailsTheStream) {
  const std::string name = path("short");
  write_bytes(name, Bytes(12, 0x11));
  File_IStream in(name.c_str());
  int values[4] = {0, 0, 0, 0};
  // Four ints need 16 bytes and the file has 12, so three arrive whole and the fourth keeps its
  // initial 0. The return value counts elements, not bytes.
  EXPECT_EQ(in.read(values, 4), 3u);
  EXPECT_FALSE(in.good());
  EXPECT_EQ(values[2], 0x11111111);
  EXPECT_EQ(values[3], 0);
  double after = 5;
  EXPECT_EQ(in.read(after), 0u);  // a failed stream moves nothing
  EXPECT_EQ(after, 5);

  File_IStream none(path("missing").c_str());
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.good());
  EXPECT_EQ(none.read(after), 0u);
}
