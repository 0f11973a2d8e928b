#include "beam/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"

namespace ZLV {

namespace {

// Characters of the target's name kept in the temporary name, so that the
// additions stay within the 255 bytes a file name may have.
constexpr std::size_t kept_name_bytes = 200;
constexpr int name_attempts = 100;

std::atomic<unsigned long> temporary_count{0};

// open(2), repeated when a signal interrupted it (the host is asked first,
// so that Ctrl-C ends a wait for a FIFO's reader).
int open_file(char const* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(name, flags | O_CLOEXEC, mode);
    if (fd != -1 || errno != EINTR) return fd;
    check_interrupt();
  }
}

// A FIFO's reader that takes nothing is waited for in slices of this many
// milliseconds, with the host's lock given up; the host is asked for an
// interrupt between them.
constexpr int reader_wait_ms = 50;

void wait_for_room(int fd) {
  ZLV::run_with_host_released(
      [](void* context) {
        pollfd p{*static_cast<int*>(context), POLLOUT, 0};
        (void)::poll(&p, 1, reader_wait_ms);
      },
      &fd);
}

// Hands everything the buffer file 'from' holds to the FIFO 'to' (opened
// non-blocking), waiting for the reader while the pipe is full; false when
// the reader goes away (EPIPE) or a read or write fails.  Ctrl-C ends it
// with ZLV::Interrupted.
bool hand_over(int from, int to) {
  std::vector<char> block(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t r = ::pread(from, block.data(), block.size(), offset);
    if (r == -1 && errno == EINTR) {
      check_interrupt();
      continue;
    }
    if (r <= 0) return r == 0;
    offset += r;
    char const* data = block.data();
    std::size_t left = static_cast<std::size_t>(r);
    while (left > 0) {
      const ssize_t w = ::write(to, data, left);
      if (w > 0) {
        data += w;
        left -= static_cast<std::size_t>(w);
        continue;
      }
      if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
        wait_for_room(to);
      else if (w != -1 || errno != EINTR)
        return false;
      check_interrupt();
    }
  }
}

}  // namespace

int open_without_waiting(char const* name, int flags, mode_t mode) {
  const int fd = open_file(name, flags | O_NONBLOCK, mode);
  if (fd == -1) return -1;
  const int status = ::fcntl(fd, F_GETFL);
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

AtomicFile::AtomicFile(char const* target, mode_t new_mode) {
  if (target == nullptr || *target == '\0') return;
  target_ = target;
  struct stat link;
  if (::lstat(target, &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(target, nullptr)) {
      target_ = resolved;
      std::free(resolved);
    }
  }
  struct stat old;
  const bool exists = ::stat(target_.c_str(), &old) == 0;
  if (exists && S_ISFIFO(old.st_mode)) {
    fifo_ = open_file(target_.c_str(), O_WRONLY | O_NONBLOCK, 0);
    if (fifo_ == -1) {
      if (errno == ENXIO) error() << "cannot write file '" << target << "': it is a FIFO that no process reads\n";
      return;
    }
    fd_ = ::memfd_create("zelvo save", MFD_CLOEXEC);
    if (fd_ == -1) discard();
    return;
  }
  if (exists && !S_ISREG(old.st_mode)) {
    fd_ = open_without_waiting(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, new_mode);
    return;
  }
  const std::size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
  const std::string name = (slash == std::string::npos ? target_ : target_.substr(slash + 1)).substr(0, kept_name_bytes);
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    const std::string candidate = folder + "." + name + "." + std::to_string(::getpid()) + "-" +
                                  std::to_string(temporary_count.fetch_add(1)) + ".tmp";
    const int fd = open_file(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, exists ? 0600 : new_mode);
    if (fd == -1) {
      if (errno == EEXIST) continue;
      return;  // the folder does not exist or takes no new file
    }
    fd_ = fd;
    temporary_ = candidate;
    if (exists) {
      // The saved file replaces the old one with its owner and permissions,
      // as far as the system lets the saver (without privileges a change of
      // owner fails and the saver owns the file; the data are saved anyway).
      int best_effort = ::fchown(fd, old.st_uid, old.st_gid);
      best_effort = ::fchmod(fd, old.st_mode & 07777);
      (void)best_effort;
    }
    return;
  }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
  if (fifo_ != -1) ::close(fifo_);
  fifo_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

bool AtomicFile::commit() {
  if (fd_ == -1) return false;
  if (fifo_ != -1) {
    const bool ok = hand_over(fd_, fifo_);  // an interrupt leaves both to the destructor
    const bool closed = ::close(fifo_) == 0;
    fifo_ = -1;
    discard();
    return ok && closed;
  }
  bool ok = true;
  // On the disk before the name points at it: a file system that places
  // data late reports a full disk only here.
  if (!temporary_.empty())
    while (::fsync(fd_) != 0)
      if (errno != EINTR) {
        ok = false;
        break;
      }
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  if (temporary_.empty()) return ok;
  if (ok && ::rename(temporary_.c_str(), target_.c_str()) == 0) {
    temporary_.clear();
    return true;
  }
  discard();
  return false;
}

}  // namespace ZLV
