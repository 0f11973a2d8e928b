#ifndef ZELVO_BEAM_STATISTICS_SCRATCH_HPP
#define ZELVO_BEAM_STATISTICS_SCRATCH_HPP

// Work storage of a bunch's statistics: refilled by every get_info, so it is
// never copied with the bunch (a copy of a bunch of 10^6 particles would
// otherwise carry up to 15 doubles of stale scratch per particle).

#include <vector>

class StatisticsScratch : public std::vector<double> {
 public:
  StatisticsScratch() = default;
  StatisticsScratch(StatisticsScratch const&) : std::vector<double>() {}
  StatisticsScratch(StatisticsScratch&&) noexcept : std::vector<double>() {}
  StatisticsScratch& operator=(StatisticsScratch const&) { return *this; }
  StatisticsScratch& operator=(StatisticsScratch&&) noexcept { return *this; }
};

#endif
