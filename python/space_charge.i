// Space-charge engines: the base SpaceCharge (forces of a bunch on itself,
// MeV/m, one row per particle), the particle-to-particle engine and the
// particle-in-cell engines in free space, in a round pipe and between two
// plates.  Any of them can be installed as cvar.SC_engine, the engine of
// every space-charge kick of lattices and volumes.  Lengths of the setters
// in m (Dmin in mm); the mirror is read back in mm.

%{
#include "elements/space_charge.hpp"
#include "space_charge/space_charge_p2p.hpp"
#include "space_charge/space_charge_pic.hpp"
%}

// An engine is used by one thread at a time.  The forces of a script's
// call are a long call that runs no Python: computed without the interpreter
// lock (support/module_support.hpp, WithoutInterpreterLock), the engine held
// for the call.  The engine of such a call, and the installed engine
// (cvar.SC_engine) while any call runs without the lock, refuse their
// methods that are not const (those that compute forces use its scratch
// meshes) from other threads meanwhile, with RuntimeError.
%header %{
namespace zelvo_python {
template <class T>
struct ChangeRefusal<T, typename std::enable_if<std::is_base_of<SpaceCharge, T>::value>::type> {
  static bool refuse(T const* object, char const* symname, PyObject* proxy) {
    if (object == nullptr) return false;
    SpaceCharge const* engine = object;
    const bool in_use = held_by_call_without_lock(engine) ||
                        (ZLV::calls_without_host_lock() > 0 && engine == ZLV::SC_engine.get());
    if (!in_use) return false;
    PyErr_Format(PyExc_RuntimeError, "in method '%s': the %s is in use by a running call and cannot be used now",
                 symname, Py_TYPE(proxy)->tp_name);
    return true;
  }
};
}  // namespace zelvo_python
%}
ZELVO_SHARED_CLASS(SpaceCharge)
%exception SpaceCharge::compute_force {
  zelvo_python::LongCallTurn zelvo_turn;
  const bool zelvo_alone = zelvo_turn.start(true);
  zelvo_python::HeldWithoutLock zelvo_held(zelvo_alone ? static_cast<SpaceCharge const*>(arg1) : nullptr);
  ZELVO_CORE_CALL(zelvo_python::WithoutInterpreterLock zelvo_unlocked(zelvo_alone); $action)
}
ZELVO_SHARED_CLASS(SpaceCharge_P2P)
ZELVO_SHARED_CLASS(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >)
ZELVO_SHARED_CLASS(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder >)
ZELVO_SHARED_CLASS(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates >)
ZELVO_SHARED_CLASS(SpaceCharge_PIC_LongCylinder)
ZELVO_SHARED_CLASS(SpaceCharge_PIC_HorizontalPlates)

%nodefaultctor SpaceCharge;

// The kernels travel only as template arguments.
namespace GreensFunction {
struct IntegratedCoulomb;
struct IntegratedCoulomb_LongCylinder;
struct IntegratedCoulomb_HorizontalPlates;
}

%feature("docstring") SpaceCharge "
The base of the space-charge engines: the forces of a bunch's particles on
each other.  The engine installed as cvar.SC_engine gives every
space-charge kick of lattices (Element.set_sc_nsteps) and volumes
(TrackingOptions.sc_dt_mm).  cvar.SC_engine takes an engine and refuses
None (TypeError), so a kick always finds one; to track without space
charge, leave the kick counts at 0 (set_sc_nsteps(0), sc_dt_mm = 0).";
class SpaceCharge {
 public:
  virtual ~SpaceCharge();
  // Forces (MeV/m) of the alive particles on each other, an (N, 3) array.
  %feature("docstring") compute_force "
The space-charge forces on the alive particles of the Bunch6d or Bunch6dT
bunch.
Returns an (N, 3) array of (Fx, Fy, Fz) [MeV/m] per record (the force on one
real particle), 0 for the records that are not alive.";
  virtual MatrixNd compute_force(Bunch6d const & bunch);
  virtual MatrixNd compute_force(Bunch6dT const & bunch);
};

