#include "runtime/failure.hpp"

#include "runtime/messages.hpp"

namespace ZLV {

void report_error(std::string const& reason) {
  std::string line = reason;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  error() << line << '\n';
}

void fail(EXCEPTION kind, std::string const& reason) {
  report_error(reason);
  throw kind;
}

}  // namespace ZLV
