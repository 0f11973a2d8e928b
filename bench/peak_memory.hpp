#ifndef ZELVO_BENCH_PEAK_MEMORY_HPP
#define ZELVO_BENCH_PEAK_MEMORY_HPP

// The resident size of the benchmark process and its high-water mark
// (Linux, /proc/self): the peak memory of a call is the mark after it, reset
// just before, less the resident size before.

#include <fstream>
#include <string>

namespace zlv_bench {

// The value of key ("VmRSS:", "VmHWM:") in /proc/self/status, bytes; 0 when
// it cannot be read.
inline double status_bytes(char const* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == key) {
      double kB = 0;
      status >> kB;
      return kB * 1024;
    }
  return 0;
}

// Resets the high-water mark to the present resident size; false where the
// system does not offer it.
inline bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

}  // namespace zlv_bench

#endif
