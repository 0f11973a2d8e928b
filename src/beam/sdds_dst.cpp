/*
 * Writes the valid particles of a bunch to disk, as an ASCII SDDS table or a binary DST file. Each
 * bunch member prepares its columns and passes callbacks to write_sdds_file or write_dst_file,
 * which own the layout and the output stream. The callbacks run only after the output has opened,
 * so a failed open costs no phase space and prints no note about the reference particle. Bytes
 * collect in a temporary file, and close() must succeed before the target is replaced; an early
 * return or an exception leaves the target as it was.
 */
#include "beam/sdds_dst.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "beam/atomic_file.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/centroid_reference.hpp"
#include "beam/particle_selector.hpp"
#include "beam/refuse.hpp"
#include "beam/safe_norms.hpp"
#include "runtime/constants.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

namespace {

constexpr std::size_t stream_buffer_bytes = 1 << 20;
// Bounds what is held in memory at once, for the DST blocks too: 40000 rows go out as 16384, 16384
// and 7232.
constexpr std::size_t rows_per_block = 1 << 14;  // SDDS rows formatted per parallel pass

// A standard file stream with a large buffer on a temporary file beside the
// target (ZLV::AtomicFile), closed on every path; only a clean close puts it
// in the target's place.
class OutputFile {
 public:
  // A failure at any step leaves f null, which is what operator bool tests. The descriptor is
  // duplicated because fclose() closes the one it was given, while the AtomicFile still needs its
  // own for commit().
  explicit OutputFile(char const* filename) : file(filename, 0666) {
    if (!file) return;
    const int fd = ::dup(file.fd());
    if (fd == -1) return;
    f = ::fdopen(fd, "w");
    // fdopen() takes the descriptor over only when it succeeds; otherwise the duplicate would leak
    // here.
    if (!f) {
      ::close(fd);
      return;
    }
    // Must come before the first write: setvbuf() is only valid on a stream that has not been used
    // yet.
    std::setvbuf(f, nullptr, _IOFBF, stream_buffer_bytes);
  }
  // f is still set here only when close() was not reached; the stream is then closed without a
  // commit.
  ~OutputFile() {
    if (f) std::fclose(f);
  }
  OutputFile(OutputFile const&) = delete;
  OutputFile& operator=(OutputFile const&) = delete;

  explicit operator bool() const { return f != nullptr; }
  std::FILE* get() const { return f; }
  bool ok() const { return f && !std::ferror(f); }
  void put(std::string const& text) { put(text.data(), text.size()); }
  // The result of fwrite() is not needed: a short write sets the stream's error flag, which stays
  // set until ok() and close() read it. Requires an open file.
  void put(void const* data, std::size_t n) {
    if (n > 0) std::fwrite(data, 1, n, f);
  }
  // Flushes, closes and replaces the target; true only when nothing went
  // wrong since opening.
  bool close() {
    // The flag has to be read before fclose() ends the stream. fclose() flushes the last buffer,
    // so its own result can show a full disk that no earlier write met. f is cleared before
    // commit() so that the destructor cannot close it twice.
    const bool clean = !std::ferror(f);
    const bool closed = std::fclose(f) == 0;
    f = nullptr;
    return clean && closed && file.commit();
  }

