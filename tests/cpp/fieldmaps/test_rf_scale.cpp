// The power-and-phase scale of the one-, two- and three-dimensional RF field
// maps: sqrt(P_actual / P_map) (cos phi, sin phi), one rule for all three.
// A NaN or negative power ratio, and a NaN or infinite phase, give a NaN
// scale (both parts), so that such a map loses the particles that meet its
// field instead of passing them through a field of 0; an exactly zero cosine
// or sine gives an exact 0 even for an infinite ratio (P_map = 0).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fieldmaps/rf_field_map.hpp"
#include "fieldmaps/rf_field_map_1d.hpp"
#include "fieldmaps/rf_field_map_2d.hpp"
#include "runtime/constants.hpp"

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct Case {
  double P_map, P_actual, phi;
  double re, im;  // NaN: expect NaN
};

const Case cases[] = {
    {1, 4, 0, 2, 0},
    {4, 1, ZLV::pi, -0.5, 0.5 * std::sin(ZLV::pi)},
    {1, 9, ZLV::pi / 6, 3 * std::cos(ZLV::pi / 6), 3 * std::sin(ZLV::pi / 6)},
    {0, 1, 0, inf, 0},                // infinite ratio, sine exactly 0
    {0, 1, -ZLV::pi / 2, inf * std::cos(ZLV::pi / 2), -inf},
    {-1, 1, 0, nan, nan},             // negative ratio
    {0, 0, 0, nan, nan},              // 0/0
    {1, 1, nan, nan, nan},            // NaN phase
    {0, 1, nan, nan, nan},
    {1, 1, inf, nan, nan},            // infinite phase
    {0, 1, -inf, nan, nan},
};

template <class Map>
void expect_rule(char const* name) {
  for (Case const& k : cases) {
    Map m;
    m.set_P_map(k.P_map);
    m.set_P_actual(k.P_actual);
    m.set_phi(k.phi);
    const auto s = m.get_scale();
    auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
    EXPECT_TRUE(same(s.re, k.re)) << name << " " << k.P_map << " " << k.P_actual << " " << k.phi << ": " << s.re;
    EXPECT_TRUE(same(s.im, k.im)) << name << " " << k.P_map << " " << k.P_actual << " " << k.phi << ": " << s.im;
    // The phase in degrees follows the same rule.
    m.set_phid(k.phi * 180 / ZLV::pi);
    EXPECT_EQ(std::isnan(m.get_scale().re), std::isnan(k.re)) << name;
  }
}

}  // namespace

TEST(RF_FieldMapScale, OneRuleForTheThreeMaps) {
  expect_rule<RF_FieldMap_1d_CINT>("RF_FieldMap_1d");
  expect_rule<RF_FieldMap_2d_CINT>("RF_FieldMap_2d");
  expect_rule<RF_FieldMap_CINT>("RF_FieldMap");
}
