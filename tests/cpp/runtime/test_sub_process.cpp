#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/sub_process.hpp"

namespace {

TEST(SubProcess, PipesReachTheProgramWithoutAShell) {
  SubProcess child({"cat"});
  // A shell would expand this; cat must echo it unchanged.
  const std::string text = "$(echo no) `x` ; | *\n";
  ASSERT_EQ(write(child.input_fd(), text.data(), text.size()), (ssize_t)text.size());
  std::string echoed(text.size(), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = read(child.output_fd(), &echoed[got], text.size() - got);
    ASSERT_GT(r, 0);
    got += r;
  }
  EXPECT_EQ(echoed, text);
  EXPECT_EQ(child.wait(), 0);
}

TEST(SubProcess, ProgramThatCannotStartExitsWith127) {
  SubProcess child({"/nonexistent/zelvo-no-such-program"});
  EXPECT_EQ(child.wait(), 127);
  EXPECT_EQ(child.wait(), 127);
}

TEST(SubProcess, EmptyArgumentVectorIsRefused) {
  EXPECT_THROW(SubProcess({}), std::invalid_argument);
}

TEST(SubProcess, DestructorKillsAndReapsTheChild) {
  pid_t pid;
  {
    SubProcess child({"sleep", "30"});
    pid = child.get_pid();
    ASSERT_GT(pid, 0);
  }
  // Reaped: the pid is no longer our child (no zombie left behind).
  int status;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
