#include "runtime/messages.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <vector>

#include "runtime/settings.hpp"

std::mutex FilteringStreamBuf::_mutex;

namespace {

constexpr char kErrorPrefix[] = "error: ";
constexpr std::size_t kErrorPrefixLength = sizeof(kErrorPrefix) - 1;

// Record of the last error line, for the binding's exception texts.
std::mutex error_record_mutex;
std::atomic<std::uint64_t> error_lines{0};
std::string last_error;

// Each thread assembles its lines apart, so that lines written at once by
// several threads (the parts of a parallel loop failing together) never mix;
// a complete line is filtered and passed on under the buffer's mutex.
thread_local std::string line_of_thread;

std::ostream& null_stream() {
  // Allocated once and never freed: quiet-mode writes may happen from static
  // destructors of other translation units.
  static std::ostream* stream = new std::ostream(new NullStreamBuf);
  return *stream;
}

}  // namespace

// Installed on std::clog at load; gives std::clog its buffer back at exit.
static std::ios_base::Init ios_init;
static FilteringStreamBuf filtered_clog_buffer(std::clog);
static std::ostream& null_stream_at_load = null_stream();

FilteringStreamBuf::FilteringStreamBuf(std::ostream& stream_)
    : previous_buffer(stream_.rdbuf()), stream(stream_) {
  stream.rdbuf(this);
}

FilteringStreamBuf::~FilteringStreamBuf() { stream.rdbuf(previous_buffer); }

void FilteringStreamBuf::start_line() {
  if (line_of_thread.empty()) return;
  std::lock_guard<std::mutex> lock(_mutex);
  append('\n');
}

void FilteringStreamBuf::reset() {
  std::lock_guard<std::mutex> lock(_mutex);
  last_line.clear();
}

std::streamsize FilteringStreamBuf::xsputn(char const* s, std::streamsize n) {
  std::lock_guard<std::mutex> lock(_mutex);
  for (std::streamsize i = 0; i < n; ++i) append(s[i]);
  return n;
}

FilteringStreamBuf::int_type FilteringStreamBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard<std::mutex> lock(_mutex);
  append(traits_type::to_char_type(c));
  return c;
}

void FilteringStreamBuf::append(char c) {
  line_of_thread.push_back(c);
  if (c == '\n') flushBuffer();
}

void FilteringStreamBuf::flushBuffer() {
  std::string& line_buffer = line_of_thread;
  if (line_buffer.empty()) return;
  if (this == &filtered_clog_buffer && line_buffer.compare(0, kErrorPrefixLength, kErrorPrefix) == 0) {
    std::lock_guard<std::mutex> lock(error_record_mutex);
    last_error.assign(line_buffer, kErrorPrefixLength, line_buffer.size() - kErrorPrefixLength - 1);
    error_lines.fetch_add(1, std::memory_order_release);
  }
  if (line_buffer == last_line) {
    line_buffer.clear();
    return;
  }
  last_line = line_buffer;
  previous_buffer->sputn(line_buffer.data(), static_cast<std::streamsize>(line_buffer.size()));
  line_buffer.clear();
}

namespace ZLV {

namespace {

std::ostream& prefixed(std::ostream& stream, std::mutex& mutex, char const* prefix) {
  if (quiet) return null_stream();
  if (&stream == &std::clog) filtered_clog_buffer.start_line();
  std::lock_guard<std::mutex> lock(mutex);
  stream << prefix;
  return stream;
}

}  // namespace

std::ostream& info() {
  static std::mutex mutex;
  return prefixed(std::cout, mutex, "info: ");
}

std::ostream& warning() {
  static std::mutex mutex;
  return prefixed(std::clog, mutex, "warning: ");
}

std::ostream& error() {
  static std::mutex mutex;
  return prefixed(std::clog, mutex, kErrorPrefix);
}

void error(int) { filtered_clog_buffer.reset(); }
void warning(int) { filtered_clog_buffer.reset(); }

std::uint64_t error_line_count() { return error_lines.load(std::memory_order_acquire); }

std::string last_error_line() {
  std::lock_guard<std::mutex> lock(error_record_mutex);
  return last_error;
}

namespace {
thread_local int calls_open = 0;  // WarningsOfCall alive on this thread
// The lines of the outermost one (a handful per call: a list is enough).
thread_local std::vector<std::string> lines_of_call;
}  // namespace

WarningsOfCall::WarningsOfCall() {
  if (calls_open++ == 0) lines_of_call.clear();
}
WarningsOfCall::~WarningsOfCall() {
  if (--calls_open == 0) lines_of_call.clear();
}

void warning_once_per_call(std::string const& line) {
  if (calls_open > 0) {
    if (std::find(lines_of_call.begin(), lines_of_call.end(), line) != lines_of_call.end()) return;
    lines_of_call.push_back(line);
  }
  warning() << line;
}

}  // namespace ZLV
