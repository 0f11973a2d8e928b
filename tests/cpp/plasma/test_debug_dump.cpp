// The diagnostic dumps: a dump replaces a file of its name only when that
// file is absent, empty or a dump of the same kind; anything else a user keeps
// under that name (notes, a dump of the other kind, a folder) stays as it was
// and the dump is skipped with a warning.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "plasma/debug_dump.hpp"
#include "runtime/messages.hpp"
#include "scratch_folder.hpp"

namespace {

std::string contents(char const* name) {
  std::ifstream in(name);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void write(char const* name, std::string const& text) {
  std::ofstream out(name, std::ios::trunc);
  out << text;
}

}  // namespace

TEST(DebugDump, ReplacesOnlyItsOwnKindOfFile) {
  const std::string table_row = "1 2 3 4 5 6 7 8\n";
  const std::string beam_head = std::string(ZLV::DebugDump::beam_header) + "\n";
  struct Case {
    char const* what;
    bool exists;
    std::string before;
    ZLV::DebugDump::Kind kind;
    bool replaced;
  };
  const Case cases[] = {
      {"absent", false, "", ZLV::DebugDump::TABLE, true},
      {"empty", true, "", ZLV::DebugDump::TABLE, true},
      {"an earlier table dump", true, table_row + table_row, ZLV::DebugDump::TABLE, true},
      {"a table dump with non-finite values", true, "0 -10 nan -99288.9 0 inf 0 -nan\n", ZLV::DebugDump::TABLE, true},
      {"an earlier beam dump", true, beam_head + " 1 2 3 4 5 6 7 8 9\n", ZLV::DebugDump::BEAM, true},
      {"the user's notes", true, "my notes\n1 2 3\n", ZLV::DebugDump::TABLE, false},
      {"a table of seven numbers", true, "1 2 3 4 5 6 7\n", ZLV::DebugDump::TABLE, false},
      {"eight words that are not all numbers", true, "1 2 3 4 5 6 7 8x\n", ZLV::DebugDump::TABLE, false},
      {"a beam dump under a table's name", true, beam_head, ZLV::DebugDump::TABLE, false},
      {"a table dump under the beam's name", true, table_row, ZLV::DebugDump::BEAM, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder scratch({"dump.txt"});
    if (c.exists) write("dump.txt", c.before);
    ZLV::warning(0);  // every case may print the same warning
    ::testing::internal::CaptureStderr();
    {
      ZLV::DebugDump dump("dump.txt", c.kind);
      EXPECT_EQ(static_cast<bool>(dump), c.replaced);
      if (dump) dump.stream() << "new\n";
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(contents("dump.txt"), c.replaced ? std::string("new\n") : c.before);
    EXPECT_EQ(printed.find("is not a cooling-force dump") != std::string::npos, !c.replaced);
  }
}

TEST(DebugDump, AFolderOfThatNameIsLeftAlone) {
  ScratchFolder scratch({"dump.txt"});
  ASSERT_EQ(mkdir("dump.txt", 0700), 0);
  ::testing::internal::CaptureStderr();
  ZLV::DebugDump dump("dump.txt", ZLV::DebugDump::BEAM);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(dump);
  struct stat info;
  ASSERT_EQ(stat("dump.txt", &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}
