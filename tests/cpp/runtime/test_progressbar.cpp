#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "runtime/progressbar.hpp"

namespace {

std::string bar(int hashes, int dots, const char* percent) {
  return "\33[2K\r[" + std::string(hashes, '#') + std::string(dots, '.') + "] " + percent + "%";
}

TEST(Progressbar, LinesAtFixedWidths) {
  struct {
    int done, total, width;
    std::string expected;
  } cases[] = {
      {0, 0, 80, bar(0, 71, "  0.0")},
      {50, 100, 80, bar(35, 36, " 50.0")},
      {100, 100, 80, bar(71, 0, "100.0")},
      {1, 3, 19, bar(3, 7, " 33.3")},
      // Outside what callers pass: clamped, the line keeps its width.
      {150, 100, 20, bar(11, 0, "150.0")},
      {5, 10, 4, bar(0, 0, " 50.0")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZLV::progressbar_line(c.done, c.total, c.width), c.expected)
        << c.done << "/" << c.total << " at width " << c.width;
}

// Under ctest standard output is not a terminal, so the width comes from
// COLUMNS.
TEST(Progressbar, WidthFromColumnsWhenNoTerminal) {
  struct {
    const char* columns;  // nullptr: unset
    int width;
  } cases[] = {{"120", 120}, {"120x", 80}, {nullptr, 80}, {" +90", 90}, {"", 0}};
  const char* saved = std::getenv("COLUMNS");
  const std::string saved_value = saved ? saved : "";
  for (const auto& c : cases) {
    if (c.columns)
      setenv("COLUMNS", c.columns, 1);
    else
      unsetenv("COLUMNS");
    EXPECT_EQ(ZLV::terminal_width(), c.width) << (c.columns ? c.columns : "(unset)");
  }
  if (saved)
    setenv("COLUMNS", saved_value.c_str(), 1);
  else
    unsetenv("COLUMNS");
}

}  // namespace

// A bar redraws only when its text changes: thousands of steps that move
// the shown figure by less than 0.1 % write one line per figure, and the
// empty bar that starts every run is always drawn.
TEST(Progressbar, RedrawsOnlyWhenTheShownLineChanges) {
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  const int total = 3000;
  for (int run = 0; run < 2; ++run) {
    ZLV::progressbar(0, 0, 80);
    for (int done = 1; done <= total; ++done) ZLV::progressbar(done, total, 80);
  }
  ZLV::progressbar(0, 0, 80);
  ZLV::progressbar(0, 0, 80);
  std::cout.rdbuf(saved);

  std::set<std::string> distinct;
  for (int done = 1; done <= total; ++done) distinct.insert(ZLV::progressbar_line(done, total, 80));
  const std::string text = captured.str();
  std::size_t draws = 0;
  for (std::size_t at = text.find("\33[2K"); at != std::string::npos; at = text.find("\33[2K", at + 1)) ++draws;
  // Per run: the empty bar, then each new figure (the first step still shows 0.0 %).
  EXPECT_EQ(draws, 2 * distinct.size() + 2);
  EXPECT_EQ(text.substr(text.size() - ZLV::progressbar_line(0, 0, 80).size()), ZLV::progressbar_line(0, 0, 80));
}
