#ifndef ZELVO_RUNTIME_SUB_PROCESS_HPP
#define ZELVO_RUNTIME_SUB_PROCESS_HPP

// A child program with pipes to its standard input and from its standard
// output.  The program is started directly from an argument vector (no shell,
// so no text of the arguments is ever interpreted); a program that cannot be
// started makes the child exit with status 127.  The destructor closes both
// pipes, kills the child and reaps it.
//
// The filter form (a program writing into a file the caller opened, such as a
// compressor) checks the start itself: the program is looked up before the
// fork and an exec that fails comes back as an exception, so the caller knows
// at once whether its output has a writer.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

class SubProcess {
 public:
  // argv[0] is the program, looked up in PATH.  Throws std::system_error when
  // the pipes or the child cannot be created, std::invalid_argument for an
  // empty argv.
  explicit SubProcess(std::vector<std::string> const& argv);
  // A filter: the child's standard input is a pipe from input_fd(), its
  // standard output a copy of output_fd (the caller keeps and closes its own
  // descriptor); output_fd() is -1.  argv[0] containing a slash is used as it
  // stands; otherwise it is looked up in the directories of PATH (the
  // system's default path when PATH is unset); an empty PATH names no
  // directory, and an empty entry never stands for the current directory.
  // The child starts with SIGPIPE at its default action and no signal
  // blocked.  Throws std::system_error (ENOENT when not found, EACCES,
  // ENOEXEC, ... from the exec) when the program cannot be started, with no
  // child left behind; std::invalid_argument for an empty argv.
  SubProcess(std::vector<std::string> const& argv, int output_fd);
  ~SubProcess();
  SubProcess(SubProcess const&) = delete;
  SubProcess& operator=(SubProcess const&) = delete;

  pid_t get_pid() const { return pid; }
  int input_fd() const { return to_child; }     // write end of the child's standard input
  int output_fd() const { return from_child; }  // read end of the child's standard output

  // Closes the child's standard input (end of data), then waits for the child
  // and returns its exit status, or -1 when it was ended by a signal.  Later
  // calls return the same status.
  int wait();
  // After wait(): the signal that ended the child, 0 when it exited.
  int get_signal() const { return term_signal; }

  // Writes the n bytes to the child's standard input, retrying short writes
  // and interruptions.  False, with errno set, when the write fails; a child
  // that has closed its input gives EPIPE, never SIGPIPE: the signal is held
  // back on the calling thread for the write and discarded.
  bool write_input(void const* data, std::size_t n);

 private:
  pid_t pid = 0;
  int to_child = -1;
  int from_child = -1;
  bool reaped = false;
  int exit_status = -1;
  int term_signal = 0;
};

#endif
