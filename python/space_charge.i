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

ZELVO_SHARED_CLASS(SpaceCharge)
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

class SpaceCharge {
 public:
  virtual ~SpaceCharge();
  // Forces (MeV/m) of the alive particles on each other, an (N, 3) array.
  virtual MatrixNd compute_force(Bunch6d const & bunch);
  virtual MatrixNd compute_force(Bunch6dT const & bunch);
};

class SpaceCharge_P2P : public SpaceCharge {
 public:
  SpaceCharge_P2P();
  virtual ~SpaceCharge_P2P();
  void set_Dmin(double Dmin_mm);
  double get_Dmin();
};

template <class G>
class SpaceCharge_PIC : public SpaceCharge {
 public:
  SpaceCharge_PIC(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16);
  SpaceCharge_PIC(SpaceCharge_PIC const & other);
  virtual ~SpaceCharge_PIC();
  %rename(__assign__) operator=;
  SpaceCharge_PIC & operator=(SpaceCharge_PIC const & other);

  void set_mirror(MatrixNd const & m);
  void set_mirror(double z_m);
  void set_mirror(double x_m, double y_m, double z_m, double roll, double pitch, double yaw);
  void set_mirror(double x_m, double y_m, double z_m);
  MatrixNd get_mirror() const;
  void set_smooth(double width);
  double get_smooth() const;
  void set_velocity_slices(size_t n);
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

class SpaceCharge_PIC_LongCylinder : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_LongCylinder > {
 public:
  // Mesh nodes per axis (omitted: 16) and the pipe radius in m (omitted: 1 m).
  SpaceCharge_PIC_LongCylinder(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, double aperture_m = 1.0);
  virtual ~SpaceCharge_PIC_LongCylinder();
  void set_aperture(double radius_m);
  double get_aperture() const;
};

class SpaceCharge_PIC_HorizontalPlates : public SpaceCharge_PIC< GreensFunction::IntegratedCoulomb_HorizontalPlates > {
 public:
  // Mesh nodes per axis (omitted: 16) and the half gap in m (omitted: 1 m).
  SpaceCharge_PIC_HorizontalPlates(size_t Nx = 16, size_t Ny = 16, size_t Nz = 16, double half_gap_m = 1.0);
  virtual ~SpaceCharge_PIC_HorizontalPlates();
  void set_half_gap(double half_gap_m);
  double get_half_gap() const;
};
