#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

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

// The filter form: output into the caller's file, a start that fails is an
// exception (also when PATH is empty: no entry means the current directory),
// and a child that stops reading gives EPIPE rather than SIGPIPE.
TEST(SubProcess, FilterWritesIntoTheFileAndReportsItsStart) {
  char name[] = "/tmp/zelvo-filter-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  {
    SubProcess child({"cat"}, fd);
    close(fd);
    EXPECT_EQ(child.output_fd(), -1);
    const std::string text = "$(echo no) ; 'q'\n";
    EXPECT_TRUE(child.write_input(text.data(), text.size()));
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.get_signal(), 0);
    FILE* f = std::fopen(name, "rb");
    ASSERT_NE(f, nullptr);
    char back[64] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof back, f), text.size());
    std::fclose(f);
    EXPECT_EQ(std::string(back), text);
  }
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  auto start_error = [out](std::vector<std::string> const& argv) {
    try {
      SubProcess child(argv, out);
    } catch (std::system_error const& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(start_error({"zelvo-no-such-program"}), ENOENT);
  EXPECT_EQ(start_error({"/nonexistent/zelvo-no-such-program"}), ENOENT);
  EXPECT_EQ(start_error({name}), EACCES);  // mode 0600: not executable
  char const* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  setenv("PATH", "", 1);
  ASSERT_EQ(chdir("/bin"), 0);  // cat is here, but an empty PATH does not name it
  EXPECT_EQ(start_error({"cat"}), ENOENT);
  EXPECT_EQ(chdir(cwd), 0);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_THROW(SubProcess({}, out), std::invalid_argument);

  const std::string block(1 << 20, 'x');  // more than a pipe holds
  SubProcess head({"head", "-c", "1"}, out);
  errno = 0;
  EXPECT_FALSE(head.write_input(block.data(), block.size()));
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(head.wait(), 0);
  SubProcess killed({"sh", "-c", "kill -TERM $$"}, out);
  EXPECT_EQ(killed.wait(), -1);
  EXPECT_EQ(killed.get_signal(), SIGTERM);
  close(out);
  std::remove(name);
}

}  // namespace
