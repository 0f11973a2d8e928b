// Particle snapshot files: names, the text against Python's own formatting,
// the compressed form read back by Python's gzip module, awkward base names,
// and every way the output can fail while the run goes on.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "beam/beam_t.hpp"
#include "beam/particle_selector.hpp"
#include "runtime/messages.hpp"
#include "runtime/sub_process.hpp"
#include "support/seeded_threads.hpp"
#include "runtime/failure.hpp"
#include "volume/particle_snapshot.hpp"
#include "volume/tracking_options.hpp"
#include "volume/volume.hpp"

namespace {

namespace fs = std::filesystem;

// The run's selection: alive and emitted, not yet absorbed at the clock t.
class ActiveAt : public ParticleSelector {
 public:
  explicit ActiveAt(double t_mm) : t(t_mm) {}
  using ParticleSelector::operator();
  bool operator()(ParticleT const& p) const override { return p.is_valid() && p.t0 <= t && t <= p.t1; }

 private:
  double t;
};

constexpr double clock_mm = 12.5;

std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(fs::path const& path, std::string const& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

std::string hex(double v) {
  char s[64];
  std::snprintf(s, sizeof s, "%a", v);
  return s;
}

// Runs argv, which must exit with status 0.
void run(std::vector<std::string> const& argv) {
  SubProcess child(argv);
  ASSERT_EQ(child.wait(), 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
}

// A beam whose records mix ordinary values, extremes of the double range and
// random bit patterns, with lost, not yet emitted and absorbed records among
// them.  `expected` receives, for Python, the records that must appear.
BeamT awkward_beam(std::size_t nbunches, std::size_t n, std::string& expected) {
  std::mt19937_64 bits(7);
  auto random_double = [&bits] {
    double v;
    do {
      const std::uint64_t b = bits();
      std::memcpy(&v, &b, sizeof v);
    } while (std::isnan(v));
    return v;
  };
  const double special[] = {0.0, -0.0, 1.0 / 3.0, 0.1, 1e22, 1e23, 123456789012345678.0, 5e-324, 2.2250738585072014e-308,
                            std::numeric_limits<double>::max(), -std::numeric_limits<double>::infinity(), 1e-5, 1e16, 0.5};
  const std::size_t nspecial = sizeof special / sizeof special[0];
  BeamT beam;
  expected = "H " + hex(clock_mm) + "\n";
  for (std::size_t b = 0; b < nbunches; ++b) {
    Bunch6dT bunch(n);
    bunch.t = clock_mm;
    for (std::size_t i = 0; i < n; ++i) {
      ParticleT& p = bunch.get_particle(i);
      double* fields[] = {&p.X, &p.Px, &p.Y, &p.Py, &p.Z, &p.Pz, &p.mass, &p.Q, &p.N};
      for (std::size_t f = 0; f < 9; ++f) *fields[f] = i < nspecial ? special[(i + f) % nspecial] : random_double();
      p.set_id(static_cast<int>(i) - 3 + (i == 5 ? std::numeric_limits<int>::min() + 2 : 0));
      switch (i % 7) {
        case 1: p.lost_at(3.0); break;
        case 2: p.t0 = clock_mm + 1; break;
        case 3: p.t1 = clock_mm - 1; break;
        case 4: p.lifetime = 0; break;
        case 5: p.t0 = p.t1 = clock_mm; break;  // the bounds are included
        default: break;
      }
      if (ActiveAt(clock_mm)(p) != (i % 7 == 0 || i % 7 == 5 || i % 7 == 6)) ADD_FAILURE() << "record " << i;
      if (!(i % 7 == 0 || i % 7 == 5 || i % 7 == 6)) continue;
      for (double* v : fields) expected += hex(*v) + " ";
      expected += std::to_string(p.get_id()) + "\n";
    }
    beam.push_back(bunch);
    if (nbunches > 1) expected += "B\n";
  }
  return beam;
}

// The text as Python's %-formatting writes it, from the records' exact values.
const char* const python_format = R"(import sys
out = []
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == "H":
        out.append("# t = %g mm/c\n" % float.fromhex(f[1]))
    elif f[0] == "B":
        out.append("\n")
    else:
        out.append(("%.17g " * 9 + "%d\n") % (tuple(float.fromhex(x) for x in f[:9]) + (int(f[9]),)))
open(sys.argv[2], "w", newline="").write("".join(out))
)";

const char* const python_gunzip = R"(import gzip, sys
open(sys.argv[2], "wb").write(gzip.open(sys.argv[1]).read())
)";

class ParticleSnapshot : public zlv_test::SeededTest<3> {
 protected:
  void SetUp() override {
    zlv_test::SeededTest<3>::SetUp();
    char pattern[] = "/tmp/zelvo-snapshot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    if (char const* p = std::getenv("PATH")) saved_path = p;
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Python's text of the expected records.
  std::string python_text(std::string const& expected) {
    write_file(dir / "expected.hex", expected);
    write_file(dir / "format.py", python_format);
    run({"python3", (dir / "format.py").string(), (dir / "expected.hex").string(), (dir / "expected.txt").string()});
    return read_file(dir / "expected.txt");
  }
  std::string python_gunzipped(fs::path const& file) {
    write_file(dir / "gunzip.py", python_gunzip);
    run({"python3", (dir / "gunzip.py").string(), file.string(), (dir / "gunzipped.txt").string()});
    return read_file(dir / "gunzipped.txt");
  }
  // A stand-in compressor named gzip, alone on PATH.
  void stand_in_gzip(std::string const& script) {
    fs::create_directory(dir / "bin");
    write_file(dir / "bin" / "gzip", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + script, true);
    setenv("PATH", (dir / "bin").c_str(), 1);
  }

  fs::path dir;
  std::string saved_path;
};

TEST(ParticleSnapshotName, CounterHasAtLeastEightDigits) {
  struct Case {
    char const* basename;
    std::size_t counter;
    bool gzip;
    char const* name;
  } const cases[] = {
      {"watch_beam", 0, false, "watch_beam.00000000.txt"},
      {"watch_beam", 13, true, "watch_beam.00000013.txt.gz"},
      {"out/run 1", 12345678, false, "out/run 1.12345678.txt"},
      {"w", 123456789, false, "w.123456789.txt"},
      {"w", 18446744073709551615ul, true, "w.18446744073709551615.txt.gz"},
  };
  for (Case const& c : cases) EXPECT_EQ(particle_snapshot_file_name(c.basename, c.counter, c.gzip), c.name);
}

// Byte for byte what Python's "%.17g" and "%g" write, for one bunch (no empty
// line) and for two (an empty line after each), with more records than one
// formatting block, on 1 and 3 threads.
TEST_F(ParticleSnapshot, TextEqualsPythonFormatting) {
  for (std::size_t nbunches : {1, 2}) {
    std::string expected;
    const BeamT beam = awkward_beam(nbunches, nbunches == 1 ? 20000 : 40, expected);
    const std::string python = python_text(expected);
    for (std::size_t threads : {1, 3}) {
      zlv_test::ThreadCount count(threads);
      TrackingOptions options;
      options.wp_basename = (dir / "snap").string();
      std::size_t counter = 41;
      write_particle_snapshot(options, counter, beam, ActiveAt(clock_mm), nbunches);
      EXPECT_EQ(counter, 42u);
      const std::string text = read_file(dir / "snap.00000041.txt");
      EXPECT_EQ(text.rfind("# t = 12.5 mm/c\n", 0), 0u);
      EXPECT_TRUE(text == python) << nbunches << " bunches, " << threads << " threads: " << text.size() << " bytes, "
                                  << python.size() << " expected";
    }
  }
}

// The compressed file, read back by Python's gzip module, holds the plain
// text, for base names that a shell would split or interpret; gzip marks the
// file as compressed at its best level (XFL = 2).
TEST_F(ParticleSnapshot, CompressedFileHoldsThePlainText) {
  std::string expected;
  const BeamT beam = awkward_beam(2, 300, expected);
  for (char const* base : {"watch beam", "it's \"quoted\"", "a;b;rm -rf x", "$(echo no)*"}) {
    TrackingOptions options;
    options.wp_basename = (dir / base).string();
    std::size_t counter = 0;
    write_particle_snapshot(options, counter, beam, ActiveAt(clock_mm), beam.size());
    options.wp_gzip = true;
    write_particle_snapshot(options, counter, beam, ActiveAt(clock_mm), beam.size());
    EXPECT_EQ(counter, 2u);
    const fs::path plain = dir / (std::string(base) + ".00000000.txt");
    const fs::path packed = dir / (std::string(base) + ".00000001.txt.gz");
    ASSERT_TRUE(fs::exists(plain)) << base;
    ASSERT_TRUE(fs::exists(packed)) << base;
    const std::string bytes = read_file(packed);
    ASSERT_GT(bytes.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 2u) << base;
    EXPECT_TRUE(python_gunzipped(packed) == read_file(plain)) << base;
  }
}

// The compressor is given "-9" and nothing else: no file name reaches it.
TEST_F(ParticleSnapshot, CompressorGetsOnlyTheLevelAndWritesIntoTheFile) {
  stand_in_gzip("printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\nexec cat\n");
  std::string expected;
  const BeamT beam = awkward_beam(1, 50, expected);
  TrackingOptions options;
  options.wp_basename = (dir / "s;x").string();
  options.wp_gzip = true;
  std::size_t counter = 3;
  const auto errors = ZLV::error_line_count();
  write_particle_snapshot(options, counter, beam, ActiveAt(clock_mm), 1);
  EXPECT_EQ(ZLV::error_line_count(), errors);
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(read_file(dir / "args"), "-9\n");
  EXPECT_TRUE(read_file(dir / "s;x.00000003.txt.gz") == python_text(expected));
}

// Every failure prints its line with the file name, advances the counter and
// throws ZLV::FileError with that line (a run would lose its snapshots); the
// writer itself is not left broken: the next snapshot is written normally.
TEST_F(ParticleSnapshot, FailuresAreReportedAndThrown) {
  struct Case {
    char const* what;
    char const* stand_in;  // compressor script; nullptr: the system's gzip
    bool gzip;
    char const* base;      // relative to the test directory
    char const* message;   // the last error line, after the quoted file name
    char const* prefix;    // ... and before it
  } const cases[] = {
      {"missing directory", nullptr, false, "no/such/dir/snap", "'", "cannot open output file '"},
      {"missing directory, gzip", nullptr, true, "no/such/dir/snap", "'", "cannot open output file '"},
      {"empty PATH", "", true, "snap", "'", "cannot open output file '"},
      {"compressor not executable", "-", true, "snap", "'", "cannot open output file '"},
      {"compressor exits 1", "cat > /dev/null\nexit 1\n", true, "snap", "'", "gzip exited with status 1 writing output file '"},
      {"compressor closes its input early", "head -c 10 > /dev/null\nexit 0\n", true, "snap", "': Broken pipe",
       "cannot write output file '"},
      {"compressor killed", "kill -KILL $$\n", true, "snap", "'", "gzip ended by signal 9 writing output file '"},
      {"full disk", nullptr, false, "full", "': No space left on device", "cannot write output file '"},
      {"full disk, gzip", nullptr, true, "full", "'", "gzip exited with status 1 writing output file '"},
  };
  std::string expected;
  const BeamT beam = awkward_beam(1, 3000, expected);  // far more than a pipe holds
  const std::string python = python_text(expected);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ZLV::error(0);
    setenv("PATH", saved_path.c_str(), 1);
    if (c.stand_in && std::strcmp(c.stand_in, "-") == 0) {
      stand_in_gzip("");
      fs::permissions(dir / "bin" / "gzip", fs::perms::owner_read | fs::perms::owner_write);
    } else if (c.stand_in && *c.stand_in) {
      stand_in_gzip(c.stand_in);
    } else if (c.stand_in) {
      setenv("PATH", "", 1);
    }
    TrackingOptions options;
    options.wp_basename = (dir / c.base).string();
    options.wp_gzip = c.gzip;
    std::size_t counter = 7;
    const std::string name = particle_snapshot_file_name(options.wp_basename, counter, c.gzip);
    if (std::strcmp(c.base, "full") == 0) fs::create_symlink("/dev/full", name);

    const auto errors = ZLV::error_line_count();
    std::string thrown;
    try {
      write_particle_snapshot(options, counter, beam, ActiveAt(clock_mm), 1);
      ADD_FAILURE() << "the failure was not thrown";
    } catch (ZLV::FileError const& e) {
      thrown = e.what();
    }
    EXPECT_EQ(counter, 8u);
    EXPECT_GT(ZLV::error_line_count(), errors);
    EXPECT_EQ(ZLV::last_error_line(), c.prefix + name + c.message);
    EXPECT_EQ(thrown, c.prefix + name + c.message);

    // The next snapshot, with a working output, is complete.
    setenv("PATH", saved_path.c_str(), 1);
    options.wp_basename = (dir / "next").string();
    write_particle_snapshot(options, counter, beam, ActiveAt(clock_mm), 1);
    EXPECT_EQ(counter, 9u);
    const fs::path next = particle_snapshot_file_name(options.wp_basename, 8, c.gzip);
    EXPECT_TRUE((c.gzip ? python_gunzipped(next) : read_file(next)) == python);
    fs::remove(next);
    if (std::strcmp(c.base, "full") == 0) fs::remove(name);
  }
  EXPECT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);  // nobody ignored SIGPIPE to survive
}

