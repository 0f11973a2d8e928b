#ifndef ZELVO_BEAM_BINARY_STREAM_HPP
#define ZELVO_BEAM_BINARY_STREAM_HPP

// Binary streams for the bunch and beam files: typed reads and writes of
// values in the machine's own representation (IEEE-754 binary64 for double,
// native byte order for integers, little-endian on x86-64), so a file is
// read back correctly only on a machine of the same byte order.
//
// IStream and OStream are the abstract interfaces; File_IStream and
// File_OStream implement them on operating-system file descriptors, each
// through a buffer of its own so that a bunch costs a handful of system
// calls instead of one per value.
//
// Failure state: a stream remembers the first transfer that fell short (end
// of file, a system error, a full disk).  From then on good() is false and
// every further transfer moves nothing, so a reader or writer can check once
// at the end of a record.  The boolean conversion only says whether a
// descriptor is open.

#include <cstddef>
#include <string>
#include <vector>

class IStream {
 public:
  IStream() = default;
  IStream(IStream const&) = delete;
  IStream& operator=(IStream const&) = delete;

  virtual explicit operator bool() const = 0;  // a source is open
  virtual ~IStream() = default;
  // Open and no transfer has fallen short.
  virtual bool good() const { return static_cast<bool>(*this) && !failed_; }
  // Releases the source; true when it was open and released without error.
  virtual bool close() = 0;
  // Up to n raw bytes; returns how many arrived.  Fewer than n marks the
  // stream failed.
  virtual std::size_t read(void* buffer, std::size_t n) = 0;
  // One byte; false (and failed) at the end of the data or on an error.
  virtual bool get(char& c) = 0;

  // Typed reads: n values, or one value, of the machine representation;
  // each returns the number of whole values transferred.
  virtual std::size_t read(char* values, std::size_t n);
  virtual std::size_t read(char& value);
  virtual std::size_t read(float* values, std::size_t n);
  virtual std::size_t read(float& value);
  virtual std::size_t read(double* values, std::size_t n);
  virtual std::size_t read(double& value);
  virtual std::size_t read(long double* values, std::size_t n);
  virtual std::size_t read(long double& value);
  virtual std::size_t read(short* values, std::size_t n);
  virtual std::size_t read(short& value);
  virtual std::size_t read(int* values, std::size_t n);
  virtual std::size_t read(int& value);
  virtual std::size_t read(long* values, std::size_t n);
  virtual std::size_t read(long& value);
  virtual std::size_t read(unsigned short* values, std::size_t n);
  virtual std::size_t read(unsigned short& value);
  virtual std::size_t read(unsigned int* values, std::size_t n);
  virtual std::size_t read(unsigned int& value);
  virtual std::size_t read(unsigned long* values, std::size_t n);
  virtual std::size_t read(unsigned long& value);

  // Bytes left before the end of the data when the source knows it (a
  // regular file), otherwise unknown_size.  Readers bound counts read from
  // the data by it before they allocate.
  static constexpr std::size_t unknown_size = static_cast<std::size_t>(-1);
  virtual std::size_t available() const { return unknown_size; }

  bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }

 private:
  template <typename T>
  std::size_t read_values(T* values, std::size_t n);

  bool failed_ = false;
};

class OStream {
 public:
  OStream() = default;
  OStream(OStream const&) = delete;
  OStream& operator=(OStream const&) = delete;

  virtual explicit operator bool() const = 0;  // a sink is open
  virtual ~OStream() = default;
  // Open and no transfer has fallen short.
  virtual bool good() const { return static_cast<bool>(*this) && !failed_; }
  // Hands what the stream holds to the sink; true when that succeeded.
  virtual bool flush() { return good(); }
  // Flushes and releases the sink; true only when it was open, every byte
  // written so far reached it and it was released without error.
  virtual bool close() = 0;
  // n raw bytes; returns how many were taken.  Fewer than n marks the stream
  // failed.
  virtual std::size_t write(void const* buffer, std::size_t n) = 0;
  virtual bool put(char c) = 0;

