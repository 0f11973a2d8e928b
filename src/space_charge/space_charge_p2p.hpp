#ifndef ZELVO_SPACE_CHARGE_SPACE_CHARGE_P2P_HPP
#define ZELVO_SPACE_CHARGE_SPACE_CHARGE_P2P_HPP

// Direct particle-to-particle space charge: every selected macro-particle
// feels the Coulomb force of every other one, summed pair by pair in the rest
// frame of the bunch's mean particle (alive particles), with the magnetic
// part of each pair approximated by the velocity product (1 - b_j.b_k), and
// the total force transformed back to the laboratory (MeV/m, on one real
// particle of charge Q).  An s-based bunch is taken as its particles meet it
// on the plane: each carried to the mean time along the mean velocity
// (ChangeCoordinates).  Cost N(N - 1)/2 pair evaluations; the pairs (not
// the rows) are split among the threads, each part summing into its own
// accumulator by compensated (Kahan) sums, the parts added in part order.
//
// Dmin (mm, rest frame) softens close pairs: a pair nearer than Dmin uses
// Dmin^3 in the denominator of d/r^3.
//
// A coasting bunch (coasting length L != 0) is one period of a beam that
// repeats along z with the rest-frame period d = gamma L: every pair is
// taken at its nearest copy (|dz| <= d/2) and summed with the next three
// copies on either side and, beyond them, the remaining copies in closed
// form by the Euler-Maclaurin midpoint rule (exact to 3e-6 of the line
// field 2/(rho d) for transverse distances rho up to d).  The cost per pair
// is about eight times that of a bunch.  A period that is not finite (L not
// finite) is refused with ZLV::EXCEPTION.

#include <cstddef>
#include <vector>

#include "elements/space_charge.hpp"

class SpaceCharge_P2P : public SpaceCharge {
 public:
  SpaceCharge_P2P() = default;
  ~SpaceCharge_P2P() override = default;

  using SpaceCharge::compute_force;
  void compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const& selector) override;
  void compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const& selector) override;

  void set_Dmin(double Dmin_mm) { Dmin = Dmin_mm; }
  double get_Dmin() const { return Dmin; }

  // Pair m of the numbering j = 0..N-2, k = j+1..N-1 (m = j(2N - j - 1)/2 +
  // k - j - 1), found without walking the earlier pairs.
  static void pair_of_index(std::size_t m, std::size_t N, std::size_t& j, std::size_t& k);

 private:
  template <class BUNCH>
  void compute_force_(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector);

  // One record per particle: force sums x, y, z and their compensations.
  struct Record {
    double sum[3];
    double compensation[3];
  };
  std::vector<std::vector<Record>> accumulators;  // one per part, kept as scratch
  double Dmin = 1e-9;                              // mm
};

#endif
