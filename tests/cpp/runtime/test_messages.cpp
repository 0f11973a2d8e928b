/*
 * Checks that a stream filter drops a line equal to the one just before it, and that the message
 * streams built for info, warnings and errors print and record what they should. The filter cases
 * are a table of writes and expected text, run through one parameterized test. The message tests
 * work on process-wide state (std::cout, the quiet flag, the error record), so they put back or
 * compare against what they found.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "runtime/messages.hpp"
#include "runtime/settings.hpp"

namespace {

// A stream whose output lands in 'sink' through a FilteringStreamBuf.
struct Filtered {
  // Declaration order matters: the filter is destroyed first, while the stream whose buffer it
  // restores still exists.
  std::ostringstream sink;
  std::ostream stream{sink.rdbuf()};
  FilteringStreamBuf filter{stream};
};

struct Case {
  const char* name;
  std::vector<const char*> writes;  // "RESET" calls reset()
  const char* expected;
};

class FilterSequence : public ::testing::TestWithParam<Case> {};

TEST_P(FilterSequence, ForwardsWhatDiffersFromTheLastLine) {
  Filtered f;
  for (const char* w : GetParam().writes) {
    // Compared as std::string, since comparing the pointers would not compare the text.
    if (std::string(w) == "RESET")
      f.filter.reset();
    else
      f.stream << w;
  }
  EXPECT_EQ(f.sink.str(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FilterSequence,
    ::testing::Values(
        Case{"repeat_dropped", {"error: a\n", "error: a\n"}, "error: a\n"},
        Case{"interleaved_kept", {"error: a\n", "warning: b\n", "error: a\n"}, "error: a\nwarning: b\nerror: a\n"},
        Case{"reset_shows_repeat", {"error: a\n", "RESET", "error: a\n"}, "error: a\nerror: a\n"},
        Case{"pieces_join_one_line", {"err", "or: ", "a", "\n", "error: a\n"}, "error: a\n"},
        Case{"partial_line_held", {"error: a\n", "pending"}, "error: a\n"},
        Case{"several_lines_in_one_write", {"x\nx\ny\n"}, "x\ny\n"},
        Case{"empty_lines_also_filtered", {"\n", "\n", "z\n"}, "\nz\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FilteringStreamBuf, FlushDoesNotForcePartialLineAndDestructorRestoresBuffer) {
  std::ostringstream sink;
  std::ostream stream(sink.rdbuf());
  {
    FilteringStreamBuf filter(stream);
    stream << "no newline yet" << std::flush;
    EXPECT_EQ(sink.str(), "");
    EXPECT_EQ(stream.rdbuf(), &filter);
  }
  EXPECT_EQ(stream.rdbuf(), sink.rdbuf());
  // The sink then holds only this line: the unfinished text was discarded with the filter.
  stream << "direct\n";
  EXPECT_EQ(sink.str(), "direct\n");
}

// Captures std::cout while alive.
struct CoutCapture {
  std::ostringstream text;
  // rdbuf returns the buffer it replaces; text must be declared first so its buffer exists here.
  std::streambuf* saved = std::cout.rdbuf(text.rdbuf());
  ~CoutCapture() { std::cout.rdbuf(saved); }
};

TEST(MessageStreams, InfoPrefixAndQuietMode) {
  {
    CoutCapture capture;
    ZLV::info() << "hello\n";
    EXPECT_EQ(capture.text.str(), "info: hello\n");
  }
  {
    CoutCapture capture;
    ZLV::quiet = true;
    ZLV::info() << "hidden\n";
    ZLV::quiet = false;
    EXPECT_EQ(capture.text.str(), "");
  }
}

TEST(MessageStreams, ErrorLinesAreRecordedForTheBindingEvenWhenFiltered) {
  // Earlier tests may have recorded errors, so only the difference counts.
  const auto before = ZLV::error_line_count();
  ZLV::error() << "first reason " << 42 << "\n";
  EXPECT_EQ(ZLV::error_line_count(), before + 1);
  EXPECT_EQ(ZLV::last_error_line(), "first reason 42");
  // The repeat is not printed again but still is the latest reason.
  ZLV::error() << "first reason 42\n";
  EXPECT_EQ(ZLV::error_line_count(), before + 2);
  ZLV::warning() << "a warning is not an error\n";
  EXPECT_EQ(ZLV::last_error_line(), "first reason 42");
  ZLV::error(0);
}

}  // namespace
