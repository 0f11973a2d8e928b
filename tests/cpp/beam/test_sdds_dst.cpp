/*
 * Checks the SDDS text and DST binary writers of Bunch6d and Bunch6dT by saving small bunches and
 * comparing the files with independently built content. Files go into a temporary directory that
 * the fixture creates before a test and deletes after it. SDDS files are compared with text
 * assembled from sdds_header, e16 and sdds_row, whereas DST files are decoded at fixed byte
 * offsets through Dst. The failure tests also read the last error message, which is shared state
 * in ZLV, so that check has to follow directly after the save that failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/sdds_dst.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "support/seeded_threads.hpp"

namespace {

// The bunches keep time as a length in mm/c. Dividing by this constant gives seconds and by the
// next one ns: 10 mm/c is about 3.34e-11 s or 0.0334 ns.
const double c_mm_per_s = 2.99792458e11;  // speed of light, mm/s
const double mm_c_per_ns = 299.792458;    // 1 ns in mm/c
const double e_per_nC = 6241509074.460763;
const double pi = 3.14159265358979323846;

// gtest builds a new fixture object for each test, so fixed file names such as b.sdds cannot
// collide between tests.
class ParticleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal. If it fails, the assertion leaves SetUp and gtest does not run the
    // test body.
    char pattern[] = "/tmp/zelvo_sdds_dst_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    ZLV::warning(0);
  }
  // gtest calls this after a failed test body too, so files do not pile up.
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(char const* name) const { return dir + "/" + name; }
  // Binary mode keeps the bytes as written, which the DST offsets need. A file that cannot be
  // opened gives an empty string instead of an error, so callers assert the save first.
  static std::string read_text(std::string const& name) {
    std::ifstream f(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::string dir;
};

// Gives ten significant digits in a field of at least 16 characters: 2.5 becomes 15 characters
// after one blank, and a minus sign would take the place of that blank.
std::string e16(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%16.9e", v);
  return text;
}

// The header lines of the particle SDDS file, up to and including the page
// line, with the description as it must appear in the file.
std::string sdds_header(std::string const& description) {
  // The description occurs twice: in the description command and as the value of prps, the first
  // parameter after the page line. It is inserted as given, so callers pass it already escaped. A
  // complete file continues with t0, z0, p0, Q, the row count and the rows.
  return "SDDS1 \n"
         "&description text=\"" + description + "\", &end\n"
         "&parameter name=prps, format_string=%s, type=string, &end \n"
         "&parameter name=t0,symbol=t0,units=ns,description=\"reference time\", type=double, &end \n"
         "&parameter name=z0,symbol=z0,units=m,description=\"reference position\", type=double, &end \n"
         "&parameter name=p0,symbol=P0,units=MeV/c,description=\"reference momentum\", type=double, &end \n"
         "&parameter name=Q,symbol=Q,units=nC,description=\"total charge\", type=double, &end \n"
         "&column name=x,symbol=x,units=mm,description=\"horizontal position\", type=double, &end \n"
         "&column name=xp,symbol=x',units=mrad,description=\"horizontal slope\", type=double, &end \n"
         "&column name=y,symbol=y,units=mm,description=\"vertical position\", type=double, &end \n"
         "&column name=yp,symbol=y',units=mrad,description=\"vertical slope\", type=double, &end \n"
         "&column name=z,symbol=z,units=mm,description=\"longitudinal position\", type=double, &end \n"
         "&column name=E,symbol=E,units=MeV,description=\"energy\", type=double, &end \n"
         "&column name=t,symbol=t,units=s,description=\"time\", type=double, &end \n"
         "&column name=px,symbol=Px,units=MeV/c,description=\"horizontal momentum\", type=double, &end \n"
         "&column name=py,symbol=Py,units=MeV/c,description=\"vertical momentum\", type=double, &end \n"
         "&column name=pz,symbol=Pz,units=MeV/c,description=\"longitudinal momentum\", type=double, &end \n"
         "&column name=p,symbol=P,units=MeV/c,description=\"total momentum\", type=double, &end \n"
         "&column name=ID, description=\"particle index\",type=double, &end \n"
         "&data mode=ascii, &end\n"
         "! page number 1\n"
         "\"" + description + "\"\n";
}

// v holds the eleven columns from x to p in header order; the index fills the twelfth, ID, without
// padding.
std::string sdds_row(std::vector<double> const& v, int index) {
  std::string row;
  for (double x : v) row += e16(x) + " ";
  return row + std::to_string(index) + "\n";
}

// Protons with momenta along simple slopes; record 1 lost.  The slopes are
// chosen so that |(xp, yp, 1000)| is exact: (300, 0, 1000) has norm
// sqrt(1.09e6), (0, 0, 1000) norm 1000.
Bunch6d sample_bunch6d() {
  Bunch6d b(3);
  // In metres: it appears unchanged as z0 and as 2500 mm in the z column.
  b.S = 2.5;
  const double xs[3] = {1.0, 9.0, -2.0}, xps[3] = {0.0, 5.0, 300.0}, ts[3] = {10.0, 20.0, 40.0};
  for (std::size_t i = 0; i < 3; ++i) {
    Particle& p = b.get_particle(i);
    p.mass = 938.0;
    p.Q = 1;
    p.N = 1e9;
    p.x = xs[i];
    p.xp = xps[i];
    p.y = 0.5;
    p.yp = 0;
    p.t = ts[i];
    // The momenta 2000, 2001 and 2002 tell the records apart, so a test can see which one served
    // as reference.
    p.Pc = 2000.0 + static_cast<double>(i);
    p.set_id(static_cast<int>(i));
  }
  b.get_particle(1).lost_at(1.0);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------- SDDS

TEST_F(ParticleFiles, Bunch6dSddsFileHasTheExactLayout) {
  const Bunch6d b = sample_bunch6d();
  ASSERT_TRUE(b.save_as_sdds_file(path("b.sdds").c_str(), "two protons"));

  std::string expected = sdds_header("two protons");
  // Reference: record 0 (id 0, alive).  Charge of the two alive records.
  expected += e16(10.0 / mm_c_per_ns) + "\n" + e16(2.5) + "\n" + e16(2000.0) + "\n" + e16(2e9 / e_per_nC) + "\n";
  expected += "         2\n";
  // An s-based bunch has a single position, so z is 2500 in both rows while t is each particle's
  // own.
  expected += sdds_row({1.0, 0.0, 0.5, 0.0, 2500.0, std::sqrt(938.0 * 938.0 + 2000.0 * 2000.0), 10.0 / c_mm_per_s,
                        0.0, 0.0, 2000.0, 2000.0},
                       0);
  // The momentum is split along (xp, yp, 1000): with d about 1044.03, P = 2002 gives px of about
  // 575.27 and pz of about 1917.57.
  const double d = std::sqrt(1.09e6), P = 2002.0;
  expected += sdds_row({-2.0, 300.0, 0.5, 0.0, 2500.0, std::sqrt(938.0 * 938.0 + P * P), 40.0 / c_mm_per_s,
                        P * 300.0 / d, 0.0, P * 1000.0 / d, P},
                       1);  // the row index, not the id 2, and no gap for the lost record
  EXPECT_EQ(read_text(path("b.sdds")), expected);
}

TEST_F(ParticleFiles, Bunch6dTSddsFileTakesItsReferenceAndTimeFromTheBunch) {
  Bunch6dT b(2);
  b.t = 3 * mm_c_per_ns;  // 3 ns
  const double Z[2] = {4000.0, 4010.0};
  for (std::size_t i = 0; i < 2; ++i) {
    ParticleT& p = b.get_particle(i);
    p.mass = 0.5;
    p.Q = -1;
    p.N = 1e6;
    p.X = 0.25 * static_cast<double>(i);
    p.Px = 3.0;
    p.Y = -1;
    p.Py = 0.0;
    p.Z = Z[i];
    p.Pz = 4.0;  // |P| = 5
    p.set_id(static_cast<int>(i));
  }
  ASSERT_TRUE(b.save_as_sdds_file(path("t.sdds").c_str(), "e"));
  std::string expected = sdds_header("e");
  // t0 is the bunch time, while z0 = 4000 mm = 4 m and p0 = 5 come from particle 0. The charge is
  // signed: two records of 1e6 with Q = -1 make -2e6 elementary charges.
  expected += e16(3.0) + "\n" + e16(4.0) + "\n" + e16(5.0) + "\n" + e16(-2e6 / e_per_nC) + "\n";
  expected += "         2\n";
  const double E = std::sqrt(0.25 + 25.0), t_s = 3 * mm_c_per_ns / c_mm_per_s;
  // Here t is common to the rows and z differs, the reverse of the s-based bunch. The slope xp is
  // 1000 Px/Pz = 1000 * 3/4 = 750 mrad.
  for (int i = 0; i < 2; ++i)
    expected += sdds_row({0.25 * i, 750.0, -1.0, 0.0, Z[i], E, t_s, 3.0, 0.0, 4.0, 5.0}, i);
  EXPECT_EQ(read_text(path("t.sdds")), expected);
}

TEST_F(ParticleFiles, SddsDescriptionsAreDefaultedAndEscaped) {
  const Bunch6d b = sample_bunch6d();
  struct Case {
    char const* given;
    std::string in_file;
  };
  // The text stands inside a quoted string on one line, so quotes, backslashes and line ends must
  // be escaped. A null pointer selects the default description, while an empty string stays empty.
  const Case cases[] = {
      {nullptr, ZLV::particle_files::sdds_default_description()},
      {"a \"quoted\" name", "a \\\"quoted\\\" name"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"", ""},
  };
  for (Case const& c : cases) {
    ASSERT_TRUE(b.save_as_sdds_file(path("d.sdds").c_str(), c.given));
    const std::string text = read_text(path("d.sdds"));
    EXPECT_EQ(text.substr(0, sdds_header(c.in_file).size()), sdds_header(c.in_file)) << c.in_file;
  }
  EXPECT_NE(ZLV::particle_files::sdds_default_description().find(ZLV::version), std::string::npos);
}

TEST_F(ParticleFiles, SddsWithoutAliveReferenceUsesTheCentroid) {
  Bunch6d b = sample_bunch6d();
  b.get_particle(0).lost_at(0.0);
  // The capture has to start before the save, because the warning is written during that call.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(b.save_as_sdds_file(path("c.sdds").c_str()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "warning: as the beam's first particle was lost, Bunch6d::save_as_sdds_file() will use the beam "
                "centroid as reference particle.\n"),
            std::string::npos);
  // Only record 2 is alive: it is the centroid.
  const std::string text = read_text(path("c.sdds"));
  // t0 and p0 now follow record 2, with 40 mm/c and 2002 MeV/c, while z0 remains the S of the
  // bunch.
  const std::string params = e16(40.0 / mm_c_per_ns) + "\n" + e16(2.5) + "\n" + e16(2002.0) + "\n";
  EXPECT_NE(text.find(params), std::string::npos);
  // The newlines on both sides make this match the whole row count line, not digits inside a
  // number.
  EXPECT_NE(text.find("\n         1\n"), std::string::npos);

  // Nothing alive: a complete file of no rows, reference values 0.
  Bunch6dT none(2);
  none.get_particle(0).lost_at(1);
  none.get_particle(1).lost_at(1);
  ZLV::warning(0);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(none.save_as_sdds_file(path("n.sdds").c_str(), "x"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Bunch6dT::save_as_sdds_file() will use the beam centroid"),
            std::string::npos);
  EXPECT_EQ(read_text(path("n.sdds")), sdds_header("x") + e16(0) + "\n" + e16(0) + "\n" + e16(0) + "\n" +
                                           e16(0) + "\n" + "         0\n");
}

TEST_F(ParticleFiles, SddsReportsFilesThatCannotBeWritten) {
  const Bunch6d b = sample_bunch6d();
  EXPECT_FALSE(b.save_as_sdds_file(path("no/dir/x.sdds").c_str()));
  EXPECT_EQ(ZLV::last_error_line(), "couldn't open file");
  // /dev/full can be opened but refuses written data for lack of space, which reaches the error
  // path behind a successful open. Where it is absent, the check above has already run.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(b.save_as_sdds_file("/dev/full"));
  EXPECT_EQ(ZLV::last_error_line(), "couldn't write file '/dev/full'");
  EXPECT_FALSE(Bunch6dT(3).save_as_sdds_file("/dev/full"));
}

TEST_F(ParticleFiles, SddsRowsDoNotDependOnTheThreadCount) {
  // More rows than one formatting block, so that several blocks and parts
  // are joined.
  Bunch6d b(40000);
  for (std::size_t i = 0; i < b.size(); ++i) {
    Particle& p = b.get_particle(i);
    p.mass = 1;
    p.Pc = 1 + static_cast<double>(i);
    p.x = static_cast<double>(i);
    // Losses throughout the bunch make row indices drift away from record numbers: 5714 records
    // are lost and 34286 remain, so the last row must carry 34285.
    if (i % 7 == 3) p.lost_at(0);
  }
  {
    zlv_test::ThreadCount threads(1);
    ASSERT_TRUE(b.save_as_sdds_file(path("one.sdds").c_str(), "n"));
  }
  {
    zlv_test::ThreadCount threads(3);
    ASSERT_TRUE(b.save_as_sdds_file(path("three.sdds").c_str(), "n"));
  }
  const std::string one = read_text(path("one.sdds")), three = read_text(path("three.sdds"));
  EXPECT_EQ(one, three);
  // The last row carries the index of the last alive record among the alive.
  const std::size_t alive = b.get_ngood();
  // Searching just the last 16 characters ties the match to the final row; the blank, index and
  // newline take 7 of them.
  EXPECT_NE(one.find(" " + std::to_string(alive - 1) + "\n", one.size() - 16), std::string::npos);
}

// ----------------------------------------------------------------------- DST

namespace {

// Holds a whole DST file: 23 header bytes, 48 bytes (six doubles) per alive particle, then the
// mass as one double. The reads do not check bounds, so the offset plus the size of T must lie
// within bytes.
struct Dst {
  std::string bytes;
  template <typename T>
  T at(std::size_t offset) const {
    T v;
    // The doubles start at odd offsets such as 23, so they are copied out; reading through a cast
    // pointer would be misaligned.
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
  }
  double value(std::size_t row, std::size_t column) const { return at<double>(23 + 48 * row + 8 * column); }
};

}  // namespace

TEST_F(ParticleFiles, DstBytesFollowTheLayoutWithTheMassOfTheFirstRecord) {
  Bunch6d b = sample_bunch6d();
  b.get_particle(0).lost_at(0.0);
  b.get_particle(0).mass = 1.5;  // the trailing mass is the first record's, lost or not
  // A NaN in S_lost makes record 1 count as alive again, so the rows are records 1 and 2.
  b.get_particle(1).S_lost = std::nan("");
  ASSERT_TRUE(b.save_as_dst_file(path("b.dst").c_str(), 1000.0));
  const Dst f{read_text(path("b.dst"))};
  // 23 header bytes and 8 for the mass make 31, so two rows give 127 bytes.
  ASSERT_EQ(f.bytes.size(), 31u + 48 * 2);
  EXPECT_EQ(static_cast<unsigned char>(f.bytes[0]), 0xFD);
  EXPECT_EQ(f.bytes[1], 'P');
  EXPECT_EQ(f.at<std::int32_t>(2), 2);
  EXPECT_EQ(f.at<double>(6), 0.0);
  EXPECT_EQ(f.at<double>(14), 1000.0);
  EXPECT_EQ(f.bytes[22], 'T');
  // Records 1 and 2, in cm, rad, rad of phase and MeV of kinetic energy; at
  // 1000 MHz one period is 299.792458 mm/c, so t = 20 and 40 mm/c give
  // 360 t/299.792458 degrees.
  const std::size_t records[2] = {1, 2};
  for (std::size_t r = 0; r < 2; ++r) {
    Particle const& p = b.get_particle(records[r]);
    const double expected[6] = {p.x / 10, p.xp / 1000, p.y / 10, p.yp / 1000, 2 * pi * p.t / 299.792458,
                                std::sqrt(p.mass * p.mass + p.Pc * p.Pc) - p.mass};
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(f.value(r, k), expected[k], 1e-13 * (1 + std::fabs(expected[k])));
  }
  EXPECT_EQ(f.at<double>(23 + 96), 1.5);
}

// The header stores the frequency as given, and the phases are computed with
// that same frequency: with 1497.123456 MHz, rounding it to 1497.12 would move
// a phase near 1.4 rad by ~3e-6 rad.
TEST_F(ParticleFiles, DstPhasesUseTheFrequencyOfTheHeader) {
  const double f_MHz = 1497.123456;
  Bunch6d b(1);
  Particle& p = b.get_particle(0);
  p.mass = 938.272;
  p.Pc = 100;
  p.t = 45.0;  // mm/c, a quarter period and a little
  ASSERT_TRUE(b.save_as_dst_file(path("f.dst").c_str(), f_MHz));
  const Dst f{read_text(path("f.dst"))};
  EXPECT_EQ(f.at<double>(14), f_MHz);
  const double exact = 2 * pi * f_MHz * 1e6 * (p.t / c_mm_per_s);
  const double rounded = 2 * pi * 1497.12 * 1e6 * (p.t / c_mm_per_s);
  EXPECT_NEAR(f.value(0, 4), exact, 1e-14);
  // Shows that the check above can tell the two frequencies apart: their phases differ by far more
  // than its tolerance of 1e-14.
  EXPECT_GT(std::fabs(exact - rounded), 1e-6);

  // Time-based bunch: the phase of the particle 30 mm ahead of the
  // reference (id 0) is 2 pi f dt with dt = 30 mm / beta_z.
  Bunch6dT bt(2);
  for (std::size_t i = 0; i < 2; ++i) {
    ParticleT& q = bt.get_particle(i);
    q.mass = 3;
    q.Pz = 4;  // beta_z = 4/5
    q.Q = 1;
    q.N = 1;
    q.Z = 30.0 * static_cast<double>(i);
    q.set_id(static_cast<int>(i));
  }
  ASSERT_TRUE(bt.save_as_dst_file(path("t.dst").c_str(), f_MHz));
  const Dst g{read_text(path("t.dst"))};
  ASSERT_EQ(g.bytes.size(), 31u + 96);
  EXPECT_EQ(g.value(0, 4), 0.0);
  const double dt_mm = -30.0 / 0.8;  // behind the reference: arrives later
  // Particle 1 is 30 mm in front, so its time relative to the reference is negative: -37.5 mm/c, a
  // phase of about -1.177 rad.
  EXPECT_NEAR(g.value(1, 4), 2 * pi * f_MHz * 1e6 * (dt_mm / c_mm_per_s), 1e-14);
  EXPECT_DOUBLE_EQ(g.value(1, 5), 2.0);  // E - m = 5 - 3
  EXPECT_EQ(g.at<double>(23 + 96), 3.0);
}

TEST_F(ParticleFiles, DstFailuresAndEmptyBunches) {
  const Bunch6d b = sample_bunch6d();
  const std::string name = path("zero.dst");
  EXPECT_FALSE(b.save_as_dst_file(name.c_str(), 0.0));
  EXPECT_EQ(ZLV::last_error_line(), "frequency must be != 0.0");
  // access returns 0 for an existing file, so a nonzero result means the rejected frequency left
  // nothing on disk.
  EXPECT_NE(access(name.c_str(), F_OK), 0);  // not created

  EXPECT_FALSE(b.save_as_dst_file(path("no/dir/x.dst").c_str(), 100.0));
  EXPECT_EQ(ZLV::last_error_line(), "couldn't open file");

  // No alive particle: the file exists and is empty.
  Bunch6dT none(1);
  none.get_particle(0).lost_at(0);
  // Having no rows is a success here, but unlike SDDS, which still writes its full header, DST
  // writes not even the 23 header bytes.
  ASSERT_TRUE(none.save_as_dst_file(path("empty.dst").c_str(), 100.0));
  EXPECT_EQ(read_text(path("empty.dst")).size(), 0u);

  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(b.save_as_dst_file("/dev/full", 100.0));
  EXPECT_EQ(ZLV::last_error_line(), "couldn't write file '/dev/full'");
}
