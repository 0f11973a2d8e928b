#ifndef ZELVO_FIELDS_SPACE_CHARGE_FIELD_HPP
#define ZELVO_FIELDS_SPACE_CHARGE_FIELD_HPP

// The frozen self-field of one time-based bunch, as a boundless field
// element: built once from the bunch, then fixed (later changes of the bunch
// do not reach it) and independent of time.
//
// Use:
//   SpaceCharge_Field f(bunchT, 32, 32, 64, 2);   // mesh nodes, velocity slices
//   auto [E, B] = f.get_field(x_mm, y_mm, z_mm, t);  // V/m, T
//   double rho = f.get_Q(x_mm, y_mm, z_mm);          // e/mm^3
//   StaticVector<3> beta = f.get_V(x_mm, y_mm, z_mm);
//
// Construction.  The alive particles span a box 1.1 times their extent on
// each axis (at least 0.001 mm), with Nx x Ny x Nz nodes.  The bunch is cut
// into velocity slices by beta_z, [b_s, b_(s+1)) with the last one closed;
// each slice's charges (Q N) and residual currents are deposited by cloud in
// cell and convolved (FFT on the doubled mesh, fields/mesh_convolution.hpp)
// with the integrated free-space Green's function in the slice's rest frame,
// whose z spacing is gamma hz: the four-potential (phi, A) of the slice at
// rest.  Far-field moments up to fifth order are kept per slice: in three
// dimensions below gamma_threshold (10000), per z plane in two dimensions at
// or above it (a line charge per plane).
//
// Field.  Inside the box (faces included) E' = -grad phi and cB' = curl A of
// each slice from the tricubic derivatives of its potentials.  Outside, the
// multipole series of the moments where it converges (farther from the
// centroid than twice the slice's extent in its rest frame, or from a
// plane's centroid than twice the plane's radius), else the Coulomb and
// Biot-Savart sums over the slice's (or the plane's) charged mesh nodes: a
// relativistic bunch is long in its rest frame, so points beside it need
// them.  Each slice's rest-frame field is boosted to the laboratory,
//   E = g (E' - b x cB') - g^2/(g+1) b (b . E'),
//   cB = g (cB' + b x E') - g^2/(g+1) b (b . cB'),
// and the slices are summed.  Units: positions mm, E V/m, B T, charge
// density e/mm^3, velocities in units of c; the time argument is ignored.
//
// Threads.  The deposits and the slice sums run on the calling thread in
// particle order and FFTW's estimating plans transform alike on any thread
// count, so the near field is the same to the last bit for every thread
// count; the moments are summed per part, so the far field agrees to
// rounding.
//
// Failures.  A mesh of one node on an axis, or an alive particle with a
// non-finite position or momentum, is refused with the reason on
// ZLV::error() and ZLV::EXCEPTION; an FFTW plan that cannot be made likewise.  Queries never
// fail (a NaN coordinate is outside); the vector forms refuse vectors of
// different lengths.  Every query of a default-constructed element, or of one
// built from an empty bunch, is zero.  Queries are const and allocate
// nothing, so worker threads may share the element.

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "elements/boundless.hpp"
#include "elements/generic_field.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"
#include "numerics/tpsa.hpp"
#include "numerics/vector_nd.hpp"

class Bunch6dT;

class SpaceCharge_Field : public GenericField, public Boundless {
 public:
  // One velocity slice: its rest frame, potentials and far-field moments.
  struct Vz_slice {
    bool empty = true;            // no particle with N != 0: contributes nothing
    StaticVector<3> beta;         // (0, 0, mean beta_z)
    double gamma = 1;             // of beta
    TMesh3d_CINT<StaticVector<4>> potentials{0, 0, 0};  // (phi, Ax, Ay, Az), e/mm, rest frame
    StaticVector<3> centroid;     // charge-weighted (X, Y, Z), laboratory, mm
    // Cell m belongs to monomial m of TPSA<3,5>: sum of q s^m, s = (centroid -
    // particle) with its z scaled by gamma, times (1, b'x, b'y, b'z).  Empty
    // at or above the threshold.
    std::vector<StaticVector<4>> moments_3d;
    // Where the series cannot converge (below twice the largest rest-frame
    // distance of a source from the centroid, z scaled by gamma), the field
    // is summed over the charged nodes of the slice's deposit instead:
    // their (X, Y, gamma Z) in mm and (q, jx, jy, jz).  Empty at or above
    // the threshold.
    double radius = 0;  // mm
    std::vector<StaticVector<3>> node_positions;
    std::vector<StaticVector<4>> node_sources;
    // At or above the threshold, the same per z plane for the line-charge
    // series: the charged nodes of plane k are plane_first[k] ..
    // plane_first[k + 1] - 1 of the node lists (positions (X, Y, 0)), and
    // plane_radius[k] their largest distance from centroids_2d[k] (mm).
    std::vector<std::size_t> plane_first;
    std::vector<double> plane_radius;
    std::vector<StaticVector<2>> centroids_2d;            // per z plane: charge-weighted (X, Y)
    std::vector<std::array<double, 21>> moments_2d;       // per z plane, monomials of TPSA<2,5>
  };

