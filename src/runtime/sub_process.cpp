#include "runtime/sub_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

[[noreturn]] void throw_errno(char const* what) { throw std::system_error(errno, std::generic_category(), what); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

SubProcess::SubProcess(std::vector<std::string> const& argv) {
  if (argv.empty() || argv[0].empty()) throw std::invalid_argument("SubProcess: no program given");
  // Build the argument vector before forking: the child may only call
  // async-signal-safe functions.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw_errno("SubProcess: cannot create pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    errno = saved;
    throw_errno("SubProcess: cannot create pipe");
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int saved = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    errno = saved;
    throw_errno("SubProcess: cannot fork");
  }
  if (child == 0) {
    // dup2 clears close-on-exec on the new descriptors 0 and 1; every other
    // descriptor of the pipes closes at exec.
    if (::dup2(in_pipe[0], STDIN_FILENO) < 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  pid = child;
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child = in_pipe[1];
  from_child = out_pipe[0];
}

int SubProcess::wait() {
  close_fd(to_child);
  if (reaped) return exit_status;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped = true;
  exit_status = (r >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return exit_status;
}

SubProcess::~SubProcess() {
  close_fd(to_child);
  close_fd(from_child);
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}
