/*
 * Checks the thread and random-generator settings, the unit constants, the start-up text and the
 * handling of release versions. The generator test works on shared state, so its order matters: a
 * valid name is selected before a bad one is refused, and the seed is set before each draw. The
 * thread-request, version and reply tests instead pass literal tables straight to the functions,
 * setting no environment variable and making no network request themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/constants.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"
#include "runtime/settings.hpp"
#include "runtime/startup.hpp"
#include "runtime/update_check.hpp"

#include <gsl/gsl_version.h>

namespace {

TEST(Settings, ThreadCountsAtLoad) {
  EXPECT_GE(ZLV::max_number_of_threads, 1u);
  EXPECT_GE(ZLV::number_of_threads, 1u);
}

TEST(Settings, RandomGeneratorByName) {
  ZLV::rng_set("mt19937");
  ASSERT_NE(ZLV::rng, nullptr);
  ZLV::rng_set("ranlux389");
  EXPECT_STREQ(ZLV::rng_get(), "ranlux389");
  // Taken before the failing call because only the increase counts: the refusal must add exactly
  // one line and leave ranlux389 selected.
  const auto errors = ZLV::error_line_count();
  EXPECT_THROW(ZLV::rng_set("Mt19937"), ZLV::ValueError);  // names are case-sensitive
  EXPECT_EQ(ZLV::error_line_count(), errors + 1);
  EXPECT_EQ(ZLV::last_error_line(), "unknown random number generator 'Mt19937'");
  EXPECT_STREQ(ZLV::rng_get(), "ranlux389");
  // The same seed gives the same sequence.
  ZLV::rng_set_seed(12345);
  const unsigned long a = gsl_rng_get(ZLV::rng);
  // The draw above advanced the generator, so it must be seeded again before the values can match.
  ZLV::rng_set_seed(12345);
  EXPECT_EQ(gsl_rng_get(ZLV::rng), a);
  ZLV::error(0);
}

TEST(Settings, UnitsAreConsistent) {
  // EXPECT_EQ compares doubles exactly, so even a differently rounded constant fails.
  EXPECT_EQ(ZLV::s, 1000 * ZLV::clight);
  EXPECT_EQ(ZLV::ns, ZLV::s / 1e9);
  EXPECT_EQ(ZLV::pC, ZLV::C / 1e12);
  EXPECT_EQ(ZLV::C, 1 / 1.602176634e-19);
  EXPECT_EQ(ZLV::muonlifetime, 2.1969811 * ZLV::us);
}

// A request can only lower the current count: with 8, "  3abc" gives 3 and "+2" gives 2, while
// "0", "-2" and "12" leave 8.
TEST(Startup, ThreadCountFromTheEnvironment) {
  struct {
    const char* value;
    std::size_t current, expected;
  } cases[] = {
      {"  3abc", 8, 3}, {"0", 8, 8},   {"-2", 8, 8}, {"8", 8, 8},          {"12", 8, 8},
      {"abc", 8, 8},    {"+2", 8, 2},  {"", 8, 8},   {"99999999999", 8, 8}, {nullptr, 8, 8},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZLV::requested_threads(c.value, c.current), c.expected) << (c.value ? c.value : "(unset)");
}

TEST(Startup, BannerNamesVersionAndLibraries) {
  const std::string text = ZLV::banner();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("\nZelvo, version " + ZLV::version + "\n\n", 0), 0u);
  EXPECT_NE(text.find("Author and contact:\n"), std::string::npos);
  EXPECT_NE(text.find("Zelvo was compiled with GSL-" GSL_VERSION " and fftw-"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(UpdateCheck, VersionsCompareAsNumbers) {
  struct {
    const char* a;
    const char* b;
    int order;
    bool valid;
  } cases[] = {
      {"0.10.0", "0.9.9", 1, true}, {"1.2", "1.2.0", 0, true},  {"1.2.3", "1.2.4", -1, true},
      {"2.0.0rc1", "1.9", 1, true}, {"html", "1.0", 0, false},  {"", "1.0", 0, false},
  };
  for (const auto& c : cases) {
    // Starts true so that the "html" and empty cases pass only if the call itself clears it.
    bool valid = true;
    EXPECT_EQ(ZLV::compare_versions(c.a, c.b, valid), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(valid, c.valid) << c.a;
  }
}

// What the index may answer: only a JSON object with a text at "info" /
// "version" names a release; an empty body (the index's 404), an HTML page,
// other JSON or other types name none.
TEST(UpdateCheck, OnlyAVersionTextIsUpdateInformation) {
  struct {
    const char* reply;
    bool named;
    const char* latest;
  } cases[] = {
      {R"({"info": {"version": "1.2.3"}, "releases": {}})", true, "1.2.3"},
      {"", false, ""},
      {"<html><body>Not Found</body></html>", false, ""},
      {R"({"message": "Not Found"})", false, ""},
      {R"({"info": null})", false, ""},
      {R"({"info": {"version": 3}})", false, ""},
      {R"(["info"])", false, ""},
      {R"({"info": {"version": "1.2.3"})", false, ""},  // cut short
  };
  for (const auto& c : cases) {
    // Fresh for each reply, so a refused one must leave it empty.
    std::string latest;
    EXPECT_EQ(ZLV::latest_release(c.reply, latest), c.named) << c.reply;
    EXPECT_EQ(latest, c.latest) << c.reply;
  }
}

}  // namespace
