#ifndef ZELVO_PLASMA_PLASMA_HPP
#define ZELVO_PLASMA_PLASMA_HPP

// A cold-fluid beam of electrons (or of any species given by its mass and
// charge) filling a box of length `length` along z and half-widths rx, ry
// across it: a 3-D mesh of cells, each holding the density and the mean
// momentum of one particle at a node, two thermal velocity spreads that hold
// for the whole plasma, and a uniform static magnetic field.  The electron
// cooler (plasma/electron_cooler.hpp) is a Plasma; scripts use it on its own.
//
// Geometry.  Node (i, j, k) of an Nx x Ny x Nz mesh lies at
//   x = i hx - rx,  y = j hy - ry,  z = k hz,
//   hx = 2 rx/(Nx - 1), hy = 2 ry/(Ny - 1), hz = length/(Nz - 1),
// so the first and last nodes of each axis lie on the faces of the box and
// the first z slice at the entrance.  The mesh coordinates of a point are
//   X = (x + rx)(Nx - 1)/(2 rx), Y = (y + ry)(Ny - 1)/(2 ry), Z = z (Nz - 1)/length.
// An axis of one node is uniform along that axis (its coordinate is 0
// everywhere); the operations that need the node spacings (dynamics, self
// fields) refuse meshes with fewer than two nodes on an axis.
//
// Units.  Lengths in mm inside and in every point query; the constructor
// and the setters and getters of rx, ry and length take and give metres.
// Densities in particles per m^3 (laboratory frame), momenta in MeV/c
// (mass gamma beta of one particle), velocities in units of c, temperatures
// in eV, the static field in T, current densities in A/m^2, Debye lengths in
// m.  From a cell and the mass m: E = sqrt(m^2 + |P|^2), beta = P/E,
// 1/gamma = m/E.
//
// Interpolation.  Between the nodes the cells are read by the tricubic
// B-spline of the raw node values (TMesh3d_CINT): it reproduces the end
// nodes of every axis and data that are linear in the node indices exactly,
// and smooths curvature (at an interior node of data curved along an axis it
// gives (f[i-1] + 4 f[i] + f[i+1])/6).
//
// Temperatures and spreads: D_ele_r = sqrt(kT_r/mc^2) and
// D_ele_l = sqrt(kT_l/mc^2) (units of c); the effective temperature used by
// every Debye length is T = m c^2 (2 D_ele_r^2 + D_ele_l^2)/3, the mean over
// two transverse and one longitudinal degree of freedom.  The Debye length of
// a cell is lambda_D = sqrt(eps0 kT/(n' e^2)) with the rest-frame density
// n' = n/gamma; the plasma parameter is n lambda_D^3.
//
// Refusals.  set_plasma_mesh refuses, with one line on ZLV::error(),
// ZLV::ValueError and the plasma unchanged: meshes or matrices of different
// sizes, and velocities that are not below the speed of light; so does
// set_nsteps a negative number of slices.  Every operation of this class
// runs on the calling thread; the queries only read and may be called from
// many threads at once while nothing changes the plasma (the cooler's
// particle loop does).
//
// The time step, the projection and the self fields are in
// plasma_dynamics.cpp and plasma_self_fields.cpp; their headers are here.

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "fields/greens_function.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/mesh3d.hpp"
#include "numerics/static_vector.hpp"
#include "runtime/constants.hpp"

class Static_Electric_FieldMap;
class Static_Magnetic_FieldMap;

class Plasma {
 public:
  // The state at one node: four doubles, in this order.
  struct Cell {
    double density = 0;              // particles per m^3, laboratory frame
    double Px = 0, Py = 0, Pz = 0;   // MeV/c, mean momentum of one particle

    Cell(double n = 0, double px = 0, double py = 0, double pz = 0) : density(n), Px(px), Py(py), Pz(pz) {}

    // Debye length (m) for particles of this mass (MeV) at temperature T
    // (eV): 7433.94 sqrt(T gamma/n), +inf for an empty cell or gamma
    // infinite.  E is formed without intermediate overflow.
    double get_debye_length(double mass, double T) const;
    // beta = P/E (units of c) for this mass; 0 for a zero momentum.
    StaticVector<3> velocity(double mass) const;
    bool is_empty() const { return density == 0 && Px == 0 && Py == 0 && Pz == 0; }

    Cell& operator+=(Cell const& c) {
      density += c.density;
      Px += c.Px;
      Py += c.Py;
      Pz += c.Pz;
      return *this;
    }
  };
  using CellMesh = TMesh3d_CINT<Cell>;
  // A momentum change (MeV/c) per node, for the time step.
  using KickMesh = TMesh3d<StaticVector<3>>;

