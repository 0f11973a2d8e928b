#include "volume/particle_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "beam/beam_t.hpp"
#include "beam/particle_selector.hpp"
#include "runtime/failure.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/sub_process.hpp"
#include "volume/tracking_options.hpp"

namespace {

// Records formatted per block: a few MB of text at most, enough work to
// spread over the threads.
constexpr std::size_t block_records = 8192;
// Longest value text: "-2.2250738585072014e-308" has 24 characters.
constexpr std::size_t max_number = 32;
constexpr std::size_t max_line = 10 * max_number;

// printf's "%.<precision>g" in the C locale; a NaN of either sign is "nan".
char* put_number(char* out, double v, int precision) {
  if (std::isnan(v)) {
    std::memcpy(out, "nan", 3);
    return out + 3;
  }
  return std::to_chars(out, out + max_number, v, std::chars_format::general, precision).ptr;
}

char* put_line(char* out, ParticleT const& p) {
  for (double v : {p.X, p.Px, p.Y, p.Py, p.Z, p.Pz, p.mass, p.Q, p.N}) {
    out = put_number(out, v, 17);
    *out++ = ' ';
  }
  out = std::to_chars(out, out + max_number, p.get_id()).ptr;
  *out++ = '\n';
  return out;
}

// The open snapshot file, directly or through the compressor.  After the
// first write error nothing more is written; close() reports what went wrong.
class SnapshotOutput {
 public:
  SnapshotOutput(std::string const& name, bool gzip) : name(name) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    opened = true;
    if (!gzip) return;
    try {
      compressor = std::make_unique<SubProcess>(std::vector<std::string>{"gzip", "-9"}, fd);
    } catch (std::exception const&) {
      opened = false;
    }
    // The compressor holds its own copy of the file; ours is not needed.
    ::close(fd);
    fd = -1;
  }
  ~SnapshotOutput() {
    if (fd >= 0) ::close(fd);
  }
  SnapshotOutput(SnapshotOutput const&) = delete;
  SnapshotOutput& operator=(SnapshotOutput const&) = delete;

  bool is_open() const { return opened; }
  bool good() const { return write_error == 0; }

  void write(char const* data, std::size_t n) {
    if (write_error != 0 || n == 0) return;
    if (compressor) {
      if (!compressor->write_input(data, n)) write_error = errno;
      return;
    }
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  // Ends the text: closes the file, or closes the pipe and waits for the
  // compressor to finish writing it.  The reason the file is incomplete, or
  // the empty text.
  std::string close() {
    std::string reason;
    if (compressor) {
      // The compressor's own end says more than the broken pipe it leaves.
      const int status = compressor->wait();
      if (const int signal = compressor->get_signal())
        reason = "gzip ended by signal " + std::to_string(signal) + " writing output file '" + name + "'";
      else if (status != 0)
        reason = "gzip exited with status " + std::to_string(status) + " writing output file '" + name + "'";
      else if (write_error != 0)
        reason = write_error_text();
      compressor.reset();
    } else if (fd >= 0) {
      if (::close(fd) != 0 && write_error == 0) write_error = errno;
      fd = -1;
      if (write_error != 0) reason = write_error_text();
    }
    return reason;
  }

 private:
  std::string write_error_text() const {
    return "cannot write output file '" + name + "': " + std::strerror(write_error);
  }

  std::string name;
  int fd = -1;  // the plain file (the compressor holds its own copy)
  bool opened = false;
  std::unique_ptr<SubProcess> compressor;
  int write_error = 0;
};

}  // namespace

std::string particle_snapshot_file_name(std::string const& basename, std::size_t counter, bool gzip) {
  char digits[std::numeric_limits<std::size_t>::digits10 + 2];
  char* end = std::to_chars(digits, digits + sizeof digits, counter).ptr;
  const std::size_t n = static_cast<std::size_t>(end - digits);
  std::string name = basename + ".";
  if (n < 8) name.append(8 - n, '0');
  name.append(digits, n);
  name += gzip ? ".txt.gz" : ".txt";
  return name;
}

void write_particle_snapshot(TrackingOptions const& options, std::size_t& counter, BeamT const& beam,
                             ParticleSelector const& exists, std::size_t nbunches) {
  const std::string name = particle_snapshot_file_name(options.wp_basename, counter, options.wp_gzip);
  ++counter;
  nbunches = std::min(nbunches, beam.size());

  SnapshotOutput out(name, options.wp_gzip);
  if (!out.is_open()) ZLV::fail_file("cannot open output file '" + name + "'");

  char header[64] = "# t = ";
  char* h = put_number(header + 6, nbunches > 0 ? beam[0].t : std::numeric_limits<double>::quiet_NaN(), 6);
  std::memcpy(h, " mm/c\n", 6);
  out.write(header, static_cast<std::size_t>(h + 6 - header));

  const std::size_t threads = ZLV::threads_for_call();
  std::vector<std::vector<char>> text(threads);
  std::vector<std::size_t> used(threads);
  for (std::size_t b = 0; b < nbunches && out.good(); ++b) {
    Bunch6dT const& bunch = beam[b];
    const std::size_t n = bunch.size();
    for (std::size_t first = 0; first < n && out.good(); first += block_records) {
      const std::size_t k = std::min(block_records, n - first);
      const std::size_t parts = std::min(k, threads);
      ZLV::parallel_for(k, threads, [&](std::size_t part, std::size_t begin, std::size_t end) {
        std::vector<char>& buffer = text[part];
        buffer.resize((end - begin) * max_line);
        char* p = buffer.data();
        for (std::size_t i = first + begin; i < first + end; ++i) {
          ParticleT const& particle = bunch.get_particle(i);
          if (exists(particle)) p = put_line(p, particle);
        }
        used[part] = static_cast<std::size_t>(p - buffer.data());
      });
      for (std::size_t part = 0; part < parts; ++part) out.write(text[part].data(), used[part]);
    }
    if (nbunches > 1) out.write("\n", 1);
  }
  const std::string reason = out.close();
  if (!reason.empty()) ZLV::fail_file(reason);
}
