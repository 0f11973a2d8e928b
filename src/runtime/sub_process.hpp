#ifndef ZELVO_RUNTIME_SUB_PROCESS_HPP
#define ZELVO_RUNTIME_SUB_PROCESS_HPP

// A child program with pipes to its standard input and from its standard
// output.  The program is started directly from an argument vector (no shell,
// so no text of the arguments is ever interpreted); a program that cannot be
// started makes the child exit with status 127.  The destructor closes both
// pipes, kills the child and reaps it.

#include <string>
#include <sys/types.h>
#include <vector>

class SubProcess {
 public:
  // argv[0] is the program, looked up in PATH.  Throws std::system_error when
  // the pipes or the child cannot be created, std::invalid_argument for an
  // empty argv.
  explicit SubProcess(std::vector<std::string> const& argv);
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

 private:
  pid_t pid = 0;
  int to_child = -1;
  int from_child = -1;
  bool reaped = false;
  int exit_status = -1;
};

#endif
