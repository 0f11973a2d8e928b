#ifndef ZELVO_SPACE_CHARGE_SPACE_CHARGE_PIC_HPP
#define ZELVO_SPACE_CHARGE_SPACE_CHARGE_PIC_HPP

// Particle-in-cell space charge over a Green's-function kernel G: free space
// (GreensFunction::IntegratedCoulomb), a round pipe
// (IntegratedCoulomb_LongCylinder, radius `aperture`) or two horizontal
// plates (IntegratedCoulomb_HorizontalPlates, `half_gap`).
//
// For each velocity slice of the bunch (by longitudinal velocity beta_z;
// slices half-open, the last closed, so an edge particle counts once) the
// engine goes to the slice's rest frame, deposits the slice's charge q and
// current q v on an Nx x Ny x Nz mesh spanning all selected particles
// (at least 1 um per axis, centred on them where they span less; cloud in
// cell), convolves the four deposits with the kernel by FFTs on the
// doubled mesh (fields/mesh_convolution.hpp), differentiates the potentials
// (phi, A) at every selected particle (cubic B-splines), boosts E' = -grad
// phi, B' = curl A back to the laboratory and adds the Lorentz force
//   F = Q (E + v x B) / (eps0/e)                     [MeV/m]
// of every slice.  A coasting bunch (length L) is periodic along z with
// period gamma L in the rest frame.  An s-based bunch is taken as its
// particles meet it when they cross the plane: every particle carried from
// its own time to the mean time along the bunch's mean velocity
// (ChangeCoordinates), so that a long bunch with correlated slopes kicks
// each particle with the field it meets there, as a time-based bunch does.
//
// Options: a Gaussian smoothing of the potentials (width in mesh cells, the
// standard deviation width/sqrt 2), the number of velocity slices, and a
// cathode mirror (a grounded plane, z = 0 of the mirror frame) that adds the
// image charges -q of a time-based bunch near it (nearer than five of the
// bunch's largest extents, transverse ones included): the computation then
// runs in the mirror's axes (positions, momenta, velocities, boost and
// fields), particles behind the plane get NaN rows (a kick marks them lost),
// and the forces are turned back to the laboratory axes.  The images enter
// through a second kernel, the Green's function shifted to the mirrored
// positions and convolved with the deposit reversed along z
// (GreensFunction::compute_image_mesh), so the mesh keeps the bunch's own
// box and resolution however far from the plane it is.  A Bunch6d ignores
// the mirror.
//
// Copies take only the mesh size (the settings start as new); assignment
// takes the other's mesh size and keeps its own settings.  Meshes and FFT
// plans are made at construction and assignment with the thread count then
// in force; a mesh with one node on an axis, or plans that FFTW cannot make,
// are refused with a message and ZLV::EXCEPTION (assignment leaves the
// engine as it was).  Forces are identical for every thread count: the
// particles are sorted by mesh column (stably) and each node adds its
// contributions in that order (fields/four_current_deposit.hpp); the
// read-back visits them in the same order, so that neighbouring particles
// read neighbouring nodes.

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "elements/space_charge.hpp"
#include "fields/four_current_deposit.hpp"
#include "fields/greens_function.hpp"
#include "fields/mesh_convolution.hpp"
#include "fields/near_field.hpp"
#include "numerics/fftw_allocator.hpp"
#include "numerics/rotation.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/failure.hpp"
#include "space_charge/bounded_kernels.hpp"

namespace space_charge_detail {

// The boost into the frame moving with beta (units of c): r' = r + (gamma -
// 1)(n.r) n and the relativistic velocity difference (Jackson, Classical
// Electrodynamics, sec. 11.4; FrameVelocity, fields/near_field.hpp).
struct Boost {
  StaticVector<3> b, n;
  double b2, gamma;
  FrameVelocity velocities;
  explicit Boost(StaticVector<3> const& beta)
      : b(beta), n(0.0, 0.0, 0.0), b2(dot(beta, beta)), gamma(1 / std::sqrt(1 - b2)), velocities(beta, gamma) {
    if (gamma > 1) n = beta / std::sqrt(b2);
  }
  StaticVector<3> position(StaticVector<3> const& r) const { return r + ((gamma - 1) * dot(r, n)) * n; }
  StaticVector<3> velocity(StaticVector<3> const& u) const { return velocities.to_rest(u); }
};

}  // namespace space_charge_detail

template <class G>
class SpaceCharge_PIC : public SpaceCharge {
 public:
  // Nodes per axis of the bunch box; 0 stands for 16.
  SpaceCharge_PIC(std::size_t Nx = 16, std::size_t Ny = 16, std::size_t Nz = 16);
  SpaceCharge_PIC(SpaceCharge_PIC const& other);
  SpaceCharge_PIC& operator=(SpaceCharge_PIC const& other);
  ~SpaceCharge_PIC() override;

  using SpaceCharge::compute_force;
  void compute_force(MatrixNd& F, Bunch6d const& bunch, ParticleSelector const& selector) override;
  void compute_force(MatrixNd& F, Bunch6dT const& bunch, ParticleSelector const& selector) override;

