/*
 * Holds the fluid state of a plasma box as a mesh of density and momentum cells, and answers
 * questions about it at points and as averages. Velocities enter through the filling functions,
 * are checked against the speed of light and turned into momenta by cell_of(); Cell::velocity()
 * turns them back with the same mass. Point queries convert millimetres into fractional node
 * indices, interpolate a cell there and derive velocity, Debye length or current from it. Stored
 * momenta and thermal spreads are not recomputed when the mass changes, so the mass should be set
 * before the mesh and the temperature.
 */
#include "plasma/plasma.hpp"

#include <limits>
#include <sstream>
#include <string>

#include "beam/safe_norms.hpp"
#include "runtime/failure.hpp"
#include "runtime/messages.hpp"

Plasma::Cell Plasma::null_cell;

// Six significant digits, so 1234567 reads 1.23457e+06 and a tiny value keeps its exponent, where
// std::to_string would print 0.000000.
std::string ZLV::message_number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

namespace {

constexpr char const* unequal_meshes = "the input 3d meshes for Plasma::set_plasma_mesh() must have equal size\n";
constexpr char const* unequal_matrices = "the input matrices for Plasma::set_plasma_mesh() must have equal size\n";
constexpr char const* too_fast =
    "the velocities given to Plasma::set_plasma_mesh() must be numbers below the speed of light (|V| < 1)\n";

// The callers test the negation, so a NaN component, for which the comparison is false, is refused
// along with speeds of 1 and above.
bool below_light(double Vx, double Vy, double Vz) { return Vx * Vx + Vy * Vy + Vz * Vz < 1; }

}  // namespace

// ---------------------------------------------------------------- cells

double Plasma::Cell::get_debye_length(double m, double T) const {
  // Returning early also avoids 0/0, a NaN, when the temperature is zero as well.
  if (density == 0) return std::numeric_limits<double>::infinity();
  const double E = ZLV::norm4(m, Px, Py, Pz);
  const double inverse_gamma = std::fabs(m) / E;  // = sqrt(1 - |P/E|^2) without the cancellation
  if (inverse_gamma == 0) return std::numeric_limits<double>::infinity();
  return ZLV::plasma_debye_factor() * std::sqrt(T / (density * inverse_gamma));
}

// The inverse of cell_of() for the same mass. E is zero only when mass and momentum both vanish,
// and the test keeps that case from dividing 0 by 0.
StaticVector<3> Plasma::Cell::velocity(double m) const {
  const double E = ZLV::norm4(m, Px, Py, Pz);
  if (E == 0) return {};
  return {Px / E, Py / E, Pz / E};
}

// ---------------------------------------------------------------- construction and filling

Plasma::Plasma(double length_m, double rx_m, double ry_m, double density, double Vz, double T_r, double T_l)
    : mass(ZLV::electronmass), Q(-1), D_ele_r(0), D_ele_l(0), mesh(4, 4, 4), mesh_next(4, 4, 4),
      rx(rx_m * ZLV::mm_per_m), ry(ry_m * ZLV::mm_per_m), length(length_m * ZLV::mm_per_m), static_Bfield() {
  // Both calls divide by or scale with the mass, so they rely on the initializer list having set
  // it.
  Plasma::set_temperature(T_r, T_l);
  set_plasma_mesh(4, 4, 4, density, 0, 0, Vz);
}

// Needs a speed below 1, which the callers check first; otherwise the root is zero or NaN. With Vz
// = 0.6 the root is 0.8, k is 1.25 m and Pz is 0.75 m; velocity() then finds E = 1.25 m and
// returns 0.6.
Plasma::Cell Plasma::cell_of(double density, double Vx, double Vy, double Vz) const {
  const double k = mass / std::sqrt(1 - (Vx * Vx + Vy * Vy + Vz * Vz));  // m gamma
  return {density, k * Vx, k * Vy, k * Vz};
}

bool Plasma::set_plasma_mesh(std::size_t Nx, std::size_t Ny, std::size_t Nz, double density, double Vx, double Vy,
                             double Vz) {
  if (!below_light(Vx, Vy, Vz)) ZLV::fail_value(too_fast);
  CellMesh m(Nx, Ny, Nz);
  m.fill(cell_of(density, Vx, Vy, Vz));
  // Swapping in a finished mesh last means that a refusal or a failed allocation leaves the old
  // state in place.
  mesh.swap(m);
  return true;
}

bool Plasma::set_plasma_mesh(Mesh3d const& N, Mesh3d const& Vx, Mesh3d const& Vy, Mesh3d const& Vz) {
  auto same = [&](Mesh3d const& m) {
    return m.size1() == N.size1() && m.size2() == N.size2() && m.size3() == N.size3();
  };
  if (!same(Vx) || !same(Vy) || !same(Vz)) ZLV::fail_value(unequal_meshes);
  // All nodes are checked before any cell is built. The flat index e names the same node in all
  // four meshes only because their shapes were found equal above.
  for (std::size_t e = 0; e < N.size(); ++e)
    if (!below_light(Vx.data()[e], Vy.data()[e], Vz.data()[e])) ZLV::fail_value(too_fast);
  CellMesh m(N.size1(), N.size2(), N.size3());
  for (std::size_t e = 0; e < N.size(); ++e) m.data()[e] = cell_of(N.data()[e], Vx.data()[e], Vy.data()[e], Vz.data()[e]);
  mesh.swap(m);
  return true;
}

