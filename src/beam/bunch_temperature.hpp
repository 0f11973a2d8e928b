#ifndef ZELVO_BEAM_BUNCH_TEMPERATURE_HPP
#define ZELVO_BEAM_BUNCH_TEMPERATURE_HPP

// The temperature measure of a bunch: the particles are grouped by species
// (mass, charge); within a group the N-weighted variance of the kinetic terms
// P_k^2/(2 mass) (k = x, y, z) is formed with West's weighted incremental
// algorithm and the factor n/(n - 1) for n records; the group variances are
// summed per axis and scaled by 10^6.  Shared by the s- and the time-based
// bunch.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "numerics/static_vector.hpp"

class BunchTemperature {
 public:
  BunchTemperature();

  // One alive record: its species, its weight N and its momentum (MeV/c).
  // The species group is created first; a record with N <= 0 then adds
  // nothing to it.
  void add(double mass, double Q, double N, double Px, double Py, double Pz);

  // The three sums times 10^6, groups taken in the order they were first met;
  // groups of fewer than two records contribute 0.
  StaticVector<3> result() const;

 private:
  struct Species {
    double mass, Q;
    bool operator==(Species const& s) const { return mass == s.mass && Q == s.Q; }
  };
  // Hashes the bit patterns of the two doubles (+0 and -0, which compare
  // equal, hash alike); a NaN key equals nothing and forms a group per record.
  struct SpeciesHash {
    std::size_t operator()(Species const& s) const;
  };
  struct Group {
    double W = 0;
    std::size_t count = 0;
    StaticVector<3> mean, M2;
  };

  std::unordered_map<Species, std::size_t, SpeciesHash> index_;
  std::vector<Group> groups_;
};

#endif
