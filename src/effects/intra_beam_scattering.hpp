#ifndef ZELVO_EFFECTS_INTRA_BEAM_SCATTERING_HPP
#define ZELVO_EFFECTS_INTRA_BEAM_SCATTERING_HPP

// Intra-beam scattering: Coulomb collisions of every particle with the
// other particles of its bunch, as binary collisions with partners drawn
// from its neighbourhood, in the frame that moves with the local mean
// velocity.
//
// Each call deposits the bunch (its selected charged particles of non-zero
// weight N) on two nx x ny x nz meshes over their bounding box: the real
// particles per node and their mean velocity.  s-based, a particle sits at
// its transverse position where it crosses S and at v_z (t_mean - t)
// along z: neighbours on the mesh are then close in space at one point of
// the optics (a flight to one common time would carry each along a
// straight line through the magnets, over the bunch length or, for a
// coasting beam, the circumference).  A coasting beam (coasting length
// Lc != 0) is periodic along z: nz cells over Lc.  A node on a face of the
// box holds the deposit of the part of its cell inside the box and counts
// for that share of the volume.
//
// A particle collides in the frame moving with the density-weighted mean
// velocity beta_m of the others around it (its own deposit taken out: a
// particle counted in the mean it collides against would cool a bunch in
// equilibrium).  Its partners are drawn by weight from the particles of its
// mesh cell (those of cells of fewer than 8 together), each with its own
// momentum in the frame of its own flow.  In the pair's centre-of-momentum
// frame the relative momentum p* turns, |p*| kept, by the Rutherford
// deflections of the relative motion, dsigma/dOmega = A/sin^4(theta/2),
// A = r^2/(16 T^2), T = p* u/2 (u the relative speed; mu u^2/2 when slow),
// r = Q1 Q2 e^2/(4 pi eps0) (MeV m), up to theta = pi, at the rate
// n u sigma with n = n_node 10^9/(hx hy hz)/gamma_m (m^-3) over the step's
// proper time; the particle takes its own side of each turn.  The impact
// parameters reach out to the Debye length of the cell's temperature at
// the particle's density, sqrt(k T/(4 pi n r)), at most the smallest rms
// size of the bunch (the beam size): the Coulomb logarithm is the beam's,
// not the mesh's.
//
// The strongest collisions are drawn one by one, at exponentially
// distributed distances along the relative path: with ncoll > 0 those of
// impact parameters within b_max, the radius within which ncoll collisions
// are expected; with ncoll < 0 the auto_collisions strongest expected.
// Either way at most max_collisions are expected per particle and step.
// The weaker ones, out to the Debye length (for a long step or a dense
// bunch, nearly all of them), are taken in aggregate: their summed
// small-angle deflection as one turn of the variance sum(sin^2 theta)
// they give (a von Mises-Fisher draw about the present direction,
// Gaussian for a small variance, uniform for a long step).  A step in
// which a pair of the cell's thermal speed would turn by more than some
// 0.01 (summed sin^2) is cut into sub-steps, at most 16, in each of which
// every particle of the cell collides once with a fresh partner, all at
// the momenta of the sub-step's start: one partner turning a relative
// momentum far does no more than turn it once, and pairs that use each
// other's momenta of one moment keep their energy on average.
//
// Collisions conserve momentum and energy, which particles scattered one by
// one against partners that do not recoil do only on average: in each
// group of the partners (a mesh cell, or the sparse cells together) the
// new momenta are shifted by one vector and their thermal parts (about the
// flow each scattered in) scaled by one factor so that the group's
// momentum and energy are what they were.  The change of the lab momentum
// over the step becomes the force row (MeV/m).
//
// Nothing is computed (all rows zero, ZLV::rng untouched) for ncoll = 0, a
// zero step, fewer than two records or two deposited particles, and (with
// a warning) fewer than two nodes on an axis or a bunch without extent along
// an axis.  A particle without other particles around it, or at rest in
// their mean flow, keeps a zero row.  Random numbers: the record streams of
// effects/part_engines.hpp (two draws of ZLV::rng per call), so that the
// forces are the same for any thread count; the deposit runs in parallel
// over mesh planes and gives the same meshes for any thread count, the
// groups and their sums go in record order.  Ctrl-C stops the particle loop
// (ZLV::Interrupted).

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
  // (the others, out to the Debye length, in aggregate), a negative count
  // auto_collisions, 0 switches the effect off.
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
  // 1/sin^4(theta/2) between theta_min and pi, given
  // L_r = 1/sin^2(theta_min/2) >= 1: 1/sin^2(theta/2) is drawn uniformly
  // between 1 and L_r, one uniform deviate.
  static double draw_deflection(double L_r, ZLV::PartEngine& engine);

  // Settings.
  std::size_t get_nx() const { return nx; }
  std::size_t get_ny() const { return ny; }
  std::size_t get_nz() const { return nz; }
  int get_ncoll() const { return ncoll; }

  // The meshes of a bunch, as a force computation builds them: the real
  // particles per node and the mean velocity (c) per node of the selected
  // particles with Q != 0 and N != 0, over their bounding box (along z over
  // the coasting length of a coasting beam, on nz + 1 nodes of which the
  // last is the first).  False (the meshes then not rebuilt) when there is
  // nothing to collide: fewer than two nodes on an axis, fewer than two
  // such particles, or no extent.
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
  void place(Bunch6d const& bunch, ParticleSelector const& selector);
  void place(Bunch6dT const& bunch, ParticleSelector const& selector);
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
  // A particle that may scatter in the step: its momentum (MeV/c) and
  // energy (MeV) in the frame of the mean flow beta_m (c) of the others
  // around it, gamma_m, their density in that frame (m^-3), its weight,
  // mass (MeV) and charge (e).
  struct Thermal {
    StaticVector<3> p{0.0, 0.0, 0.0}, beta_m{0.0, 0.0, 0.0};
    double E = 0, gamma_m = 1, n = 0, tau = 0, N = 0, mass = 0, Q = 0;  // tau: the step's proper time, m of c t
    bool scatters = false;
  };
  void group(std::size_t threads);
  double smallest_size(std::size_t threads) const;
  template <class Engine>
  std::size_t partner_of(std::size_t i, Engine& engine) const;
  template <class Engine>
  void collide(StaticVector<3>& q, double& E, double Q, StaticVector<3> const& q_other, double E_other,
               double mass_other, double Q_other, double n, double tau, double b_max, double drawn,
               Engine& engine) const;
  void conserve(MatrixNd& F);

  PlacedMesh3d<double> density_mesh;            // real particles per node
  PlacedMesh3d<StaticVector<3>> velocity_mesh;  // mean beta per node
  std::vector<Scattered> scattered;             // per record, the step's scratch
  std::vector<char> scattering;                 // per record: it scattered in the step
  std::vector<Thermal> thermal;                 // per record, the step's scratch
  // The groups of the step: group_of[i] per record, the members of group g
  // members[first[g]] .. members[first[g + 1] - 1], the group of each
  // member, the running sums of their weights.
  std::vector<std::size_t> group_of, first, members, member_group;
  std::vector<double> weights;
  std::vector<double> group_kT;                // per group: its temperature k T (MeV)
  std::size_t nx, ny, nz;
  int ncoll;
  bool periodic_z = false;  // the meshes of a coasting beam
};

#endif
