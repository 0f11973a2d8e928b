#include "beam/binary_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "beam/atomic_file.hpp"
#include "beam/work_bounds.hpp"
#include "runtime/interrupt.hpp"

namespace {

constexpr std::size_t block_size = 1 << 16;  // bytes per system read or write

// The system calls, repeated when a signal interrupted them; the host is
// asked first (ZLV::check_interrupt), so that Ctrl-C ends a transfer that
// waits for a pipe's other end.  Nothing is asked where no exception may
// leave (a destructor's flush: asks_host false).
ssize_t system_read(int fd, void* buffer, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer, n);
    if (r != -1 || errno != EINTR) return r;
    ZLV::check_interrupt();
  }
}

// Writes all n bytes; false when the system refuses (or writes nothing).
bool system_write_all(int fd, char const* data, std::size_t n, bool asks_host) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w == -1 && errno == EINTR) {
      if (asks_host) ZLV::check_interrupt();
      continue;
    }
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// close() must not be repeated after EINTR on Linux: the descriptor is gone
// either way, and only the data may not have been written.
bool system_close(int fd) { return ::close(fd) == 0; }

}  // namespace

// --------------------------------------------------------------- typed access

template <typename T>
std::size_t IStream::read_values(T* values, std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
    set_failed();
    return 0;
  }
  const std::size_t bytes = n * sizeof(T);
  const std::size_t got = read(static_cast<void*>(values), bytes);
  if (got != bytes) set_failed();
  return got / sizeof(T);
}

template <typename T>
std::size_t OStream::write_values(T const* values, std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
    set_failed();
    return 0;
  }
  const std::size_t bytes = n * sizeof(T);
  const std::size_t put_bytes = write(static_cast<void const*>(values), bytes);
  if (put_bytes != bytes) set_failed();
  return put_bytes / sizeof(T);
}

#define ZELVO_STREAM_TYPE(T)                                                                       \
  std::size_t IStream::read(T* values, std::size_t n) { return read_values(values, n); }           \
  std::size_t IStream::read(T& value) { return read_values(&value, 1); }                           \
  std::size_t OStream::write(T const* values, std::size_t n) { return write_values(values, n); }   \
  std::size_t OStream::write(T const& value) { return write_values(&value, 1); }

ZELVO_STREAM_TYPE(char)
ZELVO_STREAM_TYPE(float)
ZELVO_STREAM_TYPE(double)
ZELVO_STREAM_TYPE(long double)
ZELVO_STREAM_TYPE(short)
ZELVO_STREAM_TYPE(int)
ZELVO_STREAM_TYPE(long)
ZELVO_STREAM_TYPE(unsigned short)
ZELVO_STREAM_TYPE(unsigned int)
ZELVO_STREAM_TYPE(unsigned long)

#undef ZELVO_STREAM_TYPE

// ---------------------------------------------------------------- File_IStream

File_IStream::File_IStream(char const* filename) {
  if (!filename) return;
  fd = ZLV::open_without_waiting(filename, O_RDONLY, 0);
  if (fd == -1) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size_left = static_cast<std::size_t>(st.st_size);
}

File_IStream::File_IStream(int fd_borrowed) : fd(fd_borrowed < 0 ? -1 : fd_borrowed), borrowed(true) {}

File_IStream::~File_IStream() {
  if (fd != -1 && !borrowed) system_close(fd);
}

bool File_IStream::close() {
  if (fd == -1) return false;
  const bool ok = borrowed || system_close(fd);
  fd = -1;
  buffer_begin = buffer_end = 0;
  return ok;
}

bool File_IStream::fill() {
  if (fd == -1 || failed()) return false;
  if (buffer.size() < block_size) buffer.resize(block_size);
  const ssize_t r = system_read(fd, buffer.data(), buffer.size());
  if (r <= 0) return false;
  buffer_begin = 0;
  buffer_end = static_cast<std::size_t>(r);
  if (size_left != unknown_size) size_left -= std::min(size_left, buffer_end);
  return true;
}