  // The state that get_state_bnd gives for points beyond the box: one cell
  // for every plasma, zero at start; scripts read and replace it.
  static Cell null_cell;

  // length, rx, ry in m; density in 1/m^3; Vz in units of c; T_r, T_l in
  // eV.  A uniform 4 x 4 x 4 mesh of that density moving along z with Vz;
  // mass 0.51099895 MeV, Q = -1, no static field.
  explicit Plasma(double length_m = 0, double rx_m = 0, double ry_m = 0, double density = 0, double Vz = 0,
                  double T_r = 0, double T_l = 0);
  virtual ~Plasma() = default;
  Plasma(Plasma const&) = default;
  Plasma& operator=(Plasma const&) = default;

  // ------------------------------------------------------------ filling
  // Each form answers true, or refuses (ZLV::ValueError, unchanged).
  // Uniform plasma of Nx x Ny x Nz cells of this density and velocity
  // (units of c).
  bool set_plasma_mesh(std::size_t Nx, std::size_t Ny, std::size_t Nz, double density, double Vx, double Vy,
                       double Vz);
  // One cell per node from four meshes of one shape (density, Vx, Vy, Vz).
  bool set_plasma_mesh(Mesh3d const& N, Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz);
  // One transverse distribution (rows along x, columns along y) repeated
  // over Nz slices; an empty N gives 0 x 0 x Nz cells.
  bool set_plasma_mesh(std::size_t Nz, MatrixNd const& N, MatrixNd const& Vx, MatrixNd const& Vy,
                       MatrixNd const& Vz);
  // Re-slices into n slices along z, each a copy of the entrance slice
  // (density and velocity); every other slice is lost.  n < 0 is refused.
  bool set_nsteps(int n);