bool Plasma::set_plasma_mesh(std::size_t Nz, MatrixNd const& N, MatrixNd const& Vx, MatrixNd const& Vy,
                             MatrixNd const& Vz) {
  const std::size_t rows = N.rows(), cols = N.columns();
  if (Vx.rows() != rows || Vy.rows() != rows || Vz.rows() != rows || Vx.columns() != cols ||
      Vy.columns() != cols || Vz.columns() != cols)
    ZLV::fail_value(unequal_matrices);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j)
      if (!below_light(Vx(i, j), Vy(i, j), Vz(i, j))) ZLV::fail_value(too_fast);
  CellMesh m(rows, cols, Nz);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) {
      // The cell depends on i and j alone, so it is computed once and copied along z.
      const Cell c = cell_of(N(i, j), Vx(i, j), Vy(i, j), Vz(i, j));
      for (std::size_t k = 0; k < Nz; ++k) m(i, j, k) = c;
    }
  mesh.swap(m);
  return true;
}

// Copies the entrance slice into matrices before the mesh is replaced, then refills through the
// matrix form. The state passes through velocities, so a momentum so large that its velocity
// rounds to 1 is refused there.
bool Plasma::set_nsteps(int n) {
  if (n < 0) ZLV::fail_value("Plasma::set_nsteps() needs a number of slices >= 0, not " + std::to_string(n));
  const std::size_t Nx = mesh.size1(), Ny = mesh.size2();
  MatrixNd N(Nx, Ny), Vx(Nx, Ny), Vy(Nx, Ny), Vz(Nx, Ny);
  for (std::size_t i = 0; i < Nx; ++i)
    for (std::size_t j = 0; j < Ny; ++j) {
      Cell const& c = mesh(i, j, std::size_t(0));  // the spare cell when there is no slice
      const StaticVector<3> V = c.velocity(mass);
      N(i, j) = c.density;
      Vx(i, j) = V[0];
      Vy(i, j) = V[1];
      Vz(i, j) = V[2];
    }
  return set_plasma_mesh(static_cast<std::size_t>(n), N, Vx, Vy, Vz);
}

void Plasma::set_temperature(double T_r, double T_l) {
  D_ele_r = std::sqrt(T_r / mass) / 1000;  // sqrt(eV/MeV) = 1000 sqrt(kT/mc^2)
  D_ele_l = std::sqrt(T_l / mass) / 1000;
}

// Only the box changes: the cells keep their densities and momenta, and the same nodes spread over
// the new size.
void Plasma::set_radii(double rx_m, double ry_m) {
  rx = rx_m * ZLV::mm_per_m;
  ry = ry_m * ZLV::mm_per_m;
}

void Plasma::set_length(double L_m) { length = L_m * ZLV::mm_per_m; }

// ---------------------------------------------------------------- queries

double Plasma::get_rx() const { return rx / ZLV::mm_per_m; }
double Plasma::get_ry() const { return ry / ZLV::mm_per_m; }
double Plasma::get_length() const { return length / ZLV::mm_per_m; }
double Plasma::get_area() const { return rx * ry / 1e6 * ZLV::pi; }

// Undoes the scaling of set_temperature(), with 1e6 taking the mass from MeV to eV. T_r = 0.3 and
// T_l = 0 give 0.2 eV.
double Plasma::get_temperature() const {
  return mass * 1e6 * (2 * D_ele_r * D_ele_r + D_ele_l * D_ele_l) / 3;
}

// The ellipse equation is multiplied out to avoid dividing by the radii; with a zero radius the
// right side is 0 and no point counts as inside.
bool Plasma::is_point_inside_area(double x_mm, double y_mm) const {
  return x_mm * x_mm * ry * ry + y_mm * y_mm * rx * rx < rx * rx * ry * ry;
}

StaticVector<3> Plasma::get_mesh_coordinates(double x_mm, double y_mm, double z_mm) const {
  // The count is already a double here, so an axis without nodes gives -1 instead of wrapping
  // around. With rx = 10 and five nodes, x = -10, 0 and 10 map to 0, 2 and 4.
  auto axis = [](double N) { return N - 1; };
  return {(x_mm + rx) * axis(double(mesh.size1())) / (2 * rx), (y_mm + ry) * axis(double(mesh.size2())) / (2 * ry),
          z_mm * axis(double(mesh.size3())) / length};
}

Plasma::Cell Plasma::state(CellMesh const& m, double x_mm, double y_mm, double z_mm) const {
  const StaticVector<3> X = get_mesh_coordinates(x_mm, y_mm, z_mm);
  return m(X[0], X[1], X[2]);  // the zero cell outside [0, N - 1] (a NaN included)
}