 private:
  ZLV::AtomicFile file;
  std::FILE* f = nullptr;
};

bool report_write_failure(char const* filename) {
  ZLV::error() << "couldn't write file '" << (filename ? filename : "") << "'\n";
  return false;
}

std::string printed(char const* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// Appends one data row: eleven "%16.9e" values separated by blanks, a blank
// and the row index.
void append_row(std::string& out, double const* v, std::size_t index) {
  // A value takes at most 17 characters (sign, digit, point, nine digits, e, sign, three exponent
  // digits) and its blank, well within 32; the last 32 hold an index of up to 20 digits and the
  // line end.
  char text[ZLV::particle_files::sdds_columns * 32 + 32];
  const int n = std::snprintf(text, sizeof text,
                              "%16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %16.9e %llu\n",
                              v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                              static_cast<unsigned long long>(index));
  // snprintf() answers a negative number on an error; the row then adds nothing instead of a huge
  // length.
  out.append(text, static_cast<std::size_t>(std::max(n, 0)));
}

}  // namespace

namespace ZLV {
namespace particle_files {

std::string sdds_default_description() { return "particle distribution written by Zelvo " + ZLV::version; }

// The backslash is escaped too, so that a literal backslash followed by n stays distinct from a
// line break. Raw line breaks or quotes would end the quoted text in the header early.
std::string sdds_escaped(std::string const& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// reference is called once, on the calling thread. row is called from several threads at once, so
// it may only read shared data and must fill all sdds_columns values of the array it is given.
bool write_sdds_file(char const* filename, char const* description,
                     std::function<SddsParameters()> const& reference, std::size_t rows, SddsRow const& row) {
  OutputFile file(filename);
  if (!file) {
    ZLV::error() << "couldn't open file\n";
    return false;
  }
  const std::string text = sdds_escaped(description ? std::string(description) : sdds_default_description());
  std::string header;
  header += "SDDS1 \n";
  header += "&description text=\"" + text + "\", &end\n";
  // The values written after the header carry no names and are matched by position: the quoted
  // text for prps, then t0, z0, p0 and Q. A parameter added here needs its value at the same place
  // there.
  header += "&parameter name=prps, format_string=%s, type=string, &end \n";
  header += "&parameter name=t0,symbol=t0,units=ns,description=\"reference time\", type=double, &end \n";
  header += "&parameter name=z0,symbol=z0,units=m,description=\"reference position\", type=double, &end \n";
  header += "&parameter name=p0,symbol=P0,units=MeV/c,description=\"reference momentum\", type=double, &end \n";
  header += "&parameter name=Q,symbol=Q,units=nC,description=\"total charge\", type=double, &end \n";
  // The order of these column lines is the order of the values that each row callback stores; ID
  // comes last because append_row adds the row index itself.
  header += "&column name=x,symbol=x,units=mm,description=\"horizontal position\", type=double, &end \n";
  header += "&column name=xp,symbol=x',units=mrad,description=\"horizontal slope\", type=double, &end \n";
  header += "&column name=y,symbol=y,units=mm,description=\"vertical position\", type=double, &end \n";
  header += "&column name=yp,symbol=y',units=mrad,description=\"vertical slope\", type=double, &end \n";
  header += "&column name=z,symbol=z,units=mm,description=\"longitudinal position\", type=double, &end \n";
  header += "&column name=E,symbol=E,units=MeV,description=\"energy\", type=double, &end \n";
  header += "&column name=t,symbol=t,units=s,description=\"time\", type=double, &end \n";
  header += "&column name=px,symbol=Px,units=MeV/c,description=\"horizontal momentum\", type=double, &end \n";
  header += "&column name=py,symbol=Py,units=MeV/c,description=\"vertical momentum\", type=double, &end \n";
  header += "&column name=pz,symbol=Pz,units=MeV/c,description=\"longitudinal momentum\", type=double, &end \n";
  header += "&column name=p,symbol=P,units=MeV/c,description=\"total momentum\", type=double, &end \n";
  header += "&column name=ID, description=\"particle index\",type=double, &end \n";
  header += "&data mode=ascii, &end\n";
  header += "! page number 1\n";
  header += "\"" + text + "\"\n";
  const SddsParameters parameters = reference();
  for (double v : {parameters.t0_ns, parameters.z0_m, parameters.p0_MeVc, parameters.Q_nC})
    header += printed("%16.9e", v) + "\n";
  char count[64];
  std::snprintf(count, sizeof count, "         %ld\n", static_cast<long>(rows));
  header += count;
  file.put(header);

  // Rows are formatted block by block in parallel, each part into its own
  // text, and written in part order, so the bytes do not depend on threads.
  // The thread count is read once: the buffers are sized by it.
  const std::size_t threads = ZLV::threads_for_call();
  std::vector<std::string> parts(threads);
  // A failed write ends the loop early; close() below then reports it.
  for (std::size_t first = 0; first < rows && file.ok(); first += rows_per_block) {
    const std::size_t k = std::min(rows_per_block, rows - first);
    // begin and end count within the block, hence the offset: in the block that starts at row
    // 16384, begin 100 is row 16484.
    ZLV::parallel_for(k, threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::string& out = parts[part];
      out.clear();
      double v[sdds_columns];
      for (std::size_t i = first + begin; i < first + end; ++i) {
        row(i, v);
        append_row(out, v, i);
      }
    });
    // Only a part that runs clears its text. With 8 threads and a last block of 3 rows, parts 3 to
    // 7 may still hold rows of the previous block, which would be written twice.
    const std::size_t used = std::min(k, parts.size());
    for (std::size_t p = 0; p < used; ++p) file.put(parts[p]);
  }
  if (!file.close()) return report_write_failure(filename);
  return true;
}

// For example 1300 gives a format ending in %deg@1300 %K, and 0.1 is written as
// 0.10000000000000001.
std::string dst_format(char const* head, double frequency_MHz) {
  // max_digits10 significant digits read back by strtod to the same double.
  char f[64];
  std::snprintf(f, sizeof f, "%.*g", std::numeric_limits<double>::max_digits10, frequency_MHz);
  return std::string(head) + f + " %K";
}

// phase_space must give six columns in the order x, xp, y, yp, phase, energy, in mm, mrad, degrees
// and MeV. An empty matrix produces an empty file and the answer true.
bool write_dst_file(char const* filename, double frequency_MHz, std::function<MatrixNd()> const& phase_space,
                    double mass) {
  // A NaN or infinite frequency gives no phase at all: a value the call
  // cannot use (ZLV::ValueError), where 0 keeps its answer false.
  if (frequency_MHz == 0.0) return ZLV::refuse("frequency must be != 0.0");
  if (!std::isfinite(frequency_MHz))
    ZLV::fail_value("frequency must be a finite number, not " + std::to_string(frequency_MHz));
  // Opened after the frequency checks, so a refused frequency creates no file.
  OutputFile file(filename);
  if (!file) return ZLV::refuse("couldn't open file");
  const MatrixNd M = phase_space();
  const std::size_t n = M.rows();
  if (n > 0) {
    // The header stores the count as a signed 32-bit integer. Returning here drops the temporary
    // file uncommitted.
    if (n > static_cast<std::size_t>(INT32_MAX))
      return ZLV::refuse("a DST file holds at most " + std::to_string(INT32_MAX) + " particles");
    const std::int32_t N = static_cast<std::int32_t>(n);
    const double current = 0.0;
    // Packed by hand at offsets 0, 1, 2, 6, 14 and 22, since a struct would get padding. memcpy()
    // is used because the numbers sit at unaligned offsets; they are in the byte order of the
    // machine.
    char head[23];
    head[0] = static_cast<char>(0xFD);
    head[1] = 'P';
    std::memcpy(head + 2, &N, 4);
    std::memcpy(head + 6, &current, 8);
    std::memcpy(head + 14, &frequency_MHz, 8);
    head[22] = 'T';
    file.put(head, sizeof head);
    std::vector<double> block;
    block.reserve(6 * std::min(n, rows_per_block));
    for (std::size_t first = 0; first < n && file.ok(); first += rows_per_block) {
      const std::size_t k = std::min(rows_per_block, n - first);
      block.clear();
      for (std::size_t i = first; i < first + k; ++i) {
        // A row of 5 mm, 2 mrad and 90 degrees becomes 0.5 cm, 0.002 rad and 1.5708 rad; the
        // energy passes unchanged.
        double const* r = M[i];
        // cm, rad, cm, rad, rad, MeV
        block.insert(block.end(), {r[0] / 10, r[1] / ZLV::mrad_per_rad, r[2] / 10, r[3] / ZLV::mrad_per_rad,
                                   r[4] * ZLV::pi / 180, r[5]});
      }
      file.put(block.data(), block.size() * sizeof(double));
    }
    // The mass closes the file, which makes 23 + 48 n + 8 bytes: 48031 for 1000 particles.
    file.put(&mass, sizeof mass);
  }
  if (!file.close()) return report_write_failure(filename);
  return true;
}

}  // namespace particle_files
}  // namespace ZLV

// ----------------------------------------------------------- bunch members

namespace {

// Maps file rows to particles, so that the row count is known before the header is written and any
// thread can format any row. If particles 1 and 3 of five are lost, the result is 0, 2, 4: row 1
// is particle 2, and its ID in the file is 1.
template <class Bunch>
std::vector<std::size_t> alive_indices(Bunch const& bunch) {
  std::vector<std::size_t> index;
  index.reserve(bunch.size());
  for (std::size_t i = 0; i < bunch.size(); ++i)
    if (bunch.get_particle(i).is_valid()) index.push_back(i);
  return index;
}

// Read from particle 0 whether or not it is alive; the size test keeps an empty bunch from being
// indexed.
template <class Bunch>
double first_mass(Bunch const& bunch) {
  return bunch.size() > 0 ? bunch.get_particle(0).mass : 0.0;
}

}  // namespace

bool Bunch6d::save_as_sdds_file(char const* filename, char const* description) const {
  const std::vector<std::size_t> alive = alive_indices(*this);
  const double z_mm = 1000 * S;  // the bunch's plane, the same on every row
  // A false answer from get_reference_particle only leads to a note; reference is used either way.
  auto parameters = [&] {
    Particle reference;
    if (!get_reference_particle(reference))
      ZLV::note_centroid_reference(ZLV::first_id0_state(particles, lost_particles), "Bunch6d::save_as_sdds_file()");
    return ZLV::particle_files::SddsParameters{reference.t / ZLV::ns, S, reference.Pc,
                                               get_total_charge() / ZLV::nC};
  };
  auto row = [&](std::size_t i, double* v) {
    Particle const& p = particles[alive[i]];
    // Slopes are in mrad, so the direction of flight is (xp, yp, 1000) and d its length. With Pc
    // 100, xp 750 and yp 0, d is 1250, which gives Px 60 and Pz 80.
    const double d = ZLV::hypot3(p.xp, p.yp, 1000.0);
    const double values[] = {p.x, p.xp, p.y, p.yp, z_mm, std::hypot(p.mass, p.Pc), p.t / ZLV::s,
                             p.Pc * p.xp / d, p.Pc * p.yp / d, 1000 * p.Pc / d, p.Pc};
    std::copy(std::begin(values), std::end(values), v);
  };
  return ZLV::particle_files::write_sdds_file(filename, description, parameters, alive.size(), row);
}

bool Bunch6dT::save_as_sdds_file(char const* filename, char const* description) const {
  const std::vector<std::size_t> alive = alive_indices(*this);
  const double t_s = t / ZLV::s;  // the bunch time, the same on every row
  auto parameters = [&] {
    ParticleT reference;
    if (!get_reference_particle(reference, ParticleSelector()))
      ZLV::note_centroid_reference(ZLV::first_id0_state(particles, lost_particles), "Bunch6dT::save_as_sdds_file()");
    return ZLV::particle_files::SddsParameters{t / ZLV::ns, reference.Z / 1000, reference.get_Pc(),
                                               get_total_charge() / ZLV::nC};
  };
  auto row = [&](std::size_t i, double* v) {
    ParticleT const& p = particles[alive[i]];
    // The momentum components are stored, so here the slopes are derived from them: Px 0.5 and Pz
    // 100 give 5 mrad.
    const double values[] = {p.X,  1000 * p.Px / p.Pz, p.Y,  1000 * p.Py / p.Pz, p.Z,        p.get_total_energy(),
                             t_s,  p.Px,               p.Py, p.Pz,               p.get_Pc()};
    std::copy(std::begin(values), std::end(values), v);
  };
  return ZLV::particle_files::write_sdds_file(filename, description, parameters, alive.size(), row);
}

// The phase of a Bunch6d's row is that of the particle's own time: no column
// uses the reference particle, so a lost one is not worth a word.
bool Bunch6d::save_as_dst_file(char const* filename, double frequency_MHz) const {
  // Built before the frequency is checked, but write_dst_file rejects zero and non-finite values
  // before it calls the lambda. The string outlives that call, so the pointer from c_str() stays
  // valid.
  const std::string format = ZLV::particle_files::dst_format("%x %xp %y %yp %deg@", frequency_MHz);
  return ZLV::particle_files::write_dst_file(
      filename, frequency_MHz, [&] { return phase_space(format.c_str(), "good", nullptr); }, first_mass(*this));
}

// A Bunch6dT's phase is that of the time by which the particle leads the
// reference particle: a lost one is said.
bool Bunch6dT::save_as_dst_file(char const* filename, double frequency_MHz) const {
  // write_dst_file converts by position, so the order of these columns must match its unit
  // conversions.
  const std::string format = ZLV::particle_files::dst_format("%X %xp %Y %yp %deg@", frequency_MHz);
  return ZLV::particle_files::write_dst_file(
      filename, frequency_MHz, [&] { return phase_space(format.c_str(), "good", "Bunch6dT::save_as_dst_file()"); },
      first_mass(*this));
}
