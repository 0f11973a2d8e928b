#ifndef ZELVO_ELEMENTS_EXCEPTION_REASON_HPP
#define ZELVO_ELEMENTS_EXCEPTION_REASON_HPP

// The element interface hands its callers the core's own exception
// (ZLV::EXCEPTION) and nothing else: a field or an effect written elsewhere
// (a library, a script's override) may throw anything.  Inside a catch
// handler these turn the exception being handled into the core's one, with
// its reason printed first, so that the reason reaches the script.

#include <string>

namespace ZLV {

// The reason carried by the exception being handled: what() of a
// std::exception ("out of memory" for std::bad_alloc), the text of a thrown
// std::string or char const*, or "an unknown exception in <where>".
std::string reason_of_current_exception(char const* where);

// Inside a catch handler: a ZLV::EXCEPTION, an interrupt (ZLV::Interrupted)
// and an error of the host (ZLV::HostError) are rethrown as they are; any other exception has its reason printed on
// ZLV::error() and becomes ZLV::INPUT_ERROR.
[[noreturn]] void rethrow_as_core_exception(char const* where);

// The same for an element's tracking call, which reports every failure of
// its own as ZLV::INPUT_ERROR: a ZLV::EXCEPTION of any value (its reason
// printed already) becomes ZLV::INPUT_ERROR too.
[[noreturn]] void rethrow_as_tracking_failure(char const* where);

}  // namespace ZLV

#endif
