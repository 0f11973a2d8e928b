#ifndef ZELVO_RUNTIME_MESSAGES_HPP
#define ZELVO_RUNTIME_MESSAGES_HPP

// The three message streams of the core.
//
//   ZLV::info()    "info: " on standard output
//   ZLV::warning() "warning: " on std::clog (standard error)
//   ZLV::error()   "error: " on std::clog
//
// std::clog carries a filter that drops a line identical to the previous one,
// so a message repeated by every particle or step is shown once.  Each message
// ends with a newline; a partial line is held back until its newline arrives.
// While ZLV::quiet is true the streams discard everything, prefixes included.

#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace ZLV {

std::ostream& info();
std::ostream& warning();
std::ostream& error();

// Forget the last line of the filter, so that the next line is shown even when
// it repeats the last one (called at the start of every tracking run).  The
// argument is not used.
void error(int);
void warning(int);

// The last complete line written through ZLV::error() (prefix and newline
// removed), and how many error lines have been written so far.  The binding
// reads them to give the Python exception the core's reason.
std::uint64_t error_line_count();
std::string last_error_line();

// Notes a call repeats for every table row or nested run (the reference
// particle taken from the centroid): while a WarningsOfCall lives on the
// thread (the host opens one around each of its calls into the core),
// warning_once_per_call writes its line on ZLV::warning() the first time in
// that call only; without one, every time (the log filter still drops a
// line that repeats the one before).  line: the whole message, newline
// included.
class WarningsOfCall {
 public:
  WarningsOfCall();
  ~WarningsOfCall();
  WarningsOfCall(WarningsOfCall const&) = delete;
  WarningsOfCall& operator=(WarningsOfCall const&) = delete;
};
void warning_once_per_call(std::string const& line);

}  // namespace ZLV

// Stream buffer that forwards complete lines to the stream's previous buffer,
// dropping a line equal to the one forwarded last.  It has no put area, so
// every character reaches xsputn or overflow.
class FilteringStreamBuf : public std::streambuf {
 public:
  explicit FilteringStreamBuf(std::ostream& stream);
  ~FilteringStreamBuf() override;
  FilteringStreamBuf(FilteringStreamBuf const&) = delete;
  FilteringStreamBuf& operator=(FilteringStreamBuf const&) = delete;

  void reset();  // forget the last line
  // A message begins: a line this thread left unfinished is ended first, so
  // that the message is a line of its own.
  void start_line();

 protected:
  std::streamsize xsputn(char const* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  void append(char c);  // with _mutex held
  void flushBuffer();   // with _mutex held

  std::streambuf* previous_buffer;
  std::ostream& stream;
  std::string last_line;
  static std::mutex _mutex;
};

// Stream buffer that accepts and discards every character.
class NullStreamBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

#endif
