#ifndef ZELVO_BEAM_GET_TOKEN_HPP
#define ZELVO_BEAM_GET_TOKEN_HPP

// Prefix test of the format-string parsers (phase-space export, statistics
// lookup): keys are case-sensitive and need no delimiter after them, so a
// parser tries its keys in an order where a longer key comes before any key
// that is a prefix of it ("Pc" before "P", "rmax99.9" before "rmax99").

#include <cassert>
#include <cstring>

// When the text at *str begins with tok (compared over tok's length), moves
// *str past it and returns true; otherwise returns false and leaves *str.
inline bool get_token(char const** str, char const* tok) {
  assert(str && *str && tok);
  const std::size_t n = std::strlen(tok);
  if (std::strncmp(*str, tok, n) != 0) return false;
  *str += n;
  return true;
}

#endif
