#ifndef ZELVO_RUNTIME_EXCEPTION_HPP
#define ZELVO_RUNTIME_EXCEPTION_HPP

namespace ZLV {

// The exception type of the core, thrown by value.  The reason is printed on
// ZLV::error() before the throw (the binding turns the last error line into the
// text of the Python exception).
enum EXCEPTION : int {
  INTEGRATION_ERROR = 0,  // equations of motion could not be integrated; incomplete laser
  INPUT_ERROR = 1         // inconsistent input sizes; any failure inside element tracking
};

}  // namespace ZLV

#endif