  // kT_r, kT_l in eV, stored as the spreads sqrt(kT/m)/1000 (m in MeV).
  virtual void set_temperature(double T_r, double T_l);
  void set_radii(double rx_m, double ry_m);
  void set_length(double L_m);
  void set_Q(double Q) { this->Q = Q; }
  void set_mass(double mass_MeV) { mass = mass_MeV; }
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T) { static_Bfield = {Bx_T, By_T, Bz_T}; }

  // ------------------------------------------------------------ queries
  double get_rx() const;      // m
  double get_ry() const;      // m
  double get_length() const;  // m
  double get_area() const;    // m^2, pi rx ry
  double get_Q() const { return Q; }
  double get_mass() const { return mass; }
  double get_D_ele_r() const { return D_ele_r; }  // c
  double get_D_ele_l() const { return D_ele_l; }  // c
  double get_temperature() const;                 // eV, effective
  StaticVector<3> get_static_Bfield() const { return static_Bfield; }  // T
  std::size_t get_Nx() const { return mesh.size1(); }
  std::size_t get_Ny() const { return mesh.size2(); }
  std::size_t get_Nz() const { return mesh.size3(); }

  // x, y in mm: strictly inside the ellipse of half-axes rx, ry.
  bool is_point_inside_area(double x_mm, double y_mm) const;
  // Fractional node indices (X, Y, Z) of a point (mm).
  StaticVector<3> get_mesh_coordinates(double x_mm, double y_mm, double z_mm) const;
  // The interpolated cell; the zero cell outside the node range.
  Cell get_state(double x_mm, double y_mm, double z_mm) const;
  // The same, with null_cell beyond the box (X >= Nx, X < 0, Y < 0, Y >= Ny
  // or Z >= Nz), the zero cell before the entrance and in the last partial
  // interval of an axis (N - 1 < X < N).
  Cell get_state_bnd(double x_mm, double y_mm, double z_mm) const;
  CellMesh const& get_mesh() const { return mesh; }
  Mesh3d get_density_mesh() const;  // 1/m^3

  // Point queries, from get_state at (x, y, z) mm.
  double get_density(double x_mm, double y_mm, double z_mm) const;               // 1/m^3
  StaticVector<3> get_velocity(double x_mm, double y_mm, double z_mm) const;     // c
  double get_debye_length(double x_mm, double y_mm, double z_mm) const;          // m
  double get_plasma_parameter(double x_mm, double y_mm, double z_mm) const;      // n lambda_D^3
  StaticVector<3> get_current_density(double x_mm, double y_mm, double z_mm) const;  // A/m^2

  // Density-weighted means over the cells (empty cells left out; 0 when
  // every cell is empty).
  StaticVector<3> get_average_velocity() const;  // c
  double get_average_debye_length() const;       // m
  double get_average_plasma_parameter() const;

  // ------------------------------------------------------------ dynamics (plasma_dynamics.cpp)
  // The momentum of every cell becomes that of the divergence-free part of
  // the velocity field (VectorField_divFree) at its node; densities stay.
  void project();
  // Semi-Lagrangian transport over dt (mm/c): every node takes the state at
  // its departure point r - d (get_state_bnd), where d = dt beta(r - d) is
  // found by fixed-point iteration with the velocity read at the nearest
  // point of the box (at most 32 rounds, until |d' - d|^2 < 1e-12 mm^2;
  // "Plasma::advect() didn't reach convergence" is warned once otherwise).
  void advect(double dt_mm);
  // One time step of dt (mm/c): the fluid particle of every node moves for
  // dt under the uniform electric field of its kick, E = dP 1000/dt 10^6/Q
  // (V/m; dP in MeV/c per particle over the step), and static_Bfield; then
  // every node takes the state at its departure point, node position minus
  // its displacement (null_cell beyond the box).  A kick mesh of another
  // shape, or a kick that is not finite, is refused with the plasma
  // unchanged (ZLV::EXCEPTION, after the parts are joined).
  void apply_momentum_through_dt(KickMesh const& kicks, double dt_mm);
  // The s-based form is not available: refused with its reason.
  void apply_momentum_through_dS(KickMesh const& kicks, double dS_mm);

  // ------------------------------------------------------------ self fields (plasma_self_fields.cpp)
  // The electric field of the plasma's charge and the magnetic field of its
  // current, as field maps over the box (origin (-rx, -ry, 0), the mesh
  // spacings, the plasma's length): potentials from the FFT convolution of
  // the node charges with the Coulomb kernel, or with the Yukawa kernel of
  // the mean Debye length when the mean plasma parameter exceeds 1.
  std::pair<Static_Electric_FieldMap, Static_Magnetic_FieldMap> get_self_fields() const;

 protected:
  // Node spacings (mm) of the current mesh.
  double hx() const;
  double hy() const;
  double hz() const;
  // The operations that need the node spacings: at least two nodes on every
  // axis and a box of finite positive size, else the reason (naming `who`)
  // and ZLV::INPUT_ERROR.
  void require_spaced_mesh(char const* who) const;
  // The cell made from a density and a velocity (units of c) for this mass.
  Cell cell_of(double density, double Vx, double Vy, double Vz) const;
  // get_state_bnd on another mesh of the same geometry.
  Cell state_bnd(CellMesh const& m, double x_mm, double y_mm, double z_mm) const;
  Cell state(CellMesh const& m, double x_mm, double y_mm, double z_mm) const;

  double mass;     // MeV
  double Q;        // e
  double D_ele_r;  // c, transverse thermal velocity spread
  double D_ele_l;  // c, longitudinal thermal velocity spread
  CellMesh mesh;       // the state
  CellMesh mesh_next;  // scratch of the time step; no meaning between operations
  double rx, ry;       // mm, half-widths of the box
  double length;       // mm
  StaticVector<3> static_Bfield;  // T
};

inline Plasma::Cell operator+(Plasma::Cell a, Plasma::Cell const& b) { return a += b; }
inline Plasma::Cell operator*(double s, Plasma::Cell const& c) {
  return {s * c.density, s * c.Px, s * c.Py, s * c.Pz};
}

namespace GreensFunction {
// The screened (Yukawa) kernel of a plasma of Debye length lambda_mm on a
// doubled mesh: the cell-averaged Coulomb kernel of IntegratedCoulomb times
// exp(-r/lambda), r the node's displacement (mm) -- exact far from the
// charge, finite at r = 0 and the Coulomb kernel as lambda grows without
// bound.  lambda_mm = 0 gives the zero kernel.  Parallel over the first index.
void compute_yukawa_mesh(GreenMesh& G, double lambda_mm, double hx_mm, double hy_mm, double hz_mm);
}  // namespace GreensFunction

namespace ZLV {
// Physical constants of the plasma model, from those of the core (SI).
// sqrt(eps0/e): lambda_D [m] = plasma_debye_factor() sqrt(T [eV]/n [1/m^3]).
inline double plasma_debye_factor() { return std::sqrt(ZLV::eps0 * ZLV::C); }
// e c: J [A/m^2] = Q n beta plasma_current_factor().
constexpr double plasma_current_factor = ZLV::clight / ZLV::C;
// A number as a message shows it: the default format of an output stream.
std::string message_number(double value);
}  // namespace ZLV

#endif
