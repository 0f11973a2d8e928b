#include "plasma/debug_dump.hpp"

#include <cstdlib>
#include <sstream>

#include <sys/stat.h>

#include "runtime/messages.hpp"

namespace ZLV {

namespace {

// Whether a first line has the shape of a dump of this kind.
bool is_own_first_line(std::string const& line, DebugDump::Kind kind) {
  if (kind == DebugDump::BEAM) return line == DebugDump::beam_header;
  // Eight numbers; strtod also reads the "nan" and "inf" that a table node
  // without accepted samples, or a ratio to a zero asymptote, prints.
  std::istringstream in(line);
  int count = 0;
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0') return false;
    ++count;
  }
  return count == 8;
}

}  // namespace

bool debug_requested() { return std::getenv("DEBUG") != nullptr; }

DebugDump::DebugDump(char const* name, Kind kind, int precision) {
  struct stat info;
  if (::stat(name, &info) == 0) {
    if (!S_ISREG(info.st_mode)) {  // a folder, a device, a FIFO: never opened
      ZLV::warning() << "the file '" << name
                     << "' is not a cooling-force dump: it is kept as it is and the dump is skipped\n";
      return;
    }
    std::ifstream existing(name);
    if (existing.is_open()) {
      std::string first;
      const bool empty = !std::getline(existing, first);
      if (!empty && !is_own_first_line(first, kind)) {
        ZLV::warning() << "the file '" << name
                       << "' is not a cooling-force dump: it is kept as it is and the dump is skipped\n";
        return;
      }
    }
  }
  file_.open(name, std::ios::out | std::ios::trunc);
  file_.precision(precision);
}

}  // namespace ZLV
