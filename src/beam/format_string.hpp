#ifndef ZELVO_BEAM_FORMAT_STRING_HPP
#define ZELVO_BEAM_FORMAT_STRING_HPP

// The grammar shared by phase-space export and the statistics lookup: a text
// of '%' tokens, for example "%x %xp 0 %y".
//
//   - Before every '%', the text since the previous item is read with strtod
//     (leading blanks skipped, the longest valid prefix taken); when strtod
//     reads at least one character the number is a constant item.  Text that
//     is no number adds nothing, and text after the last '%' token is ignored.
//   - After the '%' the caller's token table is tried in its order (see
//     get_token).  An unrecognised token adds nothing and does not move the
//     cursor, so its text becomes the number segment of the next item.
//   - Only the first problem of one call is reported, as one line on
//     ZLV::error().

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/failure.hpp"

namespace ZLV {
namespace format_string {

// Error state of one call: the first report silences every later one.
class Report {
 public:
  // "unknown identifier '%<text>'", the text at cursor up to the first '%',
  // blank, newline or tab.
  void unknown_identifier(char const* cursor) {
    if (reported_) return;
    reported_ = true;
    const std::string text(cursor, std::strcspn(cursor, "% \n\t"));
    ZLV::report_error("unknown identifier '%" + text + "'");
  }
  // line: a whole message ending in a newline.
  void message(char const* line) {
    if (reported_) return;
    reported_ = true;
    ZLV::report_error(line);
  }

 private:
  bool reported_ = false;
};

// Walks format (null reads as an empty format).  constant(double) receives
// every constant item; token(char const*& cursor), called with the cursor just
// after a '%', returns whether it recognised a token and then leaves the
// cursor past it.  Items arrive in the order of the format.
template <class Constant, class Token>
void walk(char const* format, Report& report, Constant&& constant, Token&& token) {
  if (format == nullptr) return;
  char const* cursor = format;
  while (char const* percent = std::strchr(cursor, '%')) {
    // A '%' cannot be part of a number, so strtod stops at it at the latest.
    char* end = nullptr;
    const double value = std::strtod(cursor, &end);
    if (end != cursor) constant(value);
    cursor = percent + 1;
    if (!token(cursor)) report.unknown_identifier(cursor);
  }
}

}  // namespace format_string
}  // namespace ZLV

#endif
