#include "runtime/progressbar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>

namespace ZLV {

namespace {
// The widest bar drawn (columns): wider than any terminal, and a COLUMNS
// of 2^31 - 1 would otherwise build a line of gigabytes.
constexpr int max_width = 1000;
}  // namespace

int terminal_width() {
  struct winsize w;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0) return w.ws_col;
  char const* columns = std::getenv("COLUMNS");
  if (columns == nullptr) return 80;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(columns, &end, 10);
  if (*end != '\0' || errno == ERANGE || value > INT_MAX || value < INT_MIN) return 80;
  return static_cast<int>(value);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string progressbar_line(int done, int total, int width, bool terminal) {
  // The frame "[", "] " and "100.0%" take 9 columns.  Callers pass
  // 0 <= done <= total; anything else is clamped so the line keeps its width.
  const long long bar = std::max(0, std::min(width, max_width) - 9);
  long long filled = total != 0 ? static_cast<long long>(done) * bar / total : 0;
  filled = std::clamp(filled, 0LL, bar);
  const double percent = total != 0 ? done * 100.0 / total : 0.0;
  std::ostringstream line;
  if (terminal) line << "\33[2K\r";
  line << '[' << std::string(filled, '#') << std::string(bar - filled, '.') << "] "
       << std::fixed << std::setprecision(1) << std::setw(5) << percent << '%';
  return line.str();
}

// A bar is redrawn only when what it shows changes: a line identical to the
// one drawn last would overwrite itself unseen on a terminal.  The empty
// bar, (0, 0), starts a new bar and is always drawn.  Into a pipe or a file
// a line is written only when the bar itself grows (at most width - 9 lines
// a run, where the figure could change a thousand times), each after the
// newline that ends the one before.
void progressbar(int done, int total, int width) {
  static std::mutex mutex;
  static std::string last_shown;
  if (width == -1) width = terminal_width();
  const bool terminal = stdout_is_terminal();
  const bool start = done == 0 && total == 0;
  std::string line = progressbar_line(done, total, width, terminal);
  std::string shown = terminal ? line : line.substr(0, line.find(']') + 1);
  std::lock_guard<std::mutex> lock(mutex);
  if (!start && shown == last_shown) return;
  if (!terminal && !start) line.insert(line.begin(), '\n');
  std::cout << line << std::flush;
  last_shown = std::move(shown);
}

void progressbar(double done, double total, int width) {
  if (width == -1) width = terminal_width();
  width = std::min(width, max_width);
  progressbar(static_cast<int>(done * width), static_cast<int>(total * width), width);
}

}  // namespace ZLV