std::size_t File_IStream::read(void* out, std::size_t n) {
  if (fd == -1 || failed()) {
    if (n > 0) set_failed();
    return 0;
  }
  char* dest = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < n) {
    if (buffer_begin == buffer_end && !fill()) break;
    const std::size_t k = std::min(n - done, buffer_end - buffer_begin);
    std::memcpy(dest + done, buffer.data() + buffer_begin, k);
    buffer_begin += k;
    done += k;
  }
  if (done < n) set_failed();
  return done;
}

bool File_IStream::get(char& c) { return read(&c, 1) == 1; }

std::size_t File_IStream::available() const {
  if (size_left == unknown_size) return unknown_size;
  return size_left + (buffer_end - buffer_begin);
}

// ---------------------------------------------------------------- File_OStream

File_OStream::File_OStream(char const* filename) {
  if (!filename) return;
  fd = ZLV::open_without_waiting(filename, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd != -1) buffer.reserve(block_size);
}

File_OStream::File_OStream(int fd_borrowed) : fd(fd_borrowed < 0 ? -1 : fd_borrowed), borrowed(true) {
  if (fd != -1) buffer.reserve(block_size);
}

File_OStream::~File_OStream() {
  if (fd == -1) return;
  write_buffer(false);
  if (!borrowed) system_close(fd);
}

bool File_OStream::flush() { return write_buffer(true); }

bool File_OStream::write_buffer(bool asks_host) {
  if (fd == -1) return false;
  if (!buffer.empty() && !failed()) {
    if (!system_write_all(fd, buffer.data(), buffer.size(), asks_host)) set_failed();
  }
  buffer.clear();
  return !failed();
}

bool File_OStream::close() {
  if (fd == -1) return false;
  bool ok = flush();
  if (!borrowed && !system_close(fd)) ok = false;
  fd = -1;
  if (!ok) set_failed();
  return ok;
}

std::size_t File_OStream::write(void const* data, std::size_t n) {
  if (fd == -1 || failed()) {
    if (n > 0) set_failed();
    return 0;
  }
  char const* src = static_cast<char const*>(data);
  if (buffer.size() + n > block_size) {
    if (!flush()) return 0;
    if (n >= block_size) {
      // Large blocks go straight to the system.
      if (!system_write_all(fd, src, n, true)) {
        set_failed();
        return 0;
      }
      bytes_written += n;
      return n;
    }
  }
  buffer.insert(buffer.end(), src, src + n);
  bytes_written += n;
  return n;
}

bool File_OStream::put(char c) { return write(&c, 1) == 1; }

// --------------------------------------------------------------------- strings

OStream& operator<<(OStream& stream, std::string const& text) {
  stream.write(static_cast<unsigned long>(text.size()));
  stream.write(text.data(), text.size());
  return stream;
}

IStream& operator>>(IStream& stream, std::string& text) {
  unsigned long n = 0;
  if (stream.read(n) != 1 || !stream.good()) return stream;
  // Neither longer than the data left nor than the machine's memory (a pipe
  // or a device can deliver without end).
  const std::size_t left = stream.available();
  if ((left != IStream::unknown_size && n > left) || !ZLV::fits_in_memory(n, 1)) {
    stream.set_failed();
    return stream;
  }
  // Read in blocks, so that a length that was not written by us allocates
  // no more than the data that actually arrives.
  std::string value;
  char block[4096];
  unsigned long missing = n;
  ZLV::InterruptPacer pace(std::size_t{1} << 24);
  while (missing > 0) {
    pace.done(sizeof block);
    const std::size_t k = static_cast<std::size_t>(std::min<unsigned long>(missing, sizeof block));
    if (stream.read(block, k) != k) return stream;
    value.append(block, k);
    missing -= k;
  }
  text.swap(value);
  return stream;
}
