#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "runtime/progressbar.hpp"

namespace {

// While it lives, standard output (descriptor 1) is the slave side of a
// pseudo-terminal, so that the bar sees a terminal; what is written through
// std::cout is captured by the tests themselves.
class StdoutOnATerminal {
 public:
  StdoutOnATerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ == -1 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave == -1) return;
    std::cout.flush();
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ != -1) ok_ = ::dup2(slave, STDOUT_FILENO) != -1;
    ::close(slave);
  }
  ~StdoutOnATerminal() {
    if (saved_ != -1) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
    if (master_ != -1) ::close(master_);
  }
  StdoutOnATerminal(StdoutOnATerminal const&) = delete;
  StdoutOnATerminal& operator=(StdoutOnATerminal const&) = delete;
  bool ok() const { return ok_; }

 private:
  int master_ = -1, saved_ = -1;
  bool ok_ = false;
};

// The bars of two runs of `total` steps and the closing empty bars, drawn
// with standard output a terminal or not; std::cout is captured.
std::string drawn(int total, bool on_a_terminal, bool& terminal_seen) {
  std::ostringstream captured;
  {
    std::unique_ptr<StdoutOnATerminal> tty(on_a_terminal ? new StdoutOnATerminal : nullptr);
    terminal_seen = ZLV::stdout_is_terminal();
    std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
    for (int run = 0; run < 2; ++run) {
      ZLV::progressbar(0, 0, 80);
      for (int done = 1; done <= total; ++done) ZLV::progressbar(done, total, 80);
      std::cout << '\n';  // as the callers end a bar
    }
    std::cout.rdbuf(saved);
  }
  return captured.str();
}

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
      // Wider than any terminal (COLUMNS=2147483647 built a line of 2 GB):
      // the bar of 1000 columns.
      {1, 2, 2147483647, bar(495, 496, " 50.0")},
      {1, 2, 1001, bar(495, 496, " 50.0")},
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

// On a terminal a bar redraws only when its text changes: thousands of steps
// that move the shown figure by less than 0.1 % write one line per figure,
// and the empty bar that starts every run is always drawn.
TEST(Progressbar, RedrawsOnATerminalOnlyWhenTheShownLineChanges) {
  const int total = 3000;
  bool terminal = false;
  const std::string text = drawn(total, true, terminal);
  ASSERT_TRUE(terminal) << "no pseudo-terminal for standard output";

  std::set<std::string> distinct;
  for (int done = 1; done <= total; ++done) distinct.insert(ZLV::progressbar_line(done, total, 80));
  std::size_t draws = 0;
  for (std::size_t at = text.find("\33[2K"); at != std::string::npos; at = text.find("\33[2K", at + 1)) ++draws;
  // Per run: the empty bar, then each new figure (the first step still shows 0.0 %).
  EXPECT_EQ(draws, 2 * distinct.size());
  EXPECT_EQ(text.substr(0, ZLV::progressbar_line(0, 0, 80).size()), ZLV::progressbar_line(0, 0, 80));
  EXPECT_EQ(text.substr(text.size() - 1 - ZLV::progressbar_line(total, total, 80).size()),
            ZLV::progressbar_line(total, total, 80) + "\n");
}

// Into a pipe or a file (standard output under ctest) the bar is plain
// text: no escape sequence, no carriage return, the empty bar and then a
// line each time the bar grows by a '#', the k-th at the first step where
// k/71 of the bar is done, k = 1 ... 71.
TEST(Progressbar, PlainLinesWhenStandardOutputIsNoTerminal) {
  const int total = 3000;
  bool terminal = true;
  const std::string text = drawn(total, false, terminal);
  if (terminal) GTEST_SKIP() << "standard output is a terminal";

  EXPECT_EQ(text.find('\33'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::string run = ZLV::progressbar_line(0, 0, 80, false);
  for (int k = 1; k <= 71; ++k) {
    const int first = (k * total + 70) / 71;  // ceil(k total / 71)
    run += "\n" + ZLV::progressbar_line(first, total, 80, false);
  }
  EXPECT_EQ(text, run + "\n" + run + "\n");
  EXPECT_EQ(ZLV::progressbar_line(50, 100, 80, false), "[" + std::string(35, '#') + std::string(36, '.') + "]  50.0%");
}
