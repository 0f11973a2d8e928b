// The twiss-table reader: one pass over the file in fixed chunks, each line
// tokenised once and only the used columns converted, so the work is linear
// in the file size and the memory bounded by the longest line.

#include "lattice/twiss_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "beam/work_bounds.hpp"
#include "runtime/failure.hpp"
#include "runtime/interrupt.hpp"

namespace ZLV {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits at runs of blanks; a token starting with '"' runs to the closing
// quote (or the end of the line) and on to the next blank.
void tokenize(std::string_view line, std::vector<std::string_view>& tokens) {
  tokens.clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && is_blank(line[i])) ++i;
    if (i == n) break;
    const std::size_t start = i;
    if (line[i] == '"') {
      ++i;
      while (i < n && line[i] != '"') ++i;
      if (i < n) ++i;
    }
    while (i < n && !is_blank(line[i])) ++i;
    tokens.push_back(line.substr(start, i - start));
  }
}

// Reads lines of at most twiss_max_line_length characters in chunks.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : file(f) {}
  // 1: a line in 'line'; 0: end of file; -1: read error; -2: line too long.
  int next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos == end) {
        if (eof) return line.empty() && !pending ? 0 : finish();
        end = std::fread(buffer, 1, sizeof buffer, file);
        pos = 0;
        if (end == 0) {
          if (std::ferror(file)) {
            // A signal while a pipe waits for its writer: Ctrl-C ends the
            // reading, any other signal lets it go on.
            if (errno != EINTR) return -1;
            std::clearerr(file);
            check_interrupt();
            continue;
          }
          eof = true;
          continue;
        }
      }
      pending = true;
      const char* start = buffer + pos;
      const void* nl = std::memchr(start, '\n', end - pos);
      const std::size_t take = nl ? static_cast<char const*>(nl) - start : end - pos;
      if (line.size() + take > twiss_max_line_length) return -2;
      line.append(start, take);
      pos += take;
      if (nl) {
        ++pos;
        pending = false;
        return 1;
      }
    }
  }
  // After a 1 of next: whether the line ended at the end of the file without
  // its line break.
  bool cut() const { return unterminated; }

 private:
  int finish() {
    pending = false;
    unterminated = true;
    return 1;  // the last line, without newline
  }

  std::FILE* file;
  char buffer[1 << 16];
  std::size_t pos = 0, end = 0;
  bool eof = false, pending = false, unterminated = false;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool read_number(std::string_view token, std::string& scratch, double& value) {
  scratch.assign(token.data(), token.size());
  char* stop = nullptr;
  value = std::strtod(scratch.c_str(), &stop);
  return stop != scratch.c_str();
}

}  // namespace

std::string unquote(std::string const& token) {
  std::size_t begin = 0, end = token.size();
  if (end > begin && token[begin] == '"') ++begin;
  if (end > begin && token[end - 1] == '"') --end;
  return token.substr(begin, end - begin);
}

bool expand_home(std::string const& name, std::string& path) {
  if (name.empty() || name[0] != '~') {
    path = name;
    return true;
  }
  char const* home = std::getenv("HOME");
  if (home == nullptr) return false;
  path = std::string(home) + name.substr(1);
  return true;
}

