#ifndef ZELVO_EFFECTS_PART_ENGINES_HPP
#define ZELVO_EFFECTS_PART_ENGINES_HPP

// Random numbers of the Monte-Carlo effects (scattering, straggling, sampled
// radiation, intra-beam scattering, the laser): one 32-bit Mersenne Twister
// per part of the effect's parallel loop.
//
// PartEngines engines(threads) is made on the calling thread at every force
// computation, before the loop, with the thread count the loop will use
// (ZLV::threads_for_call(), read once): engine k starts in MT19937's default
// state and is then reseeded, for k = 0, 1, ... in order, with the low 32
// bits of one gsl_rng_get draw of ZLV::rng (the standard MT19937 seeding).
// Exactly `threads` draws of ZLV::rng per call whatever the number of
// particles, so a run is repeatable for a seed and a thread count (and
// changes with the thread count); nothing carries over between calls.  Part
// k of the loop uses engines[k] only, so the loop must keep the standard
// partition (ZLV::for_each_particle with that count, or the effect loop of
// effects/effect_frame.hpp).  A call on an empty bunch makes no engines and
// leaves ZLV::rng untouched.
//
// Deviates, drawn from one engine:
//   uniform_deviate  (a + b 2^32) / 2^64 of two consecutive outputs a, b
//                    (a first), in [0, 1);
//   normal_deviate   the polar method: u = 2 U1 - 1, v = 2 U2 - 1 (U1 drawn
//                    first), again while s = u^2 + v^2 is > 1 or 0, then
//                    v sqrt(-2 ln s / s); the other deviate of the pair is
//                    dropped, nothing is cached between calls;
//   poisson_deviate  a count of the Poisson law of mean mu (>= 0, finite):
//                    for mu <= 30 by inversion, one uniform deviate U and
//                    the smallest k whose cumulative probability reaches U
//                    (sequential search from 0, about mu + 1 steps); for a
//                    larger mean by the standard library's sampler driven by
//                    the engine (a new distribution per draw, no state kept).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "beam/samplers.hpp"

namespace ZLV {

using PartEngine = std::mt19937;

class PartEngines {
 public:
  // `threads` engines seeded in part order from ZLV::rng; without ZLV::rng
  // the reason on ZLV::error() and ZLV::INPUT_ERROR.
  explicit PartEngines(std::size_t threads);

  PartEngine& operator[](std::size_t part) { return engines[part]; }
  std::size_t size() const { return engines.size(); }

 private:
  std::vector<PartEngine> engines;
};

inline double uniform_deviate(PartEngine& engine) {
  const auto a = static_cast<std::uint32_t>(engine());
  const auto b = static_cast<std::uint32_t>(engine());
  return randu_value(a, b);
}

inline double normal_deviate(PartEngine& engine) {
  double u, v, s;
  do {
    u = 2 * uniform_deviate(engine) - 1;
    v = 2 * uniform_deviate(engine) - 1;
    s = u * u + v * v;
  } while (s > 1 || s == 0);
  return v * std::sqrt(-2 * std::log(s) / s);
}

inline std::uint64_t poisson_deviate(PartEngine& engine, double mu) {
  if (!(mu > 0)) return 0;
  if (mu > 30) return static_cast<std::uint64_t>(std::poisson_distribution<long long>(mu)(engine));
  const double U = uniform_deviate(engine);
  double p = std::exp(-mu), F = p;  // P(k) and P(0) + ... + P(k)
  std::uint64_t k = 0;
  while (U > F) {
    ++k;
    p *= mu / static_cast<double>(k);
    if (F + p == F) break;  // the far tail: nothing left to add in double precision
    F += p;
  }
  return k;
}

}  // namespace ZLV

#endif
