#ifndef ZELVO_EFFECTS_INTRA_BEAM_SCATTERING_HPP
#define ZELVO_EFFECTS_INTRA_BEAM_SCATTERING_HPP

// Intra-beam scattering: Coulomb collisions of every particle with the
// other particles of its bunch, as a Monte-Carlo sequence of Rutherford
// deflections in the frame that moves with the local mean velocity.
//
// Each call deposits the bunch (its selected charged particles of non-zero
// weight N, lab positions at one time) on two nx x ny x nz meshes over their
// bounding box:
// the real particles per node and their mean velocity.  A particle scatters
// against the others around it: the interpolated density and the
// density-weighted mean velocity beta_m less its own deposit (a particle
// counted in the mean it scatters against would cool a bunch in
// equilibrium by some 1/(particles per cell) of its temperature per
// collision time).  A particle of
// charge Q (e), kinetic energy T (MeV) and speed beta' in the frame moving
// with beta_m at its position meets the local rest-frame density
// n = n_node 10^9/(hx hy hz)/gamma_m (m^-3) over the path
// Lp = beta' dt/gamma_m (m, dt the lab flight time of the step).  With
// r = Q^2 e^2/(4 pi eps0) (MeV m) the Rutherford cross section is
// dsigma/dOmega = A/sin^4(theta/2), A = r^2/(16 T^2), cut at the deflection
// theta_min = 2 atan(r/(2 T b_cell)) of the largest impact parameter, the
// mesh cell's b_cell = sqrt(hx hy/pi): collisions come at the rate
// 1/lambda = 4 pi A (1/sin^2(theta_min/2) - 1) n per metre, each turning the
// momentum by a deflection theta in [theta_min, pi/8] (Rutherford) about a
// uniform azimuth, |p'| and so the particle's energy in the moving frame
// kept.
//
// The strongest collisions are drawn one by one, at exponentially
// distributed distances along Lp: with ncoll > 0 those of impact parameters
// within b_max, the radius within which ncoll collisions are expected over
// Lp; with ncoll < 0 the auto_collisions strongest expected.  Either way at
// most max_collisions are expected per particle and step.  The weaker ones,
// out to b_cell (for a long step or a dense bunch, nearly all of them), are
// taken in aggregate: their summed small-angle deflection as one turn of
// the variance sum(sin^2 theta) they give over Lp (a von Mises-Fisher draw
// about the present direction, Gaussian for a small variance, uniform for a
// long step).  Their mean is the friction of the weak collisions on the
// particle's momentum relative to the local mean: as a turn it can neither
// reverse nor overshoot that momentum and it keeps the energy, so the
// relaxation of the bunch's temperatures is the same for any ncoll.
// Collisions conserve momentum and energy, which particles scattered one by
// one against a sampled mean do only on average: in each mesh cell (those
// of fewer than 8 scattered particles together) the new momenta are shifted
// by one vector and their thermal parts (about the flow each scattered in)
// scaled by one factor so that the group's momentum and energy are what
// they were.  The change of the lab momentum over the step becomes the force
// row (MeV/m).
//
// Nothing is computed (all rows zero, ZLV::rng untouched) for ncoll = 0, a
// zero step, fewer than two records or two deposited particles, and (with
// a warning) fewer than two nodes on an axis or a bunch without extent along
// an axis.  A particle without other particles around it, or at rest in
// their mean flow, keeps a zero row.  Random numbers: the
// per-part engines of effects/part_engines.hpp.  The deposit runs in
// parallel over mesh planes and gives the same meshes for any thread count.
// Ctrl-C stops the particle loop (ZLV::Interrupted).

#include <cstddef>
#include <vector>

#include "beam/change_coordinates.hpp"
#include "effects/effect_frame.hpp"
#include "effects/part_engines.hpp"
#include "effects/placed_mesh3d.hpp"
#include "numerics/static_vector.hpp"

