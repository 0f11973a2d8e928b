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

#include <cstddef>
#include <memory>
#include <vector>

#include "elements/space_charge.hpp"
#include "fields/four_current_deposit.hpp"
#include "fields/greens_function.hpp"
#include "fields/mesh_convolution.hpp"
#include "numerics/rotation.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"
#include "space_charge/bounded_kernels.hpp"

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

  // The steps of a force computation.
  template <class BUNCH>
  void compute_force_(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector);
  // Zeroes (or makes) the force rows and records the selected particles'
  // velocities and charges; the number selected and their beta_z range.
  template <class BUNCH>
  std::size_t select_particles(MatrixNd& F, BUNCH const& bunch, ParticleSelector const& selector, bool use_mirror,
                               double& bz_lo, double& bz_hi);
  // Assigns the selected particles to n slices between bz_lo and bz_hi;
  // per slice the sums of N and of N v.
  std::vector<StaticVector<4>> slice_sums(std::size_t n_slices, double bz_lo, double bz_hi);
  // The selected particles' positions and velocities in the frame moving
  // with beta (in the mirror's frame when it is used); an s-based bunch
  // carried to its mean time along the velocity carry.
  template <class BUNCH>
  void to_rest_frame(BUNCH const& bunch, StaticVector<3> const& beta, StaticVector<3> const& carry,
                     ParticleSelector const& selector, bool use_mirror);
  // The box of the selected particles' rest-frame positions, and whether
  // the cathode images are on (the mirror in use and the bunch near it);
  // false when all sit at one point.
  bool find_box(SliceBox& box, bool use_mirror);
  // The selected particles sorted by mesh column; the slice's charged
  // particles behind the cathode get NaN rows.
  void bin_particles(MatrixNd& F, SliceBox const& box, int slice);
  // What the next two steps need of the binned particles, in their order.
  void gather_sorted(SliceBox const& box, int slice);
  // The slice's charge and currents on current_mesh; the four potentials
  // (with the images') follow by convolution.
  void deposit_currents();
  // Rest-frame fields at every binned particle, boosted to the laboratory,
  // and the Lorentz force added to its row.
  void read_back(MatrixNd& F, SliceBox const& box, StaticVector<3> const& beta, double gamma);
  // Force rows turned from the mirror's axes back to the laboratory.
  void rotate_out_of_mirror(MatrixNd& F, Rotation const& R);

  std::size_t Nx = 16, Ny = 16, Nz = 16;
  std::unique_ptr<MeshConvolution> conv;
  MeshConvolution::ComplexMesh filter_spectrum{0, 0, 0};
  TMesh3d_CINT<StaticVector<4>> potential_mesh{0, 0, 0};
  TMesh3d<StaticVector<4>> current_mesh{0, 0, 0};  // (q, q vx, q vy, q vz) per node, rest frame
  double mirror[7];  // origin x, y, z (mm), quaternion q0..q3
  double smooth = 0;
  std::size_t velocity_slices = 1;

  StageTimes stage_times;

  // Per-call scratch, indexed like the bunch's particles.
  struct Charge {
    double Q, N;  // e per real particle, real particles
  };
  std::vector<StaticVector<3>> lab_velocity;  // units of c, in the computation's axes
  std::vector<int> slice_of;                   // -1: not selected
  std::vector<Charge> macro_charge;
  FourCurrentDeposit binned;  // the selected particles by mesh column
  // Per binned particle, in the order of binned.order(): mesh position
  // (node steps; w < 0 outside the box), whether it deposits in this slice
  // and its (q, q v') in the rest frame, its charge Q (e) and laboratory
  // velocity.
  struct Sorted {
    double u, v, w;
    StaticVector<4> current;
    double Q;
    StaticVector<3> lab_velocity;
    bool deposits;
  };
  std::vector<Sorted> sorted;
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
  void set_aperture(double radius_m) { kernel.aperture = radius_m * ZLV::mm_per_m; }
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
  void set_half_gap(double half_gap_m) { kernel.half_gap = half_gap_m * ZLV::mm_per_m; }
  double get_half_gap() const { return kernel.half_gap / ZLV::mm_per_m; }
};

#endif
