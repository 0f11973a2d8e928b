// Particle snapshot writer: MB/s of text (the uncompressed size) written
// plain and through gzip -9, beside gzip -9 alone fed the same text from
// memory, for a bunch of 2*10^5 Gaussian particles, on 1 thread and on up to
// 8.  Files go to a fresh directory under TMPDIR (or /tmp); best of several
// runs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "beam/beam_t.hpp"
#include "beam/particle_selector.hpp"
#include "runtime/constants.hpp"
#include "runtime/settings.hpp"
#include "runtime/sub_process.hpp"
#include "volume/particle_snapshot.hpp"
#include "volume/tracking_options.hpp"

namespace {

// Returns the shortest of `rounds` timed calls, since other load on the machine can only lengthen
// a run. With no rounds the starting 1e300 comes back.
double best_seconds(int rounds, std::function<void()> const& call) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  ZLV::quiet = true;
  const std::size_t N = 200000;
  // The fixed seed gives the same particles, and so the same text to compress, from run to run.
  std::mt19937_64 engine(1);
  std::normal_distribution<double> gauss;
  Bunch6dT bunch(N);
  bunch.t = 1234.5;
  for (std::size_t i = 0; i < N; ++i) {
    ParticleT& p = bunch.get_particle(i);
    p.X = gauss(engine);
    p.Y = gauss(engine);
    p.Z = 1000 + gauss(engine);
    p.Px = 0.01 * gauss(engine);
    p.Py = 0.01 * gauss(engine);
    p.Pz = 100 + 0.1 * gauss(engine);
    p.mass = ZLV::electronmass;
    p.Q = -1;
    // Each record stands for 6.25e4 real particles, so the 2e5 records make a bunch of 1.25e10.
    p.N = 6.25e4;
    p.set_id(static_cast<int>(i));
  }
  const BeamT beam(bunch);

  char const* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; the null test has to come before the dereference.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvo-bench-snapshot-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and `dir` can be taken from
  // `pattern` only afterwards.
  if (!mkdtemp(&pattern[0])) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  TrackingOptions options;
  options.wp_basename = (dir / "snap").string();
  const std::string plain = particle_snapshot_file_name(options.wp_basename, 0, false);
  const std::string packed = particle_snapshot_file_name(options.wp_basename, 0, true);

  std::error_code ignored;
  std::size_t counter = 0;
  // This untimed write supplies the text that gzip is fed below and the size MB on which every
  // rate rests.
  write_particle_snapshot(options, counter, beam, ParticleSelector(), 1);
  std::ostringstream buffer;
  buffer << std::ifstream(plain, std::ios::binary).rdbuf();
  const std::string text = buffer.str();
  const double MB = static_cast<double>(text.size()) / 1e6;
  std::printf("snapshot of %zu particles: %.1f MB of text\n", N, MB);

  const double gzip_alone = best_seconds(3, [&] {
    const int fd = ::open((dir / "alone.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    SubProcess gzip({"gzip", "-9"}, fd);
    ::close(fd);
    gzip.write_input(text.data(), text.size());
    // Waiting inside the timed call counts the compression itself, not just the handing over of
    // the text.
    gzip.wait();
  });
  std::printf("gzip -9 alone, from memory     %8.1f MB/s\n", MB / gzip_alone);

  // The second count is capped by the machine: 4 threads at most give 4, 16 give 8.
  for (std::size_t threads : {std::size_t(1), std::min<std::size_t>(8, ZLV::max_number_of_threads)}) {
    ZLV::number_of_threads = threads;
    options.wp_gzip = false;
    const double t_plain = best_seconds(7, [&] {
      // Starting from 0 in each round asks for the same snapshot number, so rounds do not pile up
      // files.
      std::size_t c = 0;
      write_particle_snapshot(options, c, beam, ParticleSelector(), 1);
    });
    options.wp_gzip = true;
    const double t_packed = best_seconds(3, [&] {
      std::size_t c = 0;
      write_particle_snapshot(options, c, beam, ParticleSelector(), 1);
    });
    // The formatting alone: the same text into /dev/null.
    TrackingOptions null_options = options;
    null_options.wp_basename = (dir / "null").string();
    null_options.wp_gzip = false;
    const std::string null_name = particle_snapshot_file_name(null_options.wp_basename, 0, false);
    // On the second thread count the link from the first is still there, and create_symlink would
    // throw on an existing name. Removing it leaves /dev/null itself alone.
    std::filesystem::remove(null_name, ignored);
    std::filesystem::create_symlink("/dev/null", null_name);
    const double t_null = best_seconds(7, [&] {
      std::size_t c = 0;
      write_particle_snapshot(null_options, c, beam, ParticleSelector(), 1);
    });
    // All rates divide the uncompressed MB by the time, so the gzip column compares directly with
    // the plain one: 50 MB in 0.5 s is 100 MB/s either way.
    std::printf("%zu thread(s): plain %8.1f MB/s (into /dev/null %8.1f MB/s), gzip -9 %8.1f MB/s (%.1f MB compressed)\n",
                threads, MB / t_plain, MB / t_null, MB / t_packed,
                static_cast<double>(std::filesystem::file_size(packed)) / 1e6);
  }
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
