#ifndef ZELVO_BEAM_STATISTICS_SCRATCH_HPP
#define ZELVO_BEAM_STATISTICS_SCRATCH_HPP

// Work storage of a bunch's statistics: refilled by every get_info, so it is
// never copied with the bunch (a copy of a bunch of 10^6 particles would
// otherwise carry up to 15 doubles of stale scratch per particle).

#include <cstddef>
#include <memory>
#include <vector>

class StatisticsScratch : public std::vector<double> {
 public:
  StatisticsScratch() = default;
  StatisticsScratch(StatisticsScratch const&) : std::vector<double>() {}
  StatisticsScratch(StatisticsScratch&&) noexcept : std::vector<double>() {}
  StatisticsScratch& operator=(StatisticsScratch const&) { return *this; }
  StatisticsScratch& operator=(StatisticsScratch&&) noexcept { return *this; }
};

namespace ZLV {
namespace bunch_statistics {

// Doubles that the thread which takes them keeps from one pass to the next,
// one buffer per slot and thread.  The lists of a pass over a bunch larger
// than the caches are megabytes: taken fresh in every call they are fresh
// pages, each faulted in and zeroed by the kernel as it is first written,
// which costs as many bytes again as writing the lists themselves.  A pass
// begun on a thread whose buffer of that slot is held (a pass inside a pass)
// takes storage of its own.  reset(), or the destructor, on the thread that
// took it gives it back; the thread keeps the largest buffer it was asked
// for (what one pass budgets, some tens of MB at most) until it ends.
class KeptBuffer {
 public:
  enum Slot { group_records, radii, probe, slots };
  explicit KeptBuffer(Slot slot) : slot_(slot) {}
  ~KeptBuffer() { reset(); }
  KeptBuffer(KeptBuffer const&) = delete;
  KeptBuffer& operator=(KeptBuffer const&) = delete;

  // At least `size` doubles, their contents as they come (the buffer held
  // before is given back first).
  double* take(std::size_t size);
  double* get() const { return data_; }
  void reset();

 private:
  struct Kept {
    std::unique_ptr<double[]> data;
    std::size_t size = 0;
    bool held = false;
  };
  static Kept& kept(Slot slot);  // of the calling thread

  Slot slot_;
  double* data_ = nullptr;
  Kept* held_ = nullptr;              // the thread's buffer this one holds
  std::unique_ptr<double[]> own_;     // or storage of its own
};

}  // namespace bunch_statistics
}  // namespace ZLV

#endif
