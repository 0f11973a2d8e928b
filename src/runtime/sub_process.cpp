#include "runtime/sub_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace {

[[noreturn]] void throw_errno(char const* what) { throw std::system_error(errno, std::generic_category(), what); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The program's file: a name with a slash as it stands, otherwise the first
// executable regular file of that name in a directory of PATH.  Empty PATH
// entries are skipped, so the current directory is searched only when PATH
// names it.  Throws ENOENT, or EACCES when only unusable files were found.
std::string find_program(std::string const& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (char const* env = std::getenv("PATH")) {
    path = env;
  } else {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path.resize(n);
      ::confstr(_CS_PATH, &path[0], n);
      path.resize(n - 1);
    }
  }
  int error = ENOENT;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) {
      const std::string candidate = path.substr(begin, end - begin) + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
      }
    }
    begin = end + 1;
  }
  errno = error;
  throw_errno(("SubProcess: cannot find program '" + name + "'").c_str());
}

// fd moved to a number above the standard streams (close-on-exec), so that
// setting up 0 and 1 in the child cannot overwrite it.
int above_standard_streams(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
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

SubProcess::SubProcess(std::vector<std::string> const& argv, int output_fd) {
  if (argv.empty() || argv[0].empty()) throw std::invalid_argument("SubProcess: no program given");
  const std::string program = find_program(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw_errno("SubProcess: cannot create pipe");
  in_pipe[0] = above_standard_streams(in_pipe[0]);
  in_pipe[1] = above_standard_streams(in_pipe[1]);
  if (in_pipe[0] < 0 || in_pipe[1] < 0) {
    const int saved = errno;
    for (int fd : in_pipe)
      if (fd >= 0) ::close(fd);
    errno = saved;
    throw_errno("SubProcess: cannot create pipe");
  }

  // posix_spawn rather than fork: no copy of a large address space's page
  // tables, and the exec's failure is its return value.  Output first, so an
  // output_fd of 0 is copied before the pipe takes its place; a dup2 of a
  // descriptor onto itself clears its close-on-exec flag.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int failed = ::posix_spawn(&child, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  if (failed != 0) {
    ::close(in_pipe[1]);
    errno = failed;
    throw_errno(("SubProcess: cannot start '" + program + "'").c_str());
  }
  pid = child;
  to_child = in_pipe[1];
}

bool SubProcess::write_input(void const* data, std::size_t n) {
  if (to_child < 0) {
    errno = EBADF;
    return false;
  }
  // SIGPIPE of a write to a pipe goes to the writing thread: blocked here, it
  // stays pending instead of ending the process, and is taken back below
  // unless it was pending already before this write.
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  char const* p = static_cast<char const*>(data);
  int error = 0;
  while (n > 0) {
    const ssize_t w = ::write(to_child, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  if (error == EPIPE && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return error == 0;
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
  term_signal = (r >= 0 && WIFSIGNALED(status)) ? WTERMSIG(status) : 0;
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