  // Typed writes, the counterparts of IStream's typed reads.
  virtual std::size_t write(char const* values, std::size_t n);
  virtual std::size_t write(char const& value);
  virtual std::size_t write(float const* values, std::size_t n);
  virtual std::size_t write(float const& value);
  virtual std::size_t write(double const* values, std::size_t n);
  virtual std::size_t write(double const& value);
  virtual std::size_t write(long double const* values, std::size_t n);
  virtual std::size_t write(long double const& value);
  virtual std::size_t write(short const* values, std::size_t n);
  virtual std::size_t write(short const& value);
  virtual std::size_t write(int const* values, std::size_t n);
  virtual std::size_t write(int const& value);
  virtual std::size_t write(long const* values, std::size_t n);
  virtual std::size_t write(long const& value);
  virtual std::size_t write(unsigned short const* values, std::size_t n);
  virtual std::size_t write(unsigned short const& value);
  virtual std::size_t write(unsigned int const* values, std::size_t n);
  virtual std::size_t write(unsigned int const& value);
  virtual std::size_t write(unsigned long const* values, std::size_t n);
  virtual std::size_t write(unsigned long const& value);

  bool failed() const { return failed_; }
  void set_failed() { failed_ = true; }

 private:
  template <typename T>
  std::size_t write_values(T const* values, std::size_t n);

  bool failed_ = false;
};

// Input from a file descriptor, read ahead in blocks.
class File_IStream : public IStream {
  int fd = -1;            // open descriptor, -1 when none
  bool borrowed = false;  // the descriptor belongs to someone else and is never closed here
  std::size_t size_left = unknown_size;  // bytes not yet read from a regular file
  std::vector<char> buffer;              // read-ahead block
  std::size_t buffer_begin = 0, buffer_end = 0;  // unread bytes of the block

 public:
  // Opens the file read-only; no descriptor (false) when that fails.  A FIFO
  // is opened without waiting for a writer (one without a writer reads as
  // empty), and a read that waits for a pipe's writer ends with
  // ZLV::Interrupted on Ctrl-C.
  explicit File_IStream(char const* filename);
  // Reads from an open descriptor owned by the caller (never closed here).
  // Reading ahead consumes bytes of the descriptor beyond those delivered.
  explicit File_IStream(int fd_borrowed);
  ~File_IStream() override;

  explicit operator bool() const override { return fd != -1; }
  bool close() override;
  std::size_t read(void* buffer, std::size_t n) override;
  bool get(char& c) override;
  using IStream::read;
  std::size_t available() const override;

 private:
  bool fill();  // refills the block; false at the end of the data or on an error
};

// Output to a file descriptor, collected in blocks.
class File_OStream : public OStream {
  int fd = -1;                    // open descriptor, -1 when none
  std::size_t bytes_written = 0;  // bytes taken by the stream so far
  bool borrowed = false;          // the descriptor belongs to someone else and is never closed here
  std::vector<char> buffer;       // bytes taken but not yet handed to the system

 public:
  // Opens the file write-only, creating it with permissions 644 (before the
  // umask) and truncating it; no descriptor (false) when that fails, also for
  // a FIFO that no process reads (ZLV::open_without_waiting).  A write that
  // waits for a pipe's reader ends with ZLV::Interrupted on Ctrl-C.
  explicit File_OStream(char const* filename);
  // Writes to an open descriptor owned by the caller (flushed, never closed
  // here).
  explicit File_OStream(int fd_borrowed);
  // Flushes and closes; a failure there can no longer be reported, so
  // writers that care call close() themselves.
  ~File_OStream() override;

  explicit operator bool() const override { return fd != -1; }
  bool flush() override;
  bool close() override;
  std::size_t write(void const* buffer, std::size_t n) override;
  bool put(char c) override;
  using OStream::write;

  std::size_t get_bytes_written() const { return bytes_written; }

 private:
  // Hands the buffer to the system; asks_host: an interrupt may end a wait
  // (not from the destructor).
  bool write_buffer(bool asks_host);
};

// A string is its byte count (unsigned long) followed by that many bytes,
// without terminator.  The reader refuses a count larger than the data left
// and leaves the string unchanged on any failure.
OStream& operator<<(OStream& stream, std::string const& text);
IStream& operator>>(IStream& stream, std::string& text);

#endif
