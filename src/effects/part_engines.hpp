#ifndef ZELVO_EFFECTS_PART_ENGINES_HPP
#define ZELVO_EFFECTS_PART_ENGINES_HPP

// Random numbers of the Monte-Carlo effects (scattering, straggling, sampled
// radiation, intra-beam scattering, the laser).
//
// Per part of the loop: one 32-bit Mersenne Twister per part of the
// effect's parallel loop.  PartEngines engines(threads) is made on the
// calling thread at every force computation, before the loop, with the
// thread count the loop will use (ZLV::threads_for_call(), read once):
// engine k starts in MT19937's default state and is then reseeded, for
// k = 0, 1, ... in order, with the low 32 bits of one gsl_rng_get draw of
// ZLV::rng (the standard MT19937 seeding).  Exactly `threads` draws of
// ZLV::rng per call whatever the number of particles, so a run is
// repeatable for a seed and a thread count (and changes with the thread
// count); nothing carries over between calls.  Part k of the loop uses
// engines[k] only, so the loop must keep the standard partition
// (ZLV::for_each_particle with that count, or the effect loop of
// effects/effect_frame.hpp).  A call on an empty bunch makes no engines and
// leaves ZLV::rng untouched.
//
// Per particle record: RecordEngines streams, made on the calling thread
// from two gsl_rng_get draws of ZLV::rng (the 64-bit key of the call, low
// 32 bits of the first draw first), give record i its own PCG32 generator
// (O'Neill's permuted congruential generator, XSH-RR output, 64-bit state):
// the stream i of the key, so that distinct records never share a
// sequence.  What a record draws then depends on the seed and its index
// alone, and a run is the same for every thread count.  Two draws of
// ZLV::rng per call, whatever the bunch and the thread count.
//
// Deviates, drawn from either kind of engine:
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
//                    the engine (a new distribution per draw, no state kept);
//   gamma_deviate    the Gamma law of shape k > 0 and scale 1 by Marsaglia
//                    and Tsang's squeeze (ACM TOMS 26 (2000) 363): for
//                    k >= 1 normal and uniform deviates until one is
//                    accepted; for k < 1 the deviate of k + 1 times
//                    U^(1/k).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "beam/samplers.hpp"

namespace ZLV {

using PartEngine = std::mt19937;

// SplitMix64's finaliser (Steele, Lea and Flood, OOPSLA 2014): a
// bijective mix of 64 bits.
inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// PCG32 (XSH RR): the generator of one particle record.  Its stream (the
// increment) is the record's index, distinct for distinct records; its
// start the key and the index mixed, so that neighbouring records do not
// start from neighbouring states (streams of PCG that start alike stay
// alike).
class RecordEngine {
 public:
  using result_type = std::uint32_t;
  RecordEngine(std::uint64_t key, std::uint64_t stream) : state(0), increment((stream << 1) | 1u) {
    (*this)();
    state += mix64(key ^ mix64(stream + 0x9e3779b97f4a7c15ULL));
    (*this)();
  }
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xffffffffu; }
  result_type operator()() {
    const std::uint64_t old = state;
    state = old * 6364136223846793005ULL + increment;
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
    const auto rot = static_cast<std::uint32_t>(old >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
  }

 private:
  std::uint64_t state, increment;
};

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

class RecordEngines {
 public:
  // The key of the call from two draws of ZLV::rng; without ZLV::rng the
  // reason on ZLV::error() and ZLV::INPUT_ERROR.
  RecordEngines();
  // The engine of particle record `record` (any thread may make its own);
  // `draw` numbers further independent engines of the record within the
  // call (one per pass of an effect over the bunch).
  RecordEngine operator()(std::size_t record, std::uint64_t draw = 0) const {
    return RecordEngine(draw == 0 ? key : mix64(key + draw), record);
  }

 private:
  std::uint64_t key;
};

template <class Engine>
inline double uniform_deviate(Engine& engine) {
  const auto a = static_cast<std::uint32_t>(engine());
  const auto b = static_cast<std::uint32_t>(engine());
  return randu_value(a, b);
}

template <class Engine>
inline double normal_deviate(Engine& engine) {
  double u, v, s;
  do {
    u = 2 * uniform_deviate(engine) - 1;
    v = 2 * uniform_deviate(engine) - 1;
    s = u * u + v * v;
  } while (s > 1 || s == 0);
  return v * std::sqrt(-2 * std::log(s) / s);
}

template <class Engine>
inline std::uint64_t poisson_deviate(Engine& engine, double mu) {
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

template <class Engine>
inline double gamma_deviate(Engine& engine, double k) {
  if (k < 1) {
    const double g = gamma_deviate(engine, k + 1);
    return g * std::pow(1 - uniform_deviate(engine), 1 / k);  // (0, 1] keeps a draw of 0 out
  }
  const double d = k - 1.0 / 3, c = 1 / std::sqrt(9 * d);
  for (;;) {
    double x, v;
    do {
      x = normal_deviate(engine);
      v = 1 + c * x;
    } while (v <= 0);
    v = v * v * v;
    const double U = uniform_deviate(engine);
    if (U < 1 - 0.0331 * (x * x) * (x * x)) return d * v;
    if (std::log(U) < 0.5 * x * x + d * (1 - v + std::log(v))) return d * v;
  }
}

}  // namespace ZLV

#endif
