#ifndef ZELVO_BEAM_REFUSE_HPP
#define ZELVO_BEAM_REFUSE_HPP

// The failure path of the entry points that answer with a result instead of
// an exception (files return false, the generator's set-up returns false and
// make_bunch the empty matrix): the reason goes out as one line on
// ZLV::error(), as ZLV::fail writes it, and the caller returns what its
// contract names.
//
//   if (frequency_MHz == 0.0) return ZLV::refuse("frequency must be != 0.0");
//
// reason(...) writes its arguments one after the other as a standard output
// stream would (numbers with six significant digits), for reasons that quote
// values:
//
//   ZLV::fail(ZLV::reason("randPDF: row ", i, " of the density table is not finite"));

#include <sstream>
#include <string>

#include "runtime/failure.hpp"

namespace ZLV {

[[nodiscard]] inline bool refuse(std::string const& reason) {
  report_error(reason);
  return false;
}

template <class... Parts>
std::string reason(Parts const&... parts) {
  std::ostringstream text;
  (text << ... << parts);
  return text.str();
}

}  // namespace ZLV

#endif
