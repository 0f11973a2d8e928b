#ifndef ZELVO_RUNTIME_FAILURE_HPP
#define ZELVO_RUNTIME_FAILURE_HPP

// The one failure path of the core.
//
// A routine that cannot go on calls one of these: the reason is written as one
// line on ZLV::error() (the newline is added here) and the exception is thrown.
// The binding turns the last error line into the text of the Python exception,
// so the reason given here is what the script reads.
//
//   ZLV::fail(reason)                      ZLV::INPUT_ERROR (bad sizes, shapes, indices, values)
//   ZLV::fail(ZLV::INTEGRATION_ERROR, reason)
//   ZLV::fail_with(reason, exception)      prints, then throws the given object (a Part that
//                                          fixes another exception type, std::string, ...)
//   ZLV::fail_file(reason)                 ZLV::FileError: a file that cannot be opened or read
//   ZLV::fail_value(reason)                ZLV::ValueError: a name, key or shape the call does
//                                          not know; the object called is left as it was
//   ZLV::fail_state(reason)                ZLV::StateError: the object is not in a state that
//                                          allows the call (an element placed nowhere, a laser
//                                          without a spot radius); nothing is changed
//
// The binding raises FileError as OSError, ValueError as ValueError and
// StateError as RuntimeError, the reason as their text (carried by the
// exception itself, so a reason repeated on the message stream is kept).

#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/exception.hpp"

namespace ZLV {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes "error: <reason>" (one line) on ZLV::error().
void report_error(std::string const& reason);

[[noreturn]] void fail(EXCEPTION kind, std::string const& reason);
[[noreturn]] inline void fail(std::string const& reason) { fail(INPUT_ERROR, reason); }

[[noreturn]] void fail_file(std::string const& reason);
[[noreturn]] void fail_value(std::string const& reason);
[[noreturn]] void fail_state(std::string const& reason);

template <class E>
[[noreturn]] void fail_with(std::string const& reason, E&& exception) {
  report_error(reason);
  throw std::forward<E>(exception);
}

}  // namespace ZLV

#endif
