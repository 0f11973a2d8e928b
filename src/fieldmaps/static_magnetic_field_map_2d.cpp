/*
 * Copies sampled Br and Bz into one mesh of (Bz, Br) cells and evaluates the axisymmetric field
 * from it. The constructor checks shapes before the mesh is sized, then spacings, and sets the
 * length last because it depends on hz and the row count. Each lookup interpolates one cell and
 * adds it to the static field.
 */
#include "fieldmaps/static_magnetic_field_map_2d.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "beam/plain_norms.hpp"
#include "numerics/mesh_checks.hpp"

namespace {

constexpr char const* class_name = "Static_Magnetic_FieldMap_2d";

// The shape checks, before anything is built.
Mesh2d const& checked(Mesh2d const& Br, Mesh2d const& Bz) {
  ZLV::require_nonempty_mesh(class_name, "Br", Br);
  ZLV::require_same_shape(class_name, "Bz", Br, Bz);
  return Br;
}

}  // namespace

template <class Mesh>
Static_Magnetic_FieldMap_2d<Mesh>::Static_Magnetic_FieldMap_2d() : mesh(4, 4) {}

template <class Mesh>
Static_Magnetic_FieldMap_2d<Mesh>::Static_Magnetic_FieldMap_2d(Mesh2d const& Br_T, Mesh2d const& Bz_T, double hr_m,
                                                               double hz_m, double length_m)
    : mesh(checked(Br_T, Bz_T).size1(), Br_T.size2()), hr(hr_m * ZLV::mm_per_m), hz(hz_m * ZLV::mm_per_m) {
  ZLV::require_spacing("Static_Magnetic_FieldMap_2d", "hr", hr_m);
  ZLV::require_spacing("Static_Magnetic_FieldMap_2d", "hz", hz_m);
  const std::size_t nz = Br_T.size1(), nr = Br_T.size2();
  for (std::size_t i = 0; i < nz; ++i)
    for (std::size_t j = 0; j < nr; ++j) mesh(i, j) = StaticVector<2>(Bz_T(i, j), Br_T(i, j));
  // The emptiness check guarantees nz >= 1, so the unsigned nz - 1 cannot wrap; the cap keeps the
  // conversion to int in range.
  set_nsteps(int(std::min<std::size_t>(nz - 1, INT_MAX)));
  set_length(length_m);
}

template <class Mesh>
void Static_Magnetic_FieldMap_2d<Mesh>::set_length(double L_m) {
  // With 11 rows at hz = 10 mm, a negative length gives z1 = 100; with z0 = 20 and L = 0.05 m, z1
  // = 70.
  z1 = L_m < 0 ? double(mesh.size1() - 1) * hz : z0 + L_m * ZLV::mm_per_m;
}

template <class Mesh>
Element::Field Static_Magnetic_FieldMap_2d<Mesh>::get_field(double x_mm, double y_mm, double z_mm, double) const {
  const double zm = z0 + z_mm;
  // The test on zm matters when z0 is negative: z0 = -5 and z = 3 give zm = -2, hence no field,
  // not even the static one.
  if (z_mm < 0 || z_mm > z1 - z0 || zm < 0 || zm > z1) return {};
  Field field{StaticVector<3>(), static_Bfield};
  StaticVector<3>& B = field.second;
  const double s = zm / hz;
  const bool on_axis = x_mm == 0 && y_mm == 0;
  const double r = on_axis ? 0.0 : ZLV::plain_hypot(x_mm, y_mm);
  const double k = on_axis ? 0.0 : r / hr;
  // Beyond the nodes along z or r (or at an index that is not a number) the
  // cell is zero and only the static field remains.
  if (!(s >= 0 && s <= double(mesh.size1()) - 1 && k >= 0 && k <= double(mesh.size2()) - 1)) return field;
  const StaticVector<2> cell = mesh(s, k);  // (Bz, Br)
  B[2] += cell[0];
  if (!on_axis) {
    // Finite because r > 0 here: x = 3, y = 4, Br = 0.5 give 0.1, so Bx gains 0.3 and By 0.4.
    const double Br_over_r = cell[1] / r;
    B[0] += x_mm * Br_over_r;
    B[1] += y_mm * Br_over_r;
  }
  if (std::isnan(cell[0])) field.first = StaticVector<3>(std::numeric_limits<double>::quiet_NaN());
  return field;
}

template class Static_Magnetic_FieldMap_2d<TMesh2d_LINT<StaticVector<2>>>;
template class Static_Magnetic_FieldMap_2d<TMesh2d_CINT<StaticVector<2>>>;