Plasma::Cell Plasma::state_bnd(CellMesh const& m, double x_mm, double y_mm, double z_mm) const {
  // The coordinates use the sizes of the member mesh while the limits below use those of m, so
  // both must have the same shape.
  const StaticVector<3> X = get_mesh_coordinates(x_mm, y_mm, z_mm);
  const double Nx = double(m.size1()), Ny = double(m.size2()), Nz = double(m.size3());
  // This test comes first, so a point that is both beside the box and before the entrance gets
  // null_cell, not the zero cell. With five nodes along x, X = 4.5 falls through to the zero cell
  // and X = 5 gives null_cell.
  if (X[0] >= Nx || X[0] < 0 || X[1] < 0 || X[1] >= Ny || X[2] >= Nz) return null_cell;
  if (X[2] < 0) return {};
  if (X[0] > Nx - 1 || X[1] > Ny - 1 || X[2] > Nz - 1) return {};
  return m(X[0], X[1], X[2]);
}

Plasma::Cell Plasma::get_state(double x_mm, double y_mm, double z_mm) const { return state(mesh, x_mm, y_mm, z_mm); }

Plasma::Cell Plasma::get_state_bnd(double x_mm, double y_mm, double z_mm) const {
  return state_bnd(mesh, x_mm, y_mm, z_mm);
}

Mesh3d Plasma::get_density_mesh() const {
  Mesh3d N(mesh.size1(), mesh.size2(), mesh.size3());
  for (std::size_t e = 0; e < mesh.size(); ++e) N.data()[e] = mesh.data()[e].density;
  return N;
}

double Plasma::get_density(double x_mm, double y_mm, double z_mm) const { return get_state(x_mm, y_mm, z_mm).density; }

StaticVector<3> Plasma::get_velocity(double x_mm, double y_mm, double z_mm) const {
  return get_state(x_mm, y_mm, z_mm).velocity(mass);
}

double Plasma::get_debye_length(double x_mm, double y_mm, double z_mm) const {
  return get_state(x_mm, y_mm, z_mm).get_debye_length(mass, get_temperature());
}

double Plasma::get_plasma_parameter(double x_mm, double y_mm, double z_mm) const {
  const Cell c = get_state(x_mm, y_mm, z_mm);
  const double lambda = c.get_debye_length(mass, get_temperature());
  return c.density * lambda * lambda * lambda;
}

StaticVector<3> Plasma::get_current_density(double x_mm, double y_mm, double z_mm) const {
  const Cell c = get_state(x_mm, y_mm, z_mm);
  // The sign of Q carries over: for Q = -1 the current runs against the velocity.
  return c.velocity(mass) * (Q * c.density * ZLV::plasma_current_factor);
}

StaticVector<3> Plasma::get_average_velocity() const {
  StaticVector<3> sum;
  double W = 0;
  for (Cell const& c : mesh) {
    if (c.density == 0) continue;
    sum += c.velocity(mass) * c.density;
    W += c.density;
  }
  return W == 0 ? StaticVector<3>() : sum / W;
}

double Plasma::get_average_debye_length() const {
  const double T = get_temperature();
  double sum = 0, W = 0;
  for (Cell const& c : mesh) {
    // An empty cell has an infinite Debye length, and its zero weight times infinity would turn
    // the whole sum into NaN.
    if (c.density == 0) continue;
    sum += c.density * c.get_debye_length(mass, T);
    W += c.density;
  }
  return W == 0 ? 0.0 : sum / W;
}

double Plasma::get_average_plasma_parameter() const {
  const double T = get_temperature();
  double sum = 0, W = 0;
  for (Cell const& c : mesh) {
    if (c.density == 0) continue;
    const double lambda = c.get_debye_length(mass, T);
    // Density enters twice, once as the weight and once in the parameter itself: densities 1 and 3
    // with parameters 2 and 6 average to (2 + 18)/4 = 5.
    sum += c.density * (c.density * lambda * lambda * lambda);
    W += c.density;
  }
  return W == 0 ? 0.0 : sum / W;
}

// ---------------------------------------------------------------- spacings

double Plasma::hx() const { return 2 * rx / (double(mesh.size1()) - 1); }
double Plasma::hy() const { return 2 * ry / (double(mesh.size2()) - 1); }
double Plasma::hz() const { return length / (double(mesh.size3()) - 1); }

void Plasma::require_spaced_mesh(char const* who) const {
  if (mesh.size1() < 2 || mesh.size2() < 2 || mesh.size3() < 2)
    ZLV::fail(std::string(who) + " needs at least two nodes on each axis of the plasma mesh (it has " +
              std::to_string(mesh.size1()) + " x " + std::to_string(mesh.size2()) + " x " +
              std::to_string(mesh.size3()) + ")");
  // A NaN fails v > 0 and infinity fails isfinite, so both are refused along with zero and
  // negative sizes.
  auto positive = [](double v) { return v > 0 && std::isfinite(v); };
  if (!positive(rx) || !positive(ry) || !positive(length))
    ZLV::fail(std::string(who) + " needs a plasma box of positive, finite radii and length");
}