%feature("docstring") SpaceCharge_P2P "
Particle-to-particle space charge: the relativistic Coulomb forces of every
pair of alive particles (computed in the bunch's rest frame), softened for
pairs closer than Dmin.  Cost N^2: for small bunches.  The default Dmin
(1e-9 mm) makes every record a point charge, right where the records are
single particles.  With macro-particles, each the charge of many, two
close ones scatter each other far harder than real particles do, and the
bunch heats (its emittance grows with fewer macro-particles): give Dmin of
the order of the mean distance between macro-particles in the rest frame,
(V/N)^(1/3) with V the rest-frame volume ((2 pi)^(3/2) sigma_x sigma_y
gamma sigma_z for a Gaussian bunch), and check the result against more
macro-particles or SpaceCharge_PIC.";
class SpaceCharge_P2P : public SpaceCharge {
 public:
  %feature("docstring") SpaceCharge_P2P "SpaceCharge_P2P(): an engine with Dmin = 1e-9 mm.";
  SpaceCharge_P2P();
  virtual ~SpaceCharge_P2P();
  %feature("docstring") set_Dmin "Sets the softening distance Dmin_mm [mm] (rest frame): a pair closer than Dmin uses Dmin^3 in the denominator of d/r^3.";
  void set_Dmin(double Dmin_mm);
  %feature("docstring") get_Dmin "Returns the softening distance Dmin [mm].";
  double get_Dmin();
};

%feature("docstring") SpaceCharge_PIC "
Particle-in-cell space charge: the bunch's charge is deposited on an
Nx x Ny x Nz mesh in its rest frame and convolved with an integrated
Green's function by FFT (SpaceCharge_PIC_FreeSpace: open boundaries;
SpaceCharge_PIC_LongCylinder: a grounded round pipe;
SpaceCharge_PIC_HorizontalPlates: two grounded plates), optionally in
velocity slices, smoothed, and with the image charges of a cathode plane.";
template <class G>
class SpaceCharge_PIC : public SpaceCharge {
 public:
  %feature("docstring") SpaceCharge_PIC "
SpaceCharge_PIC_FreeSpace(Nx=16, Ny=16, Nz=16), and the same forms of
SpaceCharge_PIC_LongCylinder_T and SpaceCharge_PIC_HorizontalPlates_T: mesh
nodes per axis of the bunch's box (0 stands for 16).
SpaceCharge_PIC_FreeSpace(other): a copy of another engine of the same kind.";
  SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
  SpaceCharge_PIC(SpaceCharge_PIC const & other);
  virtual ~SpaceCharge_PIC();
  %rename(__assign__) operator=;
  %feature("docstring") operator= "Copies the settings of the engine other (mesh, mirror, smoothing, slices) into this one; returns this engine.";
  SpaceCharge_PIC & operator=(SpaceCharge_PIC const & other);

  %feature("docstring") set_mirror "
The cathode plane whose image charges the engine adds (x = NaN: none).
set_mirror(z_m): the plane through (0, 0, z_m) normal to z, z_m [m].
set_mirror(x_m, y_m, z_m): through the point x_m, y_m, z_m [m].
set_mirror(x_m, y_m, z_m, roll, pitch, yaw): that plane turned by roll
(about z), pitch (about x) and yaw (about y), roll, pitch, yaw [rad].
set_mirror(m): m [mm, mm, mm, 1, 1, 1, 1] of 1 x 7 values x, y, z and the
quaternion q0..q3, as get_mirror returns it; a single value is z [m].
The images (charge -q at the mirrored point, moving with the mirrored
velocity) act on a time-based bunch while the plane is nearer than five of
the bunch's largest extents, transverse ones included (farther away they
are below about 1e-3 of its own field); they are convolved on the bunch's
own mesh box, so a thin bunch keeps its resolution near the cathode.
Particles behind the plane get NaN forces (a kick marks them lost).
Each macro-particle also feels its own image, the pull of its charge q
spread over the few cells it is deposited on, about q/(2 eps0 hx hy) close
to the plane: in a pseudo-random sample with few particles per transverse
cell it raises the field near the cathode, the more the finer the mesh; a
quiet start (Bunch6dT_Generator's default) or more particles per cell
keep it small.";
  void set_mirror(MatrixNd const & m);
  void set_mirror(double z_m);
  void set_mirror(double x_m, double y_m, double z_m, double roll, double pitch, double yaw);
  void set_mirror(double x_m, double y_m, double z_m);
  %feature("docstring") get_mirror "Returns the cathode plane as a 1 x 7 array [mm, mm, mm, 1, 1, 1, 1]: its point x, y, z and its orientation quaternion q0..q3 (x NaN: no mirror).";
  MatrixNd get_mirror() const;
  %feature("docstring") set_smooth "Sets the Gaussian smoothing of the charge, width [mesh cells] (0: none).";
  void set_smooth(double width);
  %feature("docstring") get_smooth "Returns the Gaussian smoothing width [mesh cells].";
  double get_smooth() const;
  %feature("docstring") set_velocity_slices "Splits the bunch into n slices of longitudinal velocity, each solved in its own rest frame (0 counts as 1).";
  void set_velocity_slices(size_t n);
  %feature("docstring") get_velocity_slices "Returns the number of velocity slices.";
  size_t get_velocity_slices();
};