// In a run: snapshot 0 at the start, then one per wp_dt_mm, each with the
// clock in its header and the particles active then, on their straight lines
// through the empty volume: X = X0 + (Px/E) (t - t_start), and so on; none
// when wp_dt_mm is 0.
TEST_F(ParticleSnapshot, RunWritesOneSnapshotPerInterval) {
  const double m = 0.51099895, t_emit = 150;
  Bunch6dT bunch(2);
  for (std::size_t i = 0; i < 2; ++i) {
    ParticleT& p = bunch.get_particle(i);
    p.mass = m;
    p.Q = -1;
    p.N = 1;
    p.X = 1 + i;
    p.Px = 0.1;
    p.Py = -0.05 * (1 + i);
    p.Pz = 10;
    p.set_id(static_cast<int>(i) + 1);
  }
  bunch.get_particle(1).t0 = t_emit;  // emitted during the run
  for (double wp_dt_mm : {0.0, 100.0}) {
    Volume volume;
    volume.set_s0(0.0);
    volume.set_s1(1.0);
    volume.t_max_mm = 300;
    volume.wp_dt_mm = wp_dt_mm;
    volume.wp_basename = (dir / (wp_dt_mm == 0 ? "none" : "run")).string();
    volume.track(bunch);
    if (wp_dt_mm == 0) {
      EXPECT_FALSE(fs::exists(particle_snapshot_file_name(volume.wp_basename, 0, false)));
      continue;
    }
    for (std::size_t n = 0; n < 5; ++n) {
      const std::string name = particle_snapshot_file_name(volume.wp_basename, n, false);
      ASSERT_EQ(fs::exists(name), n < 4) << name;
      if (n == 4) break;
      const double t = 100.0 * n;
      std::istringstream text(read_file(name));
      std::string hash, t_eq, unit;
      double t_file;
      text >> hash >> t_eq >> t_eq >> t_file >> unit;
      EXPECT_EQ(t_file, t);
      for (std::size_t i = 0; i < 2; ++i) {
        ParticleT const& p0 = bunch.get_particle(i);
        if (t < p0.t0) continue;
        const double E = std::sqrt(m * m + p0.get_Pc_sqr()), dt = t - std::max(p0.t0, 0.0);
        double X, Px, Y, Py, Z, Pz, mass, Q, N;
        int id;
        ASSERT_TRUE(text >> X >> Px >> Y >> Py >> Z >> Pz >> mass >> Q >> N >> id) << name;
        EXPECT_EQ(id, p0.get_id());
        EXPECT_NEAR(X, p0.X + p0.Px / E * dt, 1e-9);
        EXPECT_NEAR(Y, p0.Y + p0.Py / E * dt, 1e-9);
        EXPECT_NEAR(Z, p0.Z + p0.Pz / E * dt, 1e-9);
        EXPECT_DOUBLE_EQ(Pz, p0.Pz);
      }
      double extra;
      EXPECT_FALSE(text >> extra) << name;
    }
  }
}

}  // namespace
