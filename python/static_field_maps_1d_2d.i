// Cylindrically symmetric static magnetic field maps, each in a linear and a
// cubic class:
//   Static_Magnetic_FieldMap_1d(_CINT)  from the on-axis Bz (one-dimensional
//     float64 array, T) at the spacing hz; off the axis the paraxial
//     expansion to third order in r; set_smooth(n) replaces the samples by n
//     passes of neighbour means (0 restores them).
//   Static_Magnetic_FieldMap_2d(_CINT)  from Br and Bz (two-dimensional
//     float64 arrays of one shape (nz, nr), T; the first index along z, the
//     second along r from the axis) at the spacings hr and hz.
// Field elements: apertures, steps and integration settings through Element,
// GenericField and Parallel_ODE_Solver.  Units at this interface: spacings,
// z0, z1 and lengths in m (a negative length spans the whole map); node
// counts come back as floats; the static field is a (3, 1) column in T.
// Arrays of different shapes, or with an empty axis, are refused by the core
// with its reason, nothing built.

%{
#include "fieldmaps/static_magnetic_field_map_1d.hpp"
#include "fieldmaps/static_magnetic_field_map_2d.hpp"
%}

ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap_1d< Mesh1d_CINT >)
ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap_1d< Mesh1d_LINT >)
ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >)
ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >)

template <class Mesh>
class Static_Magnetic_FieldMap_1d : public GenericField {
 public:
  // Bz (T), hz (m), length (m).
  Static_Magnetic_FieldMap_1d(Mesh1d const &Bz, double hz, double length = -1);
  Static_Magnetic_FieldMap_1d();
  virtual ~Static_Magnetic_FieldMap_1d();

  double get_hz() const;
  double get_nz() const;
  double get_z0() const;
  double get_z1() const;
  StaticVector< 3 > const &get_static_Bfield() const;
  void set_static_Bfield(double Bx, double By, double Bz);
  void set_smooth(size_t n);
  void set_hz(double hz);
  void set_z0(double z0);
  void set_z1(double z1);
};

template <class Mesh>
class Static_Magnetic_FieldMap_2d : public GenericField {
 public:
  // Br and Bz (T), hr and hz (m), length (m).
  Static_Magnetic_FieldMap_2d(Mesh2d const &Br, Mesh2d const &Bz, double hr, double hz, double length = -1);
  Static_Magnetic_FieldMap_2d();
  virtual ~Static_Magnetic_FieldMap_2d();

  double get_hr() const;
  double get_hz() const;
  double get_nr() const;
  double get_nz() const;
  double get_z0() const;
  double get_z1() const;
  StaticVector< 3 > const &get_static_Bfield() const;
  void set_static_Bfield(double Bx, double By, double Bz);
  void set_hr(double hr);
  void set_hz(double hz);
  void set_z0(double z0);
  void set_z1(double z1);
};

%template(Static_Magnetic_FieldMap_1d_CINT) Static_Magnetic_FieldMap_1d< Mesh1d_CINT >;
%template(Static_Magnetic_FieldMap_1d) Static_Magnetic_FieldMap_1d< Mesh1d_LINT >;
%template(Static_Magnetic_FieldMap_2d_CINT) Static_Magnetic_FieldMap_2d< TMesh2d_CINT< StaticVector< 2 > > >;
%template(Static_Magnetic_FieldMap_2d) Static_Magnetic_FieldMap_2d< TMesh2d_LINT< StaticVector< 2 > > >;
