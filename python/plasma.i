// The electron plasma and the electron cooler.
//
// A Plasma is a box of cells over an elliptical cross-section: per node the
// density (1/m^3) and the mean momentum of one particle (MeV/c), two thermal
// velocity spreads (units of c, set through temperatures in eV) and a static
// magnetic field (T).  Nodes lie on x from -rx to rx, y from -ry to ry and z
// from 0 to the length; radii and lengths are given and returned in m,
// points of the queries in mm.  It is no element; ElectronCooler is both an
// Element and a Plasma, so every function of Plasma also takes a cooler.
//
// The cell record is the class Plasma_Cell (density, Px, Py, Pz); the
// process-wide empty cell is cvar.Plasma_null_cell (read: the cell itself,
// write: a Plasma_Cell copied into it).
//
// Refused meshes (unequal shapes, velocities not below c) print their reason
// and change nothing (no exception); the dynamics and the self fields raise
// RuntimeError with the plasma unchanged.

%{
#include "fieldmaps/static_electric_field_map.hpp"
#include "fieldmaps/static_magnetic_field_map.hpp"
#include "plasma/electron_cooler.hpp"
#include "plasma/plasma.hpp"
#include "runtime/failure.hpp"
%}

ZELVO_SHARED_CLASS(Plasma)
ZELVO_SHARED_CLASS(ElectronCooler)

