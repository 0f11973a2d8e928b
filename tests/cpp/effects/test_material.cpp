// Material: the radiation length from the Particle Data Group's fit when it
// is not given, the default mean excitation energy, the seven named
// materials in any case, and the message and empty material of another name.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "effects/material.hpp"
#include "runtime/failure.hpp"
#include "support/seeded_threads.hpp"

namespace {

struct NumericCase {
  char const* name;
  double X0, Z, A, density, I;  // as given: cm, -, g/mol, g/cm^3, eV
  double X0_expected, I_expected;
};

// 716.4 A / (density Z (Z + 1) ln(287 / sqrt Z)), written out per case.
const double X0_beryllium = 716.4 * 9.012 / (1.848 * 4 * 5 * std::log(287 / 2.0));
const double X0_iron = 716.4 * 55.845 / (7.874 * 26 * 27 * std::log(287 / std::sqrt(26.0)));

const NumericCase numeric_cases[] = {
    {"default of every owner", 0, 0, 0, 0, -1, 0, 0},
    {"beryllium from Z, A, density", 0, 4, 9.012, 1.848, -1, X0_beryllium, 40},
    {"a negative X0 is computed too", -3, 26, 55.845, 7.874, 286, X0_iron, 286},
    {"negative X0 without Z stays 0", -5, 0, 1, 1, 100, 0, 100},
    {"no density: no X0", 0, 6, 12, 0, -1, 0, 60},
    {"a given X0 is kept", 12.5, 6, 12, 2.2, 78, 12.5, 78},
};

class MaterialTest : public zlv_test::SeededTest<1> {};

}  // namespace

TEST_F(MaterialTest, NumbersGiveTheRadiationLengthAndExcitationEnergy) {
  for (NumericCase const& c : numeric_cases) {
    const Material m(c.X0, c.Z, c.A, c.density, c.I);
    EXPECT_EQ(m.kind, Material::OTHER) << c.name;
    EXPECT_NEAR(m.X0, c.X0_expected, 1e-13 * c.X0_expected) << c.name;
    EXPECT_EQ(m.Z, c.Z) << c.name;
    EXPECT_EQ(m.density, c.density) << c.name;
    EXPECT_EQ(m.I, c.I_expected) << c.name;
    if (c.A != 0) {
      EXPECT_EQ(m.Z_over_A, c.Z / c.A) << c.name;
    }
  }
  EXPECT_TRUE(std::isnan(Material(0, 0, 0, 0, -1).Z_over_A));  // 0/0
  EXPECT_TRUE(std::isnan(Material(std::nan(""), 4, 9, 1.8, -1).X0));
  // The fit gives beryllium's tabulated radiation length to 0.5 %.
  EXPECT_NEAR(X0_beryllium, 35.28, 0.005 * 35.28);
}

TEST_F(MaterialTest, NamesChooseTheirRowInAnyCase) {
  struct Row {
    char const* name;
    int kind;
    double X0, Z, Z_over_A, density, I;
  };
  const Row rows[] = {
      {"air", 0, 30390.041493775927, 0, 0.49919, 0.001205, 85.7},
      {"water", 1, 36.08, 0, 0.55509, 1.0, 79.7},
      {"liquid_hydrogen", 2, 890.4, 1, 0.9920634920634921, 0.0708, 21.8},
      {"lithium", 3, 155.0, 3, 0.43221, 0.534, 40.0},
      {"beryllium", 3, 35.28, 4, 0.44384, 1.848, 63.7},
      {"titanium", 3, 3.56, 22, 0.4596068272505066, 4.54, 233.0},
      {"tungsten", 3, 0.3504, 74, 0.40252393385552654, 19.3, 727.0},
  };
  for (Row const& r : rows) {
    std::string upper(r.name), mixed(r.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    mixed[0] = upper[0];
    for (std::string const& name : {std::string(r.name), upper, mixed}) {
      testing::internal::CaptureStderr();
      const Material m(name);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
      EXPECT_EQ(m.kind, r.kind) << name;
      EXPECT_EQ(m.X0, r.X0) << name;
      EXPECT_EQ(m.Z, r.Z) << name;
      EXPECT_NEAR(m.Z_over_A, r.Z_over_A, 1e-16) << name;
      EXPECT_EQ(m.density, r.density) << name;
      EXPECT_EQ(m.I, r.I) << name;
    }
  }
  // Air's radiation length is its 36.62 g/cm^2 over its density.
  EXPECT_NEAR(Material("air").X0, 36.62 / 0.001205, 1e-9);
}

// An unknown name is the script's mistake, not "no material": the reason is
// printed and thrown.
TEST_F(MaterialTest, AnUnknownNameIsReportedAndRefused) {
  for (std::string name : {"H2O", "lead", "", "tungsten "}) {
    testing::internal::CaptureStderr();
    std::string what;
    try {
      const Material m(name);
      ADD_FAILURE() << "a material was made of '" << name << "'";
    } catch (ZLV::ValueError const& e) {
      what = e.what();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string reason = "unknown material '" + name +
                               "'. Possible options are 'air', 'water', 'beryllium', 'lithium', 'liquid_hydrogen', "
                               "'titanium', and 'tungsten'";
    EXPECT_EQ(err, "error: " + reason + "\n");
    EXPECT_EQ(what, reason);
  }
}
