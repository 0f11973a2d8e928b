/*
 * Keeps running weighted means and squared deviations per species, so no particle is stored; add()
 * updates them and result() only reads them.
 */
#include "beam/bunch_temperature.hpp"

#include <cstring>

namespace {

std::uint64_t bits(double v) {
  v += 0.0;  // -0 becomes +0
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The finaliser of splitmix64: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::size_t BunchTemperature::SpeciesHash::operator()(Species const& s) const {
  // The inner mix makes the two fields enter asymmetrically, so swapping mass and Q does not
  // simply cancel out.
  return static_cast<std::size_t>(mix(bits(s.mass) ^ mix(bits(s.Q))));
}

BunchTemperature::BunchTemperature() { index_.max_load_factor(1.0); }

void BunchTemperature::add(double mass, double Q, double N, double Px, double Py, double Pz) {
  // A new species gets the index that emplace_back fills next; a known one keeps its stored index.
  const auto found = index_.emplace(Species{mass, Q}, groups_.size());
  if (found.second) groups_.emplace_back();
  if (N <= 0) return;
  Group& g = groups_[found.first->second];
  const double e[3] = {Px * Px / (2 * mass), Py * Py / (2 * mass), Pz * Pz / (2 * mass)};
  const double W = g.W + N;
  for (int k = 0; k < 3; ++k) {
    const double d = e[k] - g.mean[k];
    const double r = N * d / W;
    g.mean[k] += r;
    // Needs the weight before this record, so g.W changes only after the loop. Terms 0 and 2 with
    // N = 1 give M2 = 1*2*1 = 2.
    g.M2[k] += g.W * d * r;
  }
  g.W = W;
  ++g.count;
}

StaticVector<3> BunchTemperature::result() const {
  StaticVector<3> T;
  for (Group const& g : groups_) {
    // A single record would divide by n - 1 = 0.
    if (g.count < 2) continue;
    const double n = static_cast<double>(g.count);
    for (int k = 0; k < 3; ++k) T[k] += g.M2[k] * n / ((n - 1) * g.W);
  }
  return T * 1e6;
}