  std::size_t get_Nx() const { return Nx; }
  std::size_t get_Ny() const { return Ny; }
  std::size_t get_Nz() const { return Nz; }

  // Cathode plane: through (0, 0, z) normal to z; through (x, y, z); or
  // turned by roll (about z), pitch (about x) and yaw (about y), q =
  // qz(roll) qy(yaw) qx(pitch).  Positions in m, angles in rad.  x = NaN
  // switches the mirror off.
  void set_mirror(double z_m);
  void set_mirror(double x_m, double y_m, double z_m);
  void set_mirror(double x_m, double y_m, double z_m, double roll, double pitch, double yaw);
  // 1 x 1 or a single row or column (not 1 x 7): z in m from its first value;
  // 1 x 7 (what get_mirror returns) or at least 2 x 2 with seven values:
  // x, y, z (mm) and q0..q3 as they stand.  Other matrices are refused.
  void set_mirror(MatrixNd const& m);
  // 1 x 7: x, y, z (mm), q0, q1, q2, q3.
  MatrixNd get_mirror() const;

  // Gaussian smoothing, width in mesh cells (0: none).
  void set_smooth(double width);
  double get_smooth() const { return smooth; }
  // 0 stands for 1.  Each slice is a field solve of its own, so more than
  // max_velocity_slices are refused (message, ZLV::INPUT_ERROR; the count
  // stays as it was).
  static constexpr std::size_t max_velocity_slices = 100000;
  void set_velocity_slices(std::size_t n);
  std::size_t get_velocity_slices() const { return velocity_slices; }

  // Seconds spent in each stage by the last force computation (all slices),
  // for benchmarks and profiles.
  struct StageTimes {
    double rest_frame = 0;       // selection, slices, boosts and boxes
    double deposit = 0;          // binning and the four deposits
    double green_fill = 0;       // the kernel on the doubled mesh (and the cathode images')
    double green_transform = 0;  // its forward transform (and theirs)
    double passes = 0;           // four transform-product-inverse passes and copies
    double interpolate = 0;      // fields at the particles, the Lorentz force, the mirror's rotation
  };
  StageTimes const& get_stage_times() const { return stage_times; }

  // Fills positions/velocities in the mirror's frame for a time-based bunch
  // (boost beta given in the mirror's axes).
  void change_reference_frame_cathode(Bunch6dT const& bunch, StaticVector<3> const& beta,
                                      ParticleSelector const& selector);

 protected:
  G kernel;

 private:
  // The mesh box of one velocity slice in its rest frame.
  struct SliceBox {
    double lo[3];         // first node, mm
    double L[3], h[3];    // sizes and node spacings, mm
    double inv_h[3];      // 1/h, 1/mm
    bool images = false;  // cathode images on (convolved with the image kernel)
  };

  // Meshes and plans for Nx x Ny x Nz; the old ones stay until the new ones exist.
  void init_pic(std::size_t Nx, std::size_t Ny, std::size_t Nz);
  static void build_filter(MeshConvolution& c, MeshConvolution::ComplexMesh& filter, double width);
  void mirror_off();

  using Boost = space_charge_detail::Boost;
  // What the selection gives the slices: the count, the beta_z range, the
  // sums of N and N v over the selected particles and an s-based bunch's
  // mean time (mm/c).
  struct Selection {
    std::size_t count = 0;
    double bz_lo = std::numeric_limits<double>::infinity(), bz_hi = -std::numeric_limits<double>::infinity();
    StaticVector<4> total{0.0};
    double t_mean = 0;
  };

  // The steps of a force computation.
  template <class BUNCH>
  void compute_force_(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector);
  // Zeroes (or makes) the force rows and records what the slices need of
  // the selected particles (lab); false-like 0 or 1 when fewer than two.
  template <class BUNCH>
  std::size_t select_particles(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector, bool use_mirror,
                               Selection& sel);
  // Assigns the selected particles to n slices between bz_lo and bz_hi;
  // per slice the sums of N and of N v (slice_total).
  void slice_sums(std::size_t n_slices, double bz_lo, double bz_hi);
  // The selected particles in the frame of the boost (in the mirror's frame
  // when it is used; an s-based bunch carried to t_mean along carry) into
  // rest, and their box with whether the cathode images are on (the mirror
  // in use and the bunch near it); false when all sit at one point.
  template <class BUNCH>
  bool rest_frame(BUNCH const& bunch, Boost const& boost, StaticVector<3> const& carry, double t_mean, int slice,
                  ParticleSelector const& selector, bool use_mirror, SliceBox& box);
  bool find_box(SliceBox& box, bool use_mirror);
  // The selected particles sorted by mesh column, their mesh positions in
  // rest and their records in the order of the sort in sorted; the slice's
  // charged particles behind the cathode get NaN rows.
  void bin_particles(MatrixNd& F, SliceBox const& box, int slice);
  // The slice's charge and currents on current_mesh; the four potentials
  // (with the images') follow by convolution.
  void deposit_currents();
  // Rest-frame fields at every binned particle, boosted to the laboratory,
  // and the Lorentz force added to its row.
  void read_back(MatrixNd& F, SliceBox const& box, Boost const& boost);
  // Force rows turned from the mirror's axes back to the laboratory.
  void rotate_out_of_mirror(MatrixNd& F, Rotation const& R);

