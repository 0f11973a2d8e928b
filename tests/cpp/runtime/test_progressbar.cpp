#include <gtest/gtest.h>

#include <cstdlib>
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