void read_twiss_file(std::string const& name, TwissRequest const& request, TwissTable& table) {
  table = TwissTable();
  const std::size_t n_text = request.text_columns.size(), n_num = request.number_columns.size();
  table.header_given.assign(request.headers.size(), false);
  table.header_value.assign(request.headers.size(), 0.0);
  table.text_named.assign(n_text, false);
  table.number_named.assign(n_num, false);

  auto fault = [&](std::size_t line_no, std::string const& what) {
    table = TwissTable();
    ZLV::fail_value("file '" + name + "', line " + std::to_string(line_no) + ": " + what);
  };
  auto file_fault = [&](std::string const& what) {
    table = TwissTable();
    ZLV::fail_file(what);
  };

  std::string path;
  if (!expand_home(name, path)) file_fault("cannot open file '" + name + "': the variable HOME is not set.");
  // Opened without waiting: a FIFO's open would wait for a writer that may
  // never come.  Once open, a FIFO is read like a file (without a writer it
  // ends at once).
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  while (fd == -1 && errno == EINTR);
  if (fd == -1) file_fault("cannot open file '" + name + "'.");
  // A device or a folder is no table (a device such as /dev/urandom would
  // never end); pipes are read like files.
  struct stat info;
  if (::fstat(fd, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode))) {
    ::close(fd);
    file_fault("cannot read file '" + name + "': it is not a regular file.");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  std::unique_ptr<std::FILE, FileCloser> file(
      flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1 ? ::fdopen(fd, "rb") : nullptr);
  if (!file) {
    ::close(fd);
    file_fault("cannot open file '" + name + "'.");
  }
  // What the table may hold: a quarter of the machine's memory.
  const std::size_t budget = ZLV::memory_bound_bytes() / 4;
  std::size_t stored = 0;
  ZLV::InterruptPacer pacer(4096);

  // Column index -> request slot: text columns first, then the numbers.
  std::unordered_map<std::string_view, std::size_t> slot_of;
  for (std::size_t i = 0; i < n_text; ++i) slot_of[request.text_columns[i]] = i;
  for (std::size_t i = 0; i < n_num; ++i) slot_of[request.number_columns[i]] = n_text + i;
  std::unordered_map<std::string_view, std::size_t> header_of;
  for (std::size_t i = 0; i < request.headers.size(); ++i) header_of[request.headers[i]] = i;
  constexpr std::size_t absent = std::size_t(-1);
  std::vector<std::size_t> position(n_text + n_num, absent);
  std::vector<std::size_t> required;
  for (auto const& r : request.required_columns) {
    auto it = slot_of.find(r);
    if (it != slot_of.end()) required.push_back(it->second);
  }

  auto column_name = [&](std::size_t slot) -> std::string const& {
    return slot < n_text ? request.text_columns[slot] : request.number_columns[slot - n_text];
  };

  LineReader reader(file.get());
  std::string line, scratch;
  std::vector<std::string_view> tokens;
  std::size_t line_no = 0;
  for (;;) {
    const int got = reader.next(line);
    if (got == 0) break;
    ++line_no;
    pacer.done();
    if (got == -1) file_fault("cannot read file '" + name + "'.");
    if (got == -2)
      fault(line_no, "the line is longer than " + std::to_string(twiss_max_line_length) + " characters");
    if (line.empty() || line[0] == '$') continue;
    tokenize(line, tokens);

    if (line[0] == '*') {
      for (std::size_t k = 1; k < tokens.size(); ++k) {
        auto it = slot_of.find(tokens[k]);
        if (it != slot_of.end()) {
          position[it->second] = k - 1;
          table.named_columns = true;
          if (it->second >= n_text)
            table.number_named[it->second - n_text] = true;
          else
            table.text_named[it->second] = true;
        }
      }
      std::string missing;
      for (std::size_t slot : required)
        if (position[slot] == absent) missing += (missing.empty() ? "'" : ", '") + column_name(slot) + "'";
      if (!missing.empty()) {
        std::string needed;
        for (std::size_t slot : required) needed += (needed.empty() ? "" : ", ") + column_name(slot);
        table = TwissTable();
        ZLV::fail_value(request.missing_message + " '" + name + "', line " + std::to_string(line_no) +
                        ": no column " + missing + " (" + request.reader + " needs the columns " + needed + ")");
      }
      continue;
    }

    if (line[0] == '@') {
      if (tokens.size() < 2) continue;
      auto it = header_of.find(tokens[1]);
      if (it == header_of.end()) continue;
      if (tokens.size() < 4) fault(line_no, "header '" + std::string(tokens[1]) + "' has no value");
      double value;
      if (!read_number(tokens[3], scratch, value))
        fault(line_no, "no number can be read from '" + std::string(tokens[3]) + "' (header '" +
                                  std::string(tokens[1]) + "')");
      table.header_given[it->second] = true;
      table.header_value[it->second] = value;
      continue;
    }

    // A data row.  The writers end every row with a line break: a last row
    // without one is where the file was cut, its last number perhaps cut
    // short too.
    if (reader.cut()) fault(line_no, "the file ends inside this row (it has no line break): the table is cut");
    for (std::size_t slot : required)
      if (position[slot] == absent)
        fault(line_no, "a data row before the column-name line (no column '" + column_name(slot) + "')");
    for (std::size_t slot = 0; slot < position.size(); ++slot)
      if (position[slot] != absent && position[slot] >= tokens.size())
        fault(line_no, "the row has " + std::to_string(tokens.size()) + " values, too few for column '" +
                                  column_name(slot) + "' at position " + std::to_string(position[slot] + 1));
    stored += n_num * sizeof(double) + n_text * sizeof(std::string);
    for (std::size_t i = 0; i < n_text; ++i) {
      table.text.push_back(position[i] == absent ? request.text_defaults[i] : std::string(tokens[position[i]]));
      stored += table.text.back().size();
    }
    if (stored > budget) fault(line_no, "the table needs more than a quarter of the memory of this machine");
    for (std::size_t i = 0; i < n_num; ++i) {
      double value = 0;
      const std::size_t p = position[n_text + i];
      if (p != absent && !read_number(tokens[p], scratch, value))
        fault(line_no, "no number can be read from '" + std::string(tokens[p]) + "' in column '" +
                                  request.number_columns[i] + "'");
      table.numbers.push_back(value);
    }
    ++table.rows;
  }
}

}  // namespace ZLV
