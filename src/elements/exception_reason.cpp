/*
 * Sorts the exception being handled by rethrowing it with a bare throw, which outside a handler
 * would call std::terminate.
 */
#include "elements/exception_reason.hpp"

#include <exception>
#include <new>

#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"

namespace ZLV {

std::string reason_of_current_exception(char const* where) {
  try {
    throw;
  } catch (std::bad_alloc const&) {
    return "out of memory";
  } catch (std::exception const& e) {
    return e.what();
  } catch (std::string const& text) {
    return text;
  } catch (char const* text) {
    // A null pointer falls through to the unknown-exception text, since no std::string can be
    // built from it.
    if (text != nullptr) return text;
  } catch (...) {
  }
  return std::string("an unknown exception in ") + where;
}

void rethrow_as_core_exception(char const* where) {
  // Comes first, or catch (...) below would turn an interrupt into a failure.
  rethrow_if_interrupt_or_host_error();
  try {
    throw;
  } catch (EXCEPTION) {
    throw;
  } catch (...) {
    fail(reason_of_current_exception(where));
  }
}

void rethrow_as_tracking_failure(char const* where) {
  rethrow_if_interrupt_or_host_error();
  try {
    throw;
  } catch (EXCEPTION) {
    // The sibling catch (...) does not see this throw, so no second reason is printed.
    throw INPUT_ERROR;
  } catch (...) {
    fail(reason_of_current_exception(where));
  }
}

}  // namespace ZLV