  // Zero everywhere (an empty element).
  SpaceCharge_Field();
  // The frozen field of the bunch's alive particles on Nx x Ny x Nz nodes
  // (0 means 16), with the given number of velocity slices (0: no field, only
  // the charge and velocity meshes).  The bunch is only read.
  SpaceCharge_Field(Bunch6dT const& bunch, std::size_t Nx, std::size_t Ny, std::size_t Nz,
                    std::size_t velocity_slices = 1);
  SpaceCharge_Field(SpaceCharge_Field const&) = default;
  ~SpaceCharge_Field() override = default;

  using GenericField::get_field;
  Field get_field(double x_mm, double y_mm, double z_mm, double t_mm) const override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<SpaceCharge_Field>(*this); }
  std::type_info const& tracked_alone_class() const override { return typeid(SpaceCharge_Field); }
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  double get_length() const override { return 0.0; }  // m

  // Charge density (e/mm^3) and mean velocity (units of c) of the frozen
  // bunch; zero outside the box.  Vector forms: one row per point.
  double get_Q(double x_mm, double y_mm, double z_mm) const;
  StaticVector<3> get_V(double x_mm, double y_mm, double z_mm) const;
  MatrixNd get_Q(VectorNd const& x_mm, VectorNd const& y_mm, VectorNd const& z_mm) const;  // N x 1
  MatrixNd get_V(VectorNd const& x_mm, VectorNd const& y_mm, VectorNd const& z_mm) const;  // N x 3

  // ------------------------------------------------------------ read-only state
  std::size_t get_Nx() const { return Nx; }
  std::size_t get_Ny() const { return Ny; }
  std::size_t get_Nz() const { return Nz; }
  std::size_t get_velocity_slices() const { return velocity_slices; }
  std::vector<Vz_slice> const& get_slices() const { return slices; }
  StaticVector<3> get_origin() const { return {x0, y0, z0}; }   // mm, node (0, 0, 0)
  StaticVector<3> get_spacing() const { return {hx, hy, hz}; }  // mm
  StaticVector<3> get_box() const { return {Lx, Ly, Lz}; }      // mm
  bool is_empty() const { return empty_bunch; }
  double get_gamma_threshold() const { return gamma_threshold; }

  // Wall-clock seconds of the phases of the construction (for benchmarks).
  struct ConstructionTimes {
    double box = 0;           // bounding box and beta_z range
    double lab_deposits = 0;  // Q_mesh, V_mesh
    double slicing = 0;       // slice membership, mean velocities, rest-frame velocities, centroids
    double moments = 0;       // far-field moments
    double green = 0;         // Green's function fill and its transform
    double deposits = 0;      // the four rest-frame deposits
    double convolutions = 0;  // four convolutions with their copies in and out
  };
  ConstructionTimes const& get_construction_times() const { return times; }

 private:
  struct BunchScan;
  struct SliceWork;
  struct Vz_selector_struct;
  class PhaseClock;

  // The construction and its steps, in their order.
  void init_field_from_bunch(Bunch6dT const& bunch);
  // Alive particles, their velocities, extent and beta_z range; an alive
  // particle with a non-finite coordinate is refused.
  BunchScan scan_bunch(Bunch6dT const& bunch) const;
  // The mesh box: 1.1 times the extent of the alive particles.
  void set_box(BunchScan const& scan);
  // Q_mesh and V_mesh in the laboratory.
  void deposit_laboratory(Bunch6dT const& bunch, BunchScan const& scan);
  // The beta_z edges of the velocity slices.
  std::vector<double> slice_bounds(BunchScan const& scan) const;
  // The slice's particles and mean velocity; false for an empty slice.
  bool select_slice(Bunch6dT const& bunch, BunchScan const& scan, Vz_selector_struct const& sel, Vz_slice& slice,
                    SliceWork& work) const;
  void rest_frame_velocities(BunchScan const& scan, Vz_slice const& slice, SliceWork& work) const;
  // The charge-weighted centroid of the slice and of each z plane.
  void centroids(Bunch6dT const& bunch, Vz_slice& slice, SliceWork const& work) const;
  // The far-field series' moments: 3-D below the threshold, per plane above.
  void far_field_moments(Bunch6dT const& bunch, Vz_slice& slice, SliceWork const& work) const;
  // The slice's four-current deposit and its potentials in the rest frame.
  void slice_potentials(Bunch6dT const& bunch, Vz_slice& slice, SliceWork& work, PhaseClock& clock);
  // The charged nodes of the deposit, for the field beside the slice.
  void far_field_nodes(Vz_slice& slice, TMesh3d<StaticVector<4>> const& currents) const;
  // The z plane of a laboratory z: its node rounded, halves away from zero.
  double plane_of(double Z) const { return std::round((Z - z0) / hz); }

  bool inside(double dx, double dy, double dz) const {
    return dx >= 0 && dx <= Lx && dy >= 0 && dy <= Ly && dz >= 0 && dz <= Lz;
  }

  std::size_t Nx = 0, Ny = 0, Nz = 0;
  double x0 = 0, y0 = 0, z0 = 0;  // mm
  double hx = 0, hy = 0, hz = 0;  // mm, laboratory frame
  double Lx = 0, Ly = 0, Lz = 0;  // mm
  std::size_t velocity_slices = 0;
  std::vector<Vz_slice> slices;
  TMesh3d_CINT<double> Q_mesh;            // e per node
  TMesh3d_CINT<StaticVector<3>> V_mesh;   // beta per node
  bool empty_bunch = true;
  double gamma_threshold = 10000.0;
  ConstructionTimes times;
};

#endif