class IntraBeamScattering : public CollectiveEffectOf<IntraBeamScattering>, private ChangeCoordinates {
 public:
  // nx, ny, nz: mesh nodes along x, y, z (at least 2 each for any
  // collision); ncoll: collisions drawn one by one per particle and step
  // (the others in aggregate), a negative count auto_collisions, 0 switches
  // the effect off.
  explicit IntraBeamScattering(std::size_t nx = 16, std::size_t ny = 16, std::size_t nz = 16, int ncoll = -1)
      : nx(nx), ny(ny), nz(nz), ncoll(ncoll) {}
  ~IntraBeamScattering() override;

  using CollectiveEffect::compute_force;
  Bunch6d compute_force(MatrixNd& F, Bunch6d const& bunch, double S_mm, double dS_mm,
                        ParticleSelector const& selector) override;
  Bunch6dT compute_force(MatrixNd& F, Bunch6dT const& bunch, double dt_mm, ParticleSelector const& selector) override;

  // v turned away from its own direction by the polar angle theta (rad) at
  // the azimuth phi (rad), |v| kept: (cos theta, sin theta cos phi,
  // sin theta sin phi) |v| in the frame whose x axis is v, turned onto v by
  // rotation_between_directions from the x axis.
  StaticVector<3> collision(StaticVector<3> const& v, double theta, double phi) const;

  // A deflection (rad) of the Rutherford distribution dsigma/dOmega ~
  // 1/sin^4(theta/2) between theta_min and pi/8, given
  // L_r = 1/sin^2(theta_min/2) >= 1/sin^2(pi/16): 1/sin^2(theta/2) is drawn
  // uniformly between L_r and 1/sin^2(pi/16), one uniform deviate.
  static double draw_deflection(double L_r, ZLV::PartEngine& engine);

  // Settings.
  std::size_t get_nx() const { return nx; }
  std::size_t get_ny() const { return ny; }
  std::size_t get_nz() const { return nz; }
  int get_ncoll() const { return ncoll; }

  // The meshes of a bunch, as a force computation builds them: the real
  // particles per node and the mean velocity (c) per node of the selected
  // particles with Q != 0 and N != 0, over their bounding box.  False (the
  // meshes then not rebuilt) when there is nothing to collide: fewer than
  // two nodes on an axis, fewer than two such particles, or no extent.
  bool build_meshes(Bunch6d const& bunch, ParticleSelector const& selector);
  bool build_meshes(Bunch6dT const& bunch, ParticleSelector const& selector);
  PlacedMesh3d<double> const& get_density_mesh() const { return density_mesh; }
  PlacedMesh3d<StaticVector<3>> const& get_velocity_mesh() const { return velocity_mesh; }

  // Collisions drawn one by one per particle and step (expected): at most
  // max_collisions, auto_collisions for a negative ncoll.
  static constexpr int max_collisions = 1000;
  static constexpr int auto_collisions = 2;

 private:
  template <class Bunch>
  Bunch compute_force_(MatrixNd& F, Bunch const& bunch, double step, ParticleSelector const& selector);
  template <class Bunch>
  bool build_meshes_(Bunch const& bunch, ParticleSelector const& selector);
  struct Others {
    double n;              // real particles per node, the particle's own deposit taken out
    StaticVector<3> beta;  // their mean velocity, c
  };
  Others others_at(StaticVector<3> const& r, double N, StaticVector<3> const& beta) const;
  std::size_t cell_of(StaticVector<3> const& r) const;
  // A particle that scattered in the step, for the conservation that
  // follows: its lab momentum (MeV/c), the momentum it would have moving
  // with the flow it scattered in (MeV/c), its energy (MeV), its flight time
  // (mm/c) and weight.
  struct Scattered {
    StaticVector<3> P, flow;
    double E, dt, N, mass;
  };
  void conserve(MatrixNd& F);

  PlacedMesh3d<double> density_mesh;            // real particles per node
  PlacedMesh3d<StaticVector<3>> velocity_mesh;  // mean beta per node
  std::vector<Scattered> scattered;             // per record, the step's scratch
  std::vector<char> scattering;                 // per record: it scattered in the step
  std::size_t nx, ny, nz;
  int ncoll;
};

#endif
