// Lattice(file) and the twiss-table reader: hand-written tables, every
// keyword, the header rules, and each kind of bad input (one message, an
// empty lattice).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "magnets/multipole.hpp"
#include "rf/pillbox_cavity.hpp"
#include "rf/rf_kick.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/solenoid.hpp"
#include "lattice/lattice.hpp"
#include "lattice/twiss_file.hpp"
#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "support/seeded_threads.hpp"

namespace {

class TwissFile : public zlv_test::SeededTest<1, 1> {
 protected:
  std::string path = ::testing::TempDir() + "zelvo_twiss_" + std::to_string(::getpid()) + ".tfs";
  void write(std::string const& text) const {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  void TearDown() override { std::remove(path.c_str()); }
};

template <class T>
std::shared_ptr<T> entry(Lattice const& L, std::size_t i) {
  auto e = std::dynamic_pointer_cast<T>(L.get_element(i));
  EXPECT_TRUE(e) << "entry " << i << " is not of the expected class";
  return e;
}

// P = 2 GeV/c, charge -1 (given after the rows: headers apply to every
// row), and a first PC line that the second replaces.
const char* every_keyword =
    "@ TITLE            %s \"every keyword\"\n"
    "@ PC               %le 7.0\n"
    "* NAME KEYWORD L K0L K1L K2L K3L K1SL K2SL K3SL KSI ANGLE E1 E2 HGAP FINT HKICK VKICK TILT\n"
    "$ %s   %s      %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le %le\n"
    " \"START\" \"MARKER\" 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    " D1 DRIFT 1.5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    " \"BPM 1\" \"MONITOR\" 0.1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    " KX \"KICKER\" 0.2 0 0 0 0 0 0 0 0 0 0 0 0 0 0.001 -0.002 0\n"
    " QF QUADRUPOLE 0.5 0 0.25 0 0 0 0 0 0 0 0 0 0 0 0 0 0.1\n"
    " B1 SBEND 2.0 0 0.02 0 0 0 0 0 0 0.1 0.01 0.02 0.03 0.5 0 0 0\n"
    " B2 RBEND 2.0 0 0 0 0 0 0 0 0 0.2 0.01 0.02 0 0 0 0 0\n"
    " B3 RBEND 2.0 0 0 0 0 0 0 0 0 0 0.01 0.02 0 0 0 0 0\n"
    " S1 SEXTUPOLE 0.3 0 0 1.5 0 0 0.5 0 0 0 0 0 0 0 0 0 0\n"
    " O1 OCTUPOLE 0.3 0 0 0 4.0 0 0 2.0 0 0 0 0 0 0 0 0 0\n"
    " M1 MULTIPOLE 0 0.001 0.1 0.2 0.3 0.05 0 0 0 0 0 0 0 0 0 0 0\n"
    " SOL SOLENOID 1.0 0 0 0 0 0 0 0 0.3 0 0 0 0 0 0 0 0\n"
    " THIN SOLENOID 0 0 0 0 0 0 0 0 0.3 0 0 0 0 0 0 0 0\n"
    " q1 quadrupole 0.4 0 0.25 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
    "\n"
    "@ PC               %le 2.0\n"
    "@ CHARGE           %le -1\n";

TEST_F(TwissFile, EveryKeywordBuildsItsElementAtTheFilesRigidity) {
  write(every_keyword);
  Lattice L(path);
  ASSERT_EQ(L.size(), 14u);
  const double Pq = 2000.0 / -1.0;  // MeV/c per unit charge

  EXPECT_EQ(entry<Drift>(L, 0)->get_name(), "START");
  EXPECT_DOUBLE_EQ(entry<Drift>(L, 1)->get_length(), 1.5);
  EXPECT_EQ(L.get_element(1)->get_name(), "D1");
  // A quoted name with a blank is one token; the quotes are dropped.
  EXPECT_EQ(entry<Bpm>(L, 2)->get_name(), "BPM 1");
  EXPECT_DOUBLE_EQ(L.get_element(2)->get_length(), 0.1);

  // Kicks: the table's HKICK, VKICK are the angle changes; the Corrector's
  // own vkick turns downwards, so it reads (1000 HKICK, -1000 VKICK).
  auto kx = entry<Corrector>(L, 3);
  EXPECT_NEAR(kx->get_kick(Pq)[0], 1.0, 1e-12);
  EXPECT_NEAR(kx->get_kick(Pq)[1], 2.0, 1e-12);

  auto qf = entry<Quadrupole>(L, 4);
  EXPECT_DOUBLE_EQ(qf->get_strength(), 0.25 * Pq);
  EXPECT_DOUBLE_EQ(qf->get_K1(Pq), 0.25 / 0.5);

  auto b1 = entry<SBend>(L, 5);
  EXPECT_DOUBLE_EQ(b1->get_length(), 2.0);
  EXPECT_DOUBLE_EQ(b1->get_angle(), 0.1);
  EXPECT_DOUBLE_EQ(b1->get_P_over_Q(), Pq);
  EXPECT_DOUBLE_EQ(b1->get_E1(), 0.01);
  EXPECT_DOUBLE_EQ(b1->get_E2(), 0.02);
  EXPECT_DOUBLE_EQ(b1->get_hgap(), 0.03);
  EXPECT_DOUBLE_EQ(b1->get_fint(), 0.5);
  EXPECT_DOUBLE_EQ(b1->get_K1L(), 0.02);

  // RBEND rows hold their sector-bend equivalent already (L the arc, the
  // faces with half the angle in them): taken as written.
  auto b2 = entry<SBend>(L, 6);
  EXPECT_DOUBLE_EQ(b2->get_length(), 2.0);
  EXPECT_DOUBLE_EQ(b2->get_angle(), 0.2);
  EXPECT_DOUBLE_EQ(b2->get_E1(), 0.01);
  EXPECT_DOUBLE_EQ(b2->get_E2(), 0.02);
  auto b3 = entry<SBend>(L, 7);
  EXPECT_DOUBLE_EQ(b3->get_length(), 2.0);
  EXPECT_DOUBLE_EQ(b3->get_E1(), 0.01);

  // The Multipole counts skew parts with the opposite sign to the table's
  // (dpx - i dpy = -(KnL + i KnSL) (x + i y)^n / n! there): KnL - i KnSL.
  auto s1 = entry<Multipole>(L, 8)->get_KnL(Pq);
  ASSERT_EQ(s1.size(), 3u);
  EXPECT_NEAR(s1[2].real(), 1.5, 1e-12);
  EXPECT_NEAR(s1[2].imag(), -0.5, 1e-12);
  EXPECT_EQ(s1[0], std::complex<double>(0, 0));
  auto o1 = entry<Multipole>(L, 9)->get_KnL(Pq);
  ASSERT_EQ(o1.size(), 4u);
  EXPECT_NEAR(o1[3].real(), 4.0, 1e-12);
  EXPECT_NEAR(o1[3].imag(), -2.0, 1e-12);
  // A thin multipole's dipole term bends the design orbit: a zero-length
  // bend of angle K0L, the other orders beside it.
  auto parts = entry<Lattice>(L, 10);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(parts->get_name(), "M1");
  auto design_bend = entry<SBend>(*parts, 0);
  EXPECT_EQ(design_bend->get_length(), 0);
  EXPECT_DOUBLE_EQ(design_bend->get_angle(), 0.001);
  EXPECT_DOUBLE_EQ(design_bend->get_P_over_Q(), Pq);
  auto m1 = entry<Multipole>(*parts, 1)->get_KnL(Pq);
  ASSERT_EQ(m1.size(), 21u);
  EXPECT_EQ(m1[0], std::complex<double>(0, 0));
  EXPECT_NEAR(m1[1].real(), 0.1, 1e-14);
  EXPECT_NEAR(m1[1].imag(), -0.05, 1e-14);
  EXPECT_NEAR(m1[3].real(), 0.3, 1e-13);

  // B0 = KS (P/q) / 299.792458 with KS = KSI / L.
  EXPECT_NEAR(entry<Solenoid>(L, 11)->get_B0(), 0.3 * Pq / ZLV::MeV_per_T_m, 1e-12);
  // A thin solenoid and a lowercase keyword become drifts.
  EXPECT_DOUBLE_EQ(entry<Drift>(L, 12)->get_length(), 0);
  EXPECT_DOUBLE_EQ(entry<Drift>(L, 13)->get_length(), 0.4);
  EXPECT_EQ(L.get_element(13)->get_name(), "q1");
}

TEST_F(TwissFile, TiltIsTheRollOfTheEntryNotOfTheElement) {
  write(every_keyword);
  Lattice L(path);
  Lattice reference;
  reference.append_ref(std::make_shared<Quadrupole>(0.5), 0, 0, 0, 0.1, 0, 0, "entrance");
  Rotation const& got = L.get_entries()[4].offset.get_rotation();
  Rotation const& want = reference.get_entries()[0].offset.get_rotation();
  EXPECT_NEAR(got.w, want.w, 1e-15);
  EXPECT_NEAR(got.z, want.z, 1e-15);
  EXPECT_GT(std::fabs(got.z), 0.04);
  // The other entries are placed without rotation.
  EXPECT_EQ(L.get_entries()[3].offset.get_rotation().z, 0);
}

TEST_F(TwissFile, WithoutPcOrChargeMagnetsGetZeroStrength) {
  write("* NAME KEYWORD L K1L\n QF QUADRUPOLE 0.5 0.25\n");
  Lattice L(path);
  ASSERT_EQ(L.size(), 1u);
  EXPECT_EQ(entry<Quadrupole>(L, 0)->get_strength(), 0);
}

TEST_F(TwissFile, ColumnsMoveWithLaterNameLinesAndAbsentOnesTakeDefaults) {
  // A row before any column-name line is a nameless zero-length drift; a
  // second name line moves L; a name given twice takes its last position;
  // numbers are read as strtod reads them.
  write(" whatever 3 4\n"
        "* NAME KEYWORD L\n"
        " A DRIFT 1.25\n"
        "* L X L\n"
        " B DRIFT 2.5e0m 9\n"
        "@ PC %le 1\n");
  Lattice L(path);
  ASSERT_EQ(L.size(), 3u);
  EXPECT_EQ(entry<Drift>(L, 0)->get_name(), "");
  EXPECT_EQ(L.get_element(0)->get_length(), 0);
  EXPECT_DOUBLE_EQ(L.get_element(1)->get_length(), 1.25);
  EXPECT_DOUBLE_EQ(L.get_element(2)->get_length(), 2.5);
  EXPECT_EQ(L.get_element(2)->get_name(), "B");
}

TEST_F(TwissFile, HomeFolderIsExpanded) {
  char const* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::string name = "zelvo_home_" + std::to_string(::getpid()) + ".tfs";
  {
    std::ofstream out(std::string(home) + "/" + name);
    out << "* NAME KEYWORD L\n D DRIFT 2\n";
  }
  Lattice L("~/" + name);
  std::remove((std::string(home) + "/" + name).c_str());
  ASSERT_EQ(L.size(), 1u);
  EXPECT_DOUBLE_EQ(L.get_length(), 2);
}

struct BadInput {
  const char* what;
  std::string text;
  const char* message_part;  // in the one error line
};

// A fault refuses the lattice: one message naming the file and the line,
// the same text thrown as ZLV::ValueError.
TEST_F(TwissFile, BadInputIsRefusedWithOneMessage) {
  const std::vector<BadInput> cases = {
      {"truncated row", "* NAME KEYWORD L K1L\n Q QUADRUPOLE 0.5 0.1\n Q QUADRUPOLE 0.5\n", "line 3"},
      {"header without value", "@ PC %le\n* NAME KEYWORD L\n D DRIFT 1\n", "line 1"},
      {"no number", "* NAME KEYWORD L\n D DRIFT 1\n D DRIFT x1\n", "'x1'"},
      {"line too long", std::string("* NAME KEYWORD L\n D DRIFT 1 ") + std::string(ZLV::twiss_max_line_length, 'x'),
       "longer than"},
      // The file ends inside its last row: the number there may be cut too.
      {"cut in a row", "* NAME KEYWORD L K1L S\n Q QUADRUPOLE 0.5 0.1 0.5\n Q QUADRUPOLE 0.5 0.1", "line 3"},
      {"cut in a number", "* NAME KEYWORD L K1L\n Q QUADRUPOLE 0.5 0.12", "line 2"},
      {"no table", "print, text = 'hello';\n", "is no twiss table"},
  };
  for (BadInput const& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    ZLV::error(0);
    const auto before = ZLV::error_line_count();
    try {
      Lattice L(path);
      ADD_FAILURE() << "a lattice of " << L.size() << " entries was built";
    } catch (ZLV::ValueError const& e) {
      EXPECT_EQ(e.what(), ZLV::last_error_line());
    }
    EXPECT_EQ(ZLV::error_line_count(), before + 1);
    EXPECT_NE(ZLV::last_error_line().find(path), std::string::npos) << ZLV::last_error_line();
    EXPECT_NE(ZLV::last_error_line().find(c.message_part), std::string::npos) << ZLV::last_error_line();
  }
}

// A file that cannot be opened or read refuses the lattice with
// ZLV::FileError, its text the message.
TEST_F(TwissFile, UnreadableFilesAndUnsetHome) {
  auto refused = [](std::string const& name) {
    try {
      Lattice L(name);
      ADD_FAILURE() << name << ": a lattice of " << L.size() << " entries was built";
    } catch (ZLV::FileError const& e) {
      EXPECT_EQ(e.what(), ZLV::last_error_line());
    }
    return ZLV::last_error_line();
  };
  const auto before = ZLV::error_line_count();
  EXPECT_EQ(refused(path + ".none"), "cannot open file '" + path + ".none'.");
  refused(::testing::TempDir());
  // A device that never ends is refused at once.
  EXPECT_EQ(refused("/dev/urandom"), "cannot read file '/dev/urandom': it is not a regular file.");

  const std::string home = std::getenv("HOME");
  ::unsetenv("HOME");
  const std::string no_home = refused("~/x.tfs");
  ::setenv("HOME", home.c_str(), 1);
  EXPECT_NE(no_home.find("'~/x.tfs'"), std::string::npos);
  EXPECT_EQ(ZLV::error_line_count(), before + 4);
}

}  // namespace

namespace {

// RF cavities: the axis field VOLT / (q T L) with T = sin x / x,
// x = pi L f / (c beta), over the grid's axis factor; frequency from FREQ or
// HARMON times beta c / LENGTH, phase 360 LAG - 90; the phase origin t0 the
// time the reference passes the centre, (S + L/2)/beta.
TEST_F(TwissFile, RfCavitiesFromFrequencyOrHarmonic) {
  write("@ PC %le 1.0\n@ ENERGY %le 1.25\n@ LENGTH %le 300\n@ CHARGE %le 1\n"
        "* NAME KEYWORD L VOLT LAG FREQ HARMON\n"
        " C1 RFCAVITY 0.1 2.0 0.25 1300 0\n"
        " C2 RFCAVITY 0.2 1.0 0.1 0 400\n"
        " C3 RFCAVITY 0 1.0 0.1 1300 0\n");
  Lattice L(path);
  ASSERT_EQ(L.size(), 3u);
  const double beta = 1.0 / 1.25;
  auto transit = [&](double L_m, double f) {
    const double x = ZLV::pi * L_m * f / (ZLV::clight * beta);
    return std::sin(x) / x;
  };
  auto c1 = entry<Pillbox_Cavity>(L, 0);
  EXPECT_DOUBLE_EQ(c1->get_frequency(), 1.3e9);
  const double axis = Pillbox_Cavity::tm010_axis_factor();
  EXPECT_NEAR(axis, 0.99990552, 1e-8);
  EXPECT_NEAR(c1->get_coefficients()(0, 0), 2e6 / transit(0.1, 1.3e9) / 0.1 / axis, 1e-6);
  EXPECT_TRUE(c1->t0_is_set());
  EXPECT_NEAR(c1->get_t0(), 50 / beta, 1e-12);
  EXPECT_NEAR(c1->get_phid(), 0, 1e-12);
  EXPECT_DOUBLE_EQ(c1->get_length(), 0.1);
  auto c2 = entry<Pillbox_Cavity>(L, 1);
  const double f2 = 400 * beta * ZLV::clight / 300;
  EXPECT_NEAR(c2->get_frequency(), f2, 1e-6);
  EXPECT_NEAR(c2->get_coefficients()(0, 0), 1e6 / transit(0.2, f2) / 0.2 / axis, 1e-6);
  EXPECT_NEAR(c2->get_t0(), 200 / beta, 1e-12);
  EXPECT_NEAR(c2->get_phid(), 36 - 90, 1e-12);
  // A thin cavity is a kick of VOLT/q MV at the same frequency and phase,
  // its crest at the time the reference reaches it, S/beta.
  auto c3 = entry<RF_Kick>(L, 2);
  EXPECT_EQ(c3->get_length(), 0);
  EXPECT_EQ(c3->get_name(), "C3");
  EXPECT_DOUBLE_EQ(c3->get_voltage(), 1.0);
  EXPECT_DOUBLE_EQ(c3->get_frequency(), 1.3e9);
  EXPECT_NEAR(c3->get_phid(), 36 - 90, 1e-12);
  EXPECT_NEAR(c3->get_t0(), 300 / beta, 1e-12);
}

// Without ENERGY the table has no design time: the cavity waits for the
// lattice's autophase from the first bunch.
TEST_F(TwissFile, RfCavityOfATableWithoutVelocityIsAutophased) {
  write("@ PC %le 1.0\n* NAME KEYWORD L VOLT LAG FREQ\n D DRIFT 1.0 0 0 0\n C RFCAVITY 0.1 2.0 0.25 1300\n");
  Lattice L(path);
  ASSERT_EQ(L.size(), 2u);
  EXPECT_TRUE(entry<Pillbox_Cavity>(L, 1)->t0_is_unset());
}

TEST_F(TwissFile, RfCavityWithoutFrequencyIsADrift) {
  write("@ PC %le 1.0\n* NAME KEYWORD L VOLT FREQ HARMON\n C RFCAVITY 0.3 1.0 0 400\n");
  Lattice L(path);
  ASSERT_EQ(L.size(), 1u);
  EXPECT_DOUBLE_EQ(entry<Drift>(L, 0)->get_length(), 0.3);
}

// On crest (LAG = 0.25) a cavity of VOLT MV gives q VOLT MeV: the energy
// gain of an ultra-relativistic electron through the built cavity.
TEST_F(TwissFile, RfCavityGivesItsVoltageOnCrest) {
  write("@ PC %le 1.0\n@ ENERGY %le 1.00000013\n@ CHARGE %le -1\n"
        "* NAME KEYWORD L VOLT LAG FREQ\n C RFCAVITY 0.1153 2.0 0.25 1300\n");
  Lattice L(path);
  ASSERT_EQ(L.size(), 1u);
  L.get_element(0)->set_nsteps(200);
  Bunch6d b(1);
  b.get_particle(0) = Particle(0, 0, 0, 0, 0, 1000);
  b.get_particle(0).mass = ZLV::electronmass;
  b.get_particle(0).Q = -1;
  b.get_particle(0).N = 1;
  const double E_in = b.get_particle(0).get_total_energy();
  L.autophase(b);
  const Bunch6d out = L.track(b);
  EXPECT_NEAR(out.get_particle(0).get_total_energy() - E_in, 2.0, 2e-3);
}

}  // namespace
