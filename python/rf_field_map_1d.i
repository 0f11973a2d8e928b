// One-dimensional RF field maps: the complex on-axis field Ez (V/m) on
// equidistant nodes, with the paraxial field of a cylindrically symmetric TM
// field around the axis.  Two classes, one per interpolation between nodes:
// RF_FieldMap_1d_CINT (cubic B-spline, with the second and third derivatives
// of the expansion) and RF_FieldMap_1d (linear).  Node k lies at map
// position k hz; the element is the window [z0, z1] of the map (z0 = 0 at
// construction, a negative length puts z1 at the last node).  The field is
// scaled by sqrt(P_actual / P_map) and turned by the RF phase; direction
// (+1, -1, or 0 for a static map) multiplies omega in the time factor.
// Units at this interface: hz, length, z0, z1 in m; frequency in Hz; the
// static magnetic field in T.  Phase, powers, frequency and the field
// queries are the functions of the RF base; the length those of the element.

%{
#include "fieldmaps/rf_field_map_1d.hpp"
%}

// The interpolating meshes are names only at this interface, so that the
// classes read as RF_FieldMap_1d< ComplexMesh1d_CINT > in argument errors.
class ComplexMesh1d_CINT;
class ComplexMesh1d_LINT;

ZELVO_SHARED_CLASS(RF_FieldMap_1d< ComplexMesh1d_CINT >)
ZELVO_SHARED_CLASS(RF_FieldMap_1d< ComplexMesh1d_LINT >)

template <class MESH>
class RF_FieldMap_1d : public RF_Field {
 public:
  // Ez: a one-dimensional complex array (nodes); hz and length in m,
  // frequency in Hz, direction reduced to its sign.  An array without
  // elements is refused.
  RF_FieldMap_1d(ComplexMesh1d const & Ez, double hz_m, double length_m, double frequency_Hz, double direction,
                 double P_map = 1.0, double P_actual = 1.0);
  // Four zero nodes; hz, z0, z1, direction, P_map, P_actual 0: no field.
  RF_FieldMap_1d();
  virtual ~RF_FieldMap_1d();

  double get_hz() const;
  double get_nz() const;  // node count of the field in use, as a float
  double get_z0() const;
  double get_z1() const;
  double get_P_map() const;
  double get_P_actual() const;
  double get_direction() const;
  // The field in use (after smoothing): a complex (nodes, 1) column.
  ComplexMesh1d const & get_Ez() const;
  StaticVector< 3 > const & get_static_Bfield() const;
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);
  // n passes of neighbour averaging, each call starting again from the
  // field as constructed (n = 0 restores it).
  void set_smooth(size_t n);
  void set_hz(double hz_m);
  void set_z0(double z0_m);
  void set_z1(double z1_m);
  void set_direction(double direction);
};

%template(RF_FieldMap_1d_CINT) RF_FieldMap_1d< ComplexMesh1d_CINT >;
%template(RF_FieldMap_1d) RF_FieldMap_1d< ComplexMesh1d_LINT >;