  std::size_t Nx = 16, Ny = 16, Nz = 16;
  std::unique_ptr<MeshConvolution> conv;
  MeshConvolution::ComplexMesh filter_spectrum{0, 0, 0};
  // Meshes of four-double cells, aligned so that no cell straddles two
  // cache lines (each cell is one vector load of the read-back).
  using CellAllocator = fftwAllocator<StaticVector<4>>;
  TMesh3d_CINT<StaticVector<4>, CellAllocator> potential_mesh{0, 0, 0};
  TMesh3d<StaticVector<4>, CellAllocator> current_mesh{0, 0, 0};  // (q, q vx, q vy, q vz) per node, rest frame
  double mirror[7];  // origin x, y, z (mm), quaternion q0..q3
  double smooth = 0;
  std::size_t velocity_slices = 1;

  StageTimes stage_times;

  // Per-call scratch, kept between calls.  Indexed like the bunch's
  // particles: its slice (-1: not selected) and
  std::vector<int> slice_of;
  struct LabRecord {  // 64 bytes
    double where[3];  // (x, y, t) of an s-based particle (mm, mm/c), (X, Y, Z) of a time-based one (mm)
    double v[3];      // laboratory velocity, units of c, in the computation's axes
    double Q, N;      // e per real particle, real particles
  };
  std::vector<LabRecord> lab;
  // the rest frame of a slice: position (mm; after the binning the mesh
  // position in node steps, w < 0 outside the box along z), velocity (c),
  // q = Q N of the particles that deposit in the slice (else 0), and Q (e).
  using Record = SliceParticle;
  std::vector<Record> rest;
  std::vector<Record> sorted;  // rest of the binned particles in the order of binned.order()
  std::vector<StaticVector<3>> sorted_force;  // their forces of the slice, MeV/m, in that order
  std::vector<std::size_t> place_of;          // per particle its place in sorted (not_placed: not binned)
  static constexpr std::size_t not_placed = ~std::size_t(0);
  FourCurrentDeposit binned;   // the selected particles by mesh column
  std::vector<StaticVector<4>> slice_total;
  std::vector<StaticVector<3>> part_lo, part_hi;  // per part of the rest-frame pass, its box
};

extern template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;
extern template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder>;
extern template class SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates>;

using SpaceCharge_PIC_FreeSpace = SpaceCharge_PIC<GreensFunction::IntegratedCoulomb>;

// The round-pipe engine with its radius given in metres (default 1 m).
class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_LongCylinder> {
 public:
  SpaceCharge_PIC_LongCylinder(std::size_t Nx = 16, std::size_t Ny = 16, std::size_t Nz = 16, double aperture_m = 1.0)
      : SpaceCharge_PIC(Nx, Ny, Nz) {
    set_aperture(aperture_m);
  }
  ~SpaceCharge_PIC_LongCylinder() override = default;
  // A radius that is not positive (0, negative, NaN) throws ZLV::ValueError
  // and keeps the old one: its Green's function has no meaning, and its NaN
  // forces would lose every particle at the next kick.  An infinite radius
  // is free space.
  void set_aperture(double radius_m) {
    if (!(radius_m > 0)) ZLV::fail_value("SpaceCharge_PIC_LongCylinder: the pipe radius must be positive (m)");
    kernel.aperture = radius_m * ZLV::mm_per_m;
  }
  double get_aperture() const { return kernel.aperture / ZLV::mm_per_m; }
};

// The parallel-plate engine with its half gap given in metres (default 1 m).
class SpaceCharge_PIC_HorizontalPlates
    : public SpaceCharge_PIC<GreensFunction::IntegratedCoulomb_HorizontalPlates> {
 public:
  SpaceCharge_PIC_HorizontalPlates(std::size_t Nx = 16, std::size_t Ny = 16, std::size_t Nz = 16,
                                   double half_gap_m = 1.0)
      : SpaceCharge_PIC(Nx, Ny, Nz) {
    set_half_gap(half_gap_m);
  }
  ~SpaceCharge_PIC_HorizontalPlates() override = default;
  // The same for a half gap that is not positive; infinite plates are free
  // space.
  void set_half_gap(double half_gap_m) {
    if (!(half_gap_m > 0)) ZLV::fail_value("SpaceCharge_PIC_HorizontalPlates: the half gap must be positive (m)");
    kernel.half_gap = half_gap_m * ZLV::mm_per_m;
  }
  double get_half_gap() const { return kernel.half_gap / ZLV::mm_per_m; }
};

#endif
