// The 3-D static field maps: an electric map kept as a potential Phi (V) and
// a magnetic map kept as the potentials (PhiM, Ax, Ay, Az), each built either
// from its potentials or from sampled field components that the core turns
// into potentials.  Every mesh is a 3-D NumPy array with axes x, y, z: node
// (i, j, k) lies at x = x0 + i hx, y = y0 + j hy and the map coordinate k hz.
// Units at this interface: x0, y0, hx, hy, hz, z0, z1, x1, y1 and lengths in
// m (a negative length ends the map at its last node); node counts come back
// as floats; get_divB takes mm.  Fields: E in V/m (Phi in V), B in T (the
// magnetic potentials in T um).  Arrays of one call must have one shape, and
// no axis may be empty; the electric field route refuses NaN and infinite
// values, while NaN nodes of a magnetic field become obstacles.

%{
#include "fieldmaps/static_electric_field_map.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
%}

ZELVO_SHARED_CLASS(Static_Electric_FieldMap)
ZELVO_SHARED_CLASS(Static_Magnetic_FieldMap)

// Argument four of the eight- and ten-argument magnetic forms is tested
// before the number of the field form (below the precedence of a double).
%typemap(typecheck, noblock=1, precedence=80) Mesh3d const & PhiM_tested {
  $1 = zelvo_python::is_Mesh3d_argument($input);
}

class Static_Electric_FieldMap : public GenericField {
 public:
  // The potential form (Phi in V) and the field form (Ex, Ey, Ez in V/m); the
  // argument count alone chooses.
  Static_Electric_FieldMap(Mesh3d const & Phi = DefaultMesh3d, double x0 = 0, double y0 = 0, double hx = 1,
                           double hy = 1, double hz = 1, double length = -1);
  Static_Electric_FieldMap(Mesh3d const & Ex, Mesh3d const & Ey, Mesh3d const & Ez, double x0, double y0, double hx,
                           double hy, double hz, double length = -1, double cutoff = 1);
  virtual ~Static_Electric_FieldMap();

  // Replaces the potential and the uniform field; the geometry stays.
  void set_Ex_Ey_Ez(Mesh3d const & Ex, Mesh3d const & Ey, Mesh3d const & Ez, double cutoff = 1);
  Mesh3d get_Phi() const;

  double get_hx() const;
  double get_hy() const;
  double get_hz() const;
  double get_nx() const;
  double get_ny() const;
  double get_nz() const;
  double get_x0() const;
  double get_y0() const;
  double get_z0() const;
  double get_x1() const;
  double get_y1() const;
  double get_z1() const;
  void set_hx(double hx);
  void set_hy(double hy);
  void set_hz(double hz);
  void set_x0(double x0);
  void set_y0(double y0);
  void set_z0(double z0);
  void set_z1(double z1);
};

class Static_Magnetic_FieldMap : public GenericField {
 public:
  // The potentials form (Ax, Ay, Az, PhiM in T um) and the field form (Bx,
  // By, Bz in T, then the potential-method number: > 0 spectral with that
  // cut-off, otherwise the boundary integral).  The forms are written out
  // one by one (the core supplies the omitted values) so that the argument
  // four tests of eight and ten arguments (a 3-D float array first) and of
  // nine (a number first) come out in that order.
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM_tested,
                           double x0, double y0, double hx, double hy, double hz, double length);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM,
                           double x0, double y0, double hx, double hy, double hz);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM_tested,
                           double x0, double y0, double hx, double hy);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM,
                           double x0, double y0, double hx);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM,
                           double x0, double y0);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM,
                           double x0);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az, Mesh3d const & PhiM);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay, Mesh3d const & Az);
  Static_Magnetic_FieldMap(Mesh3d const & Ax, Mesh3d const & Ay);
  Static_Magnetic_FieldMap(Mesh3d const & Ax);
  Static_Magnetic_FieldMap();
  Static_Magnetic_FieldMap(Mesh3d const & Bx, Mesh3d const & By, Mesh3d const & Bz, double x0, double y0, double hx,
                           double hy, double hz, double length = -1, double cutoff = 1);
  virtual ~Static_Magnetic_FieldMap();

  // Three 3-D arrays (T); replaces the potentials and B_mean.
  void set_Bx_By_Bz(Mesh3d Bx, Mesh3d By, Mesh3d Bz, double cutoff = 1);
  // div B of the interpolated field at x, y, z mm (T/mm).
  double get_divB(double x, double y, double z) const;
  Mesh3d get_PhiM() const;
  Mesh3d get_Ax() const;
  Mesh3d get_Ay() const;
  Mesh3d get_Az() const;

  double get_hx() const;
  double get_hy() const;
  double get_hz() const;
  double get_nx() const;
  double get_ny() const;
  double get_nz() const;
  double get_x0() const;
  double get_y0() const;
  double get_z0() const;
  double get_x1() const;
  double get_y1() const;
  double get_z1() const;
  void set_hx(double hx);
  void set_hy(double hy);
  void set_hz(double hz);
  void set_x0(double x0);
  void set_y0(double y0);
  void set_z0(double z0);
  void set_z1(double z1);
};