// Methods that replace or rewrite the cells: refused while another running
// call (another Python thread, whose call waits for its workers with the
// interpreter lock released) uses the plasma, since that call's workers read
// the cells.  A cooler is reached both as itself and as its Plasma part (the
// second base, at another address), so both addresses are checked.
%{
namespace zelvo_python {
inline bool refuse_plasma_change(InUse const& in_use, void* object, Plasma* plasma, void const* call,
                                 char const* symname, char const* class_name) {
  return refuse_change_in_use(in_use, object, call, symname, class_name) ||
         refuse_when_in_use(plasma, call, symname, class_name, "resized or replaced");
}
}  // namespace zelvo_python
%}
// A cooler is an element: while a running call tracks it inside a parallel
// loop, its workers read the cells, so the methods of its Plasma part that
// may change it are refused as its element methods are (element.i).
%header %{
namespace zelvo_python {
template <>
struct ChangeRefusal<Plasma, void> {
  static bool refuse(Plasma const* object, char const* symname, PyObject* proxy) {
    Element const* element = dynamic_cast<Element const*>(object);
    if (element == nullptr || !element->in_use_by_running_loop()) return false;
    PyErr_Format(PyExc_RuntimeError, "in method '%s': the %s is in use by a running call and cannot be changed now",
                 symname, Py_TYPE(proxy)->tp_name);
    return true;
  }
};
}  // namespace zelvo_python
%}
%define ZELVO_PLASMA_CHANGES_CELLS(METHOD)
%exception Plasma::METHOD {
  if (zelvo_python::refuse_plasma_change(in_use1, dynamic_cast<void*>(arg1), arg1, swig_obj, "$symname", "Plasma"))
    SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
%define ZELVO_COOLER_CHANGES_CELLS(METHOD)
%exception ElectronCooler::METHOD {
  if (zelvo_python::refuse_plasma_change(in_use1, arg1, static_cast<Plasma*>(arg1), swig_obj, "$symname",
                                         "ElectronCooler"))
    SWIG_fail;
  ZELVO_CORE_CALL($action)
}
%enddef
ZELVO_PLASMA_CHANGES_CELLS(set_plasma_mesh)
ZELVO_PLASMA_CHANGES_CELLS(set_nsteps)
ZELVO_PLASMA_CHANGES_CELLS(project)
ZELVO_PLASMA_CHANGES_CELLS(advect)
ZELVO_PLASMA_CHANGES_CELLS(apply_momentum_through_dt)
ZELVO_COOLER_CHANGES_CELLS(set_electron_mesh)
ZELVO_COOLER_CHANGES_CELLS(set_nsteps)

%feature("valuewrapper") std::pair< Static_Electric_FieldMap, Static_Magnetic_FieldMap >;
// The self fields: a list [electric map, magnetic map], each a new element
// of its own class sharing nothing with the plasma.
%typemap(out, noblock=1) std::pair< Static_Electric_FieldMap, Static_Magnetic_FieldMap > {
  {
    PyObject* zelvo_electric =
        zelvo_python::most_derived_element_proxy(std::make_shared< Static_Electric_FieldMap >($1.first));
    PyObject* zelvo_magnetic =
        zelvo_electric ? zelvo_python::most_derived_element_proxy(std::make_shared< Static_Magnetic_FieldMap >($1.second))
                       : NULL;
    if (!zelvo_magnetic) {
      Py_XDECREF(zelvo_electric);
      SWIG_fail;
    }
    $result = zelvo_python::list_of_two(zelvo_electric, zelvo_magnetic);
    if (!$result) SWIG_fail;
  }
}

// The cell record, a class of its own beside Plasma.
%feature("flatnested") Plasma::Cell;
%rename(Plasma_Cell) Plasma::Cell;
// The shared null cell is the module's: a proxy of it never frees it, even
// with its ownership flag set (thisown = True), as the borrowed proxies of
// particles and bunches never free their records.
%feature("action") Plasma::Cell::~Cell %{
  if (arg1 != &Plasma::null_cell) delete arg1;
%}

%feature("docstring") Plasma "
An electron plasma (or a fluid of any species of mass and charge) filling a
box of length L [m] and half-widths rx, ry [m] over an elliptical
cross-section: a 3-D mesh of cells holding the density [1/m^3] and the
mean momentum of one particle [MeV/c], two thermal velocity spreads [c]
and a uniform static magnetic field [T].  Node (i, j, k) lies at
x = i hx - rx, y = j hy - ry, z = k hz [mm] (hx = 2 rx/(Nx - 1), ...);
between the nodes the cells are read by cubic B-spline interpolation.
The methods that replace or rewrite the cells (set_plasma_mesh, set_nsteps,
project, advect, apply_momentum_through_dt) raise RuntimeError while another
running call (another Python thread) uses the plasma.";
class Plasma {
 public:
  %feature("docstring") Cell "
The state of a plasma at one node: density [1/m^3] and the mean momentum
Px, Py, Pz [MeV/c] of one particle (mass gamma beta).";
  struct Cell {
    %feature("docstring") density "The density [1/m^3], in the laboratory frame.";
    double density;
    %feature("docstring") Px "The mean momentum along x [MeV/c].";
    double Px;
    %feature("docstring") Py "The mean momentum along y [MeV/c].";
    double Py;
    %feature("docstring") Pz "The mean momentum along z [MeV/c].";
    double Pz;
    %feature("docstring") Cell "Plasma_Cell(n=0, px=0, py=0, pz=0): density n [1/m^3], momentum px, py, pz [MeV/c].";
    Cell(double n = 0, double px = 0, double py = 0, double pz = 0);
    %feature("docstring") get_debye_length "
The Debye length of the cell for particles of this mass [MeV/c^2] at the
temperature T [eV]: sqrt(eps0 kT/(n' e^2)) with the rest-frame density
n' = n/gamma; +inf for an empty cell.
Returns the Debye length [m].";
    double get_debye_length(double mass, double T) const;
  };

  %feature("docstring") null_cell "
The state every plasma takes beyond its box when its time step samples
there (a Plasma_Cell, zero at start; the module variable
cvar.Plasma_null_cell).";
  static Cell null_cell;

  %feature("docstring") Plasma "
Plasma(length_m=0, rx_m=0, ry_m=0, density=0, Vz=0, T_r=0, T_l=0):
length_m, rx_m, ry_m [m] the length and the half-axes;
a uniform 4 x 4 x 4 mesh of density [1/m^3] moving along z with Vz [c];
transverse and longitudinal temperatures T_r, T_l [eV].
Electrons: mass 0.51099895 MeV/c^2, Q = -1; no static field.";
  Plasma(double length_m = 0, double rx_m = 0, double ry_m = 0, double density = 0, double Vz = 0, double T_r = 0,
         double T_l = 0);
  virtual ~Plasma();

  %feature("docstring") set_plasma_mesh "
set_plasma_mesh(Nx, Ny, Nz, density, Vx, Vy, Vz): a uniform mesh of
Nx x Ny x Nz cells of density [1/m^3] moving with Vx, Vy, Vz [c].
set_plasma_mesh(Nz, N, Vx, Vy, Vz): one transverse distribution repeated
over Nz slices: N [1/m^3] and Vx, Vy, Vz [c] are 2-D arrays of one shape
(rows along x, columns along y).
set_plasma_mesh(N, Vx, Vy, Vz): one cell per node from 3-D arrays of one
shape, N [1/m^3], Vx, Vy, Vz [c].
Arrays of different shapes, or velocities not below 1, print the reason
and leave the plasma unchanged.";
  void set_plasma_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  void set_plasma_mesh(size_t Nz, MatrixNd const & N, MatrixNd const & Vx, MatrixNd const & Vy, MatrixNd const & Vz);
  void set_plasma_mesh(Mesh3d const & N, Mesh3d const & Vx, Mesh3d const & Vy, Mesh3d const & Vz);
  %feature("docstring") set_nsteps "
Re-slices the plasma into n slices along z, each a copy of the density and
velocity of the entrance slice (not the step count of a cooler).";
  void set_nsteps(int n);
  %feature("docstring") set_temperature "Sets the transverse and longitudinal temperatures T_r, T_l [eV] (stored as the velocity spreads sqrt(kT/mc^2)).";
  virtual void set_temperature(double T_r, double T_l);
  %feature("docstring") set_radii "Sets the half-axes rx_m, ry_m [m] of the cross-section (the nodes spread over the new box).";
  void set_radii(double rx_m, double ry_m);
  %feature("docstring") set_length "Sets the length L_m [m] (the nodes spread over it).";
  void set_length(double L_m);
  %feature("docstring") set_Q "Sets the charge Q [e] of the plasma's particles.";
  void set_Q(double Q);
  %feature("docstring") set_mass "Sets the mass mass_MeV [MeV/c^2] of the plasma's particles (the spreads stay).";
  void set_mass(double mass_MeV);
  %feature("docstring") set_static_Bfield "Sets the uniform static magnetic field Bx_T, By_T, Bz_T [T].";
  void set_static_Bfield(double Bx_T, double By_T, double Bz_T);

  %feature("docstring") get_rx "Returns the half-axis rx [m].";
  double get_rx() const;
  %feature("docstring") get_ry "Returns the half-axis ry [m].";
  double get_ry() const;
  %feature("docstring") get_length "Returns the length [m].";
  double get_length() const;
  %feature("docstring") get_area "Returns the area pi rx ry of the cross-section [m^2].";
  double get_area() const;
  %feature("docstring") get_Q "Returns the charge of the plasma's particles [e].";
  double get_Q() const;
  %feature("docstring") get_mass "Returns the mass of the plasma's particles [MeV/c^2].";
  double get_mass() const;
  %feature("docstring") get_D_ele_r "Returns the transverse thermal velocity spread sqrt(kT_r/mc^2) [c].";
  double get_D_ele_r() const;
  %feature("docstring") get_D_ele_l "Returns the longitudinal thermal velocity spread sqrt(kT_l/mc^2) [c].";
  double get_D_ele_l() const;
  %feature("docstring") get_temperature "Returns the effective temperature m c^2 (2 D_r^2 + D_l^2)/3 [eV].";
  double get_temperature() const;
  %feature("docstring") get_static_Bfield "Returns the static magnetic field (Bx, By, Bz) [T], a (3, 1) array.";
  StaticVector< 3 > get_static_Bfield() const;
  %feature("docstring") is_point_inside_area "True when the point x_mm, y_mm [mm] lies strictly inside the ellipse of half-axes rx, ry.";
  bool is_point_inside_area(double x_mm, double y_mm) const;
  %feature("docstring") get_density_mesh "Returns the densities of all cells [1/m^3], an array of shape (Nx, Ny, Nz).";
  Mesh3d get_density_mesh() const;
  %feature("docstring") get_density "
The density at x_mm, y_mm, z_mm [mm] (z from the entrance).
Returns the density [1/m^3] (0 outside the box).";
  double get_density(double x_mm, double y_mm, double z_mm) const;
  %feature("docstring") get_velocity "
The fluid velocity at x_mm, y_mm, z_mm [mm].
Returns (Vx, Vy, Vz) [c], a (3, 1) array (zeros outside the box).";
  StaticVector< 3 > get_velocity(double x_mm, double y_mm, double z_mm) const;
  %feature("docstring") get_debye_length "
The Debye length at x_mm, y_mm, z_mm [mm] at the effective temperature.
Returns the length [m] (+inf where the plasma is empty).";
  double get_debye_length(double x_mm, double y_mm, double z_mm) const;
  %feature("docstring") get_plasma_parameter "
The plasma parameter n lambda_D^3 at x_mm, y_mm, z_mm [mm].
Returns the number [1] (NaN where the plasma is empty).";
  double get_plasma_parameter(double x_mm, double y_mm, double z_mm) const;
  %feature("docstring") get_current_density "
The current density Q n beta e c at x_mm, y_mm, z_mm [mm].
Returns (Jx, Jy, Jz) [A/m^2], a (3, 1) array.";
  StaticVector< 3 > get_current_density(double x_mm, double y_mm, double z_mm) const;

  %feature("docstring") get_self_fields "
The fields of the plasma's own charge and current over its box, computed
by FFT convolution (with the Yukawa potential of the mean Debye length when
the mean plasma parameter exceeds 1, else the Coulomb potential).
Returns [Static_Electric_FieldMap, Static_Magnetic_FieldMap] (E [V/m],
B [T]), new elements placed at (-rx, -ry, 0) with the mesh spacing [m].";
  std::pair< Static_Electric_FieldMap, Static_Magnetic_FieldMap > get_self_fields() const;
  %feature("docstring") project "Replaces the fluid velocity by its divergence-free part (densities stay).";
  void project();
  %feature("docstring") advect "Carries the cells along the fluid velocity over dt_mm [mm/c] (semi-Lagrangian).";
  void advect(double dt_mm);
  %feature("docstring") apply_momentum_through_dt "
One time step of dt_mm [mm/c]: every node's fluid particle moves under the
momentum change of its kick (a uniform force over the step) and the static
field, and the cells are re-sampled at their departure points.
apply_momentum_through_dt(dPx, dPy, dPz, dt_mm): the kicks as three 3-D
arrays dPx, dPy, dPz [MeV/c] of the mesh's shape.
apply_momentum_through_dt(kicks, dt_mm): a mesh of 3-vectors kicks [MeV/c]
made through the shared binding runtime.
A kick that is not finite raises RuntimeError, the plasma unchanged.";
  void apply_momentum_through_dt(TMesh3d< StaticVector< 3 > > const & kicks, double dt_mm);
  %extend {
    void apply_momentum_through_dt(Mesh3d const & dPx, Mesh3d const & dPy, Mesh3d const & dPz, double dt_mm) {
      if (dPy.size1() != dPx.size1() || dPy.size2() != dPx.size2() || dPy.size3() != dPx.size3() ||
          dPz.size1() != dPx.size1() || dPz.size2() != dPx.size2() || dPz.size3() != dPx.size3())
        ZLV::fail("Plasma::apply_momentum_through_dt(): the three kick arrays must have one shape");
      TMesh3d< StaticVector< 3 > > kicks(dPx.size1(), dPx.size2(), dPx.size3());
      for (std::size_t e = 0; e < kicks.size(); ++e)
        kicks.data()[e] = StaticVector< 3 >(dPx.data()[e], dPy.data()[e], dPz.data()[e]);
      $self->apply_momentum_through_dt(kicks, dt_mm);
    }
  }
  %feature("docstring") apply_momentum_through_dS "
Not available: a plasma moves in time.  Raises RuntimeError (use
apply_momentum_through_dt); kicks [MeV/c] and dS_mm [mm] are still checked.";
  void apply_momentum_through_dS(TMesh3d< StaticVector< 3 > > const & kicks, double dS_mm);
};

%feature("docstring") ElectronCooler "
An electron cooler: a length of electron beam (the Plasma it is) through
which the ions of the tracked beam pass, feeling the electron-cooling force
(unmagnetized, magnetized intermediate and magnetized large collisions,
from cooling-force tables shared by all coolers with the same electron
temperatures) in nsteps steps, and the plasma's static field.  Tracks
forward only (backward raises RuntimeError); one transport-table row.
set_nsteps(n) sets the steps and re-slices the plasma into n slices
(Plasma.set_nsteps re-slices only).";
class ElectronCooler : public Element, public Plasma {
 public:
  %feature("docstring") ElectronCooler "
ElectronCooler(length_m=0, rx_m=0, ry_m=0, density=0, Vz=0):
length_m, rx_m, ry_m [m] the length and the half-axes;
a uniform 4 x 4 x 4 electron mesh of density [1/m^3] moving along z with
Vz [c]; electron temperatures 0.04 eV transverse and 1.7e-4 eV longitudinal.";
  ElectronCooler(double length_m = 0, double rx_m = 0, double ry_m = 0, double density = 0, double Vz = 0);
  virtual ~ElectronCooler();

  %feature("docstring") set_electron_mesh "
The forms of Plasma.set_plasma_mesh (N, Vx, Vy, Vz [1/m^3, c], or Nx, Ny, Nz,
density [1/m^3], Vx, Vy, Vz [c], or Nz and 2-D arrays); an accepted mesh also
sets the step count to its number of slices.";
  void set_electron_mesh(size_t Nx, size_t Ny, size_t Nz, double density, double Vx, double Vy, double Vz);
  void set_electron_mesh(size_t Nz, MatrixNd const & N, MatrixNd const & Vx, MatrixNd const & Vy, MatrixNd const & Vz);
  void set_electron_mesh(Mesh3d const & N, Mesh3d const & Vx, Mesh3d const & Vy, Mesh3d const & Vz);
  %feature("docstring") get_current "
The current through the cooler at x_mm, y_mm, z_mm [mm]: the current density
there over the whole cross-section.
Returns (Ix, Iy, Iz) [A], a (3, 1) array.";
  StaticVector< 3 > get_current(double x_mm, double y_mm, double z_mm) const;
  %feature("docstring") compute_cooling_force "
Builds (or finds in the shared cache) the cooling-force tables of the
cooler's electron temperatures, so that tracking need not; temperatures
that are not positive raise RuntimeError.";
  void compute_cooling_force();
};
