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
//     get_token).  A token that no key begins, or whose key is followed by
//     more of a word (a letter, a digit, '_' or '.': "%xpp", "%sigmax", "%t0"
//     where the bunch kind has no t0), is unknown: the call is refused with
//     ZLV::ValueError "unknown identifier '%<token>'" (also written on
//     ZLV::error()), since a column dropped or read as another quantity
//     would shift every column after it.

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/failure.hpp"

namespace ZLV {
namespace format_string {

// Refuses the format at the token at cursor (just after its '%'): the text
// up to the first '%', blank, newline or tab.
[[noreturn]] inline void unknown_identifier(char const* cursor) {
  const std::string text(cursor, std::strcspn(cursor, "% \n\t"));
  ZLV::fail_value("unknown identifier '%" + text + "'");
}

// Refuses the format with a message of the caller's own (a %deg without its
// frequency, say).
[[noreturn]] inline void refuse(char const* message) { ZLV::fail_value(message); }

// Whether c would continue the word of a key.
inline bool continues_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Walks format (null reads as an empty format).  constant(double) receives
// every constant item; token(char const*& cursor), called with the cursor just
// after a '%', returns whether it recognised a token and then leaves the
// cursor past it.  Items arrive in the order of the format.
template <class Constant, class Token>
void walk(char const* format, Constant&& constant, Token&& token) {
  if (format == nullptr) return;
  char const* cursor = format;
  while (char const* percent = std::strchr(cursor, '%')) {
    // A '%' cannot be part of a number, so strtod stops at it at the latest.
    char* end = nullptr;
    const double value = std::strtod(cursor, &end);
    if (end != cursor) constant(value);
    cursor = percent + 1;
    char const* const start = cursor;
    if (!token(cursor) || continues_word(*cursor)) unknown_identifier(start);
  }
}

}  // namespace format_string
}  // namespace ZLV

#endif
