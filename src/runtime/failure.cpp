/*
 * Each failure function prints its reason through report_error before throwing, so the line is
 * written before any handler runs.
 */
#include "runtime/failure.hpp"

#include "runtime/messages.hpp"

namespace ZLV {

void report_error(std::string const& reason) {
  // Only newlines at the end go: "a\nb" still prints two lines, and last_error_line() then gives
  // just "a".
  std::string line = reason;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  error() << line << '\n';
}

namespace {
// The reason as the exception's text: without its line breaks at the end.
std::string trimmed(std::string reason) {
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return reason;
}
}  // namespace

void fail_file(std::string const& reason) {
  report_error(reason);
  throw FileError(trimmed(reason));
}

void fail_value(std::string const& reason) {
  report_error(reason);
  throw ValueError(trimmed(reason));
}

void fail_state(std::string const& reason) {
  report_error(reason);
  throw StateError(trimmed(reason));
}

void fail(EXCEPTION kind, std::string const& reason) {
  report_error(reason);
  // The enum carries no text; only the printed line holds the reason.
  throw kind;
}

}  // namespace ZLV
