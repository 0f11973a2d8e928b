#ifndef ZELVO_PLASMA_DEBUG_DUMP_HPP
#define ZELVO_PLASMA_DEBUG_DUMP_HPP

// The diagnostic dumps of the cooling force, written only when the
// environment variable DEBUG is set (to any value): plain text files of fixed
// names in the working directory ("cooling_force_unmagnetized.txt",
// "cooling_force_magnetized_large.txt",
// "cooling_force_magnetized_intermediate.txt", "cooling_force_beam.txt").
//
// A dump replaces only what is its own: a file of that name is opened (and
// truncated) when it does not exist, is empty, or holds a dump of the same
// kind (its first line has the dump's shape: the header line of the beam
// dump, eight numbers for a table).  Any other file of that name is kept as
// it is: one warning names it and the dump is skipped.  A file that cannot be
// opened is skipped without a message.  Everything here runs on the calling
// thread.

#include <fstream>
#include <string>

namespace ZLV {

// True while DEBUG is set.
bool debug_requested();

class DebugDump {
 public:
  enum Kind { TABLE, BEAM };
  // Opens `name` in the working directory as above; the stream writes with
  // `precision` significant digits.
  DebugDump(char const* name, Kind kind, int precision = 6);

  explicit operator bool() const { return file_.is_open() && file_.good(); }
  std::ofstream& stream() { return file_; }
  void close() { file_.close(); }

  // The first line of a beam dump.
  static constexpr char const* beam_header = "# units are MeV/m";

 private:
  std::ofstream file_;
};

}  // namespace ZLV

#endif