// __assign__ returns a second proxy of the assigned engine that shares its
// ownership (the engine lives while either proxy does).
%define ZELVO_SHARED_ASSIGN_RESULT(TYPE...)
%typemap(out, noblock=1) TYPE & {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr(new std::shared_ptr< TYPE >(tempshared1)), $descriptor(std::shared_ptr< TYPE > *), SWIG_POINTER_OWN);
}
%enddef
ZELVO_SHARED_ASSIGN_RESULT(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >)
ZELVO_SHARED_ASSIGN_RESULT(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder >)
ZELVO_SHARED_ASSIGN_RESULT(SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates >)

%template(SpaceCharge_PIC_FreeSpace) SpaceCharge_PIC< GreensFunction::IntegratedCoulomb >;
%template(SpaceCharge_PIC_LongCylinder_T) SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder >;
%template(SpaceCharge_PIC_HorizontalPlates_T) SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates >;

%feature("docstring") SpaceCharge_PIC_LongCylinder "
Particle-in-cell space charge inside a long grounded round pipe of a given
radius (image charges on the pipe wall), for a bunch near its axis.";
class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder > {
 public:
  // Mesh nodes per axis (omitted: 16) and the pipe radius in m (omitted: 1 m).
  %feature("docstring") SpaceCharge_PIC_LongCylinder "SpaceCharge_PIC_LongCylinder(Nx=16, Ny=16, Nz=16, aperture_m=1.0): mesh nodes per axis and the pipe radius aperture_m [m] (positive, infinite for free space; else ValueError).";
  SpaceCharge_PIC_LongCylinder(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, double aperture_m = 1.0);
  virtual ~SpaceCharge_PIC_LongCylinder();
  %feature("docstring") set_aperture "Sets the pipe radius radius_m [m] (positive, infinite for free space); one that is not positive raises ValueError and keeps the old radius.";
  void set_aperture(double radius_m);
  %feature("docstring") get_aperture "Returns the pipe radius [m].";
  double get_aperture() const;
};

%feature("docstring") SpaceCharge_PIC_HorizontalPlates "
Particle-in-cell space charge between two grounded horizontal plates at
y = +-half_gap (image charges on both plates).";
class SpaceCharge_PIC_HorizontalPlates : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates > {
 public:
  // Mesh nodes per axis (omitted: 16) and the half gap in m (omitted: 1 m).
  %feature("docstring") SpaceCharge_PIC_HorizontalPlates "SpaceCharge_PIC_HorizontalPlates(Nx=16, Ny=16, Nz=16, half_gap_m=1.0): mesh nodes per axis and the half gap half_gap_m [m] (positive, infinite for free space; else ValueError).";
  SpaceCharge_PIC_HorizontalPlates(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, double half_gap_m = 1.0);
  virtual ~SpaceCharge_PIC_HorizontalPlates();
  %feature("docstring") set_half_gap "Sets the half gap between the plates half_gap_m [m] (positive, infinite for free space); one that is not positive raises ValueError and keeps the old gap.";
  void set_half_gap(double half_gap_m);
  %feature("docstring") get_half_gap "Returns the half gap between the plates [m].";
  double get_half_gap() const;
};
