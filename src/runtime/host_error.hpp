#ifndef ZELVO_RUNTIME_HOST_ERROR_HPP
#define ZELVO_RUNTIME_HOST_ERROR_HPP

// An error raised by code of the host (a method written in Python that the
// core calls through the binding: a field, a bunch map, a visitor).  The
// binding throws it with the host's own error inside; the core lets it pass
// unchanged, like an interrupt, so the script receives the exception its own
// method raised, whichever thread raised it.

namespace ZLV {

class HostError {
 public:
  virtual ~HostError() = default;
  // Hands the error back to the host (on the thread that called the core).
  virtual void hand_back() const = 0;
};

}  // namespace ZLV

#endif
