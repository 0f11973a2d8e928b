// Wakefields: collective effects attached to an element (add_collective_effect,
// with set_cfx_nsteps), a lattice or a volume.
//   ShortRangeWakefield  analytic short-range wake of a periodic structure
//                        (iris radius a, gap g, period L), optionally tapered
//                        over its cells, with random cell offsets
//   LongRangeWakefield   transverse wake of resonant dipole modes per section
//                        of a structure, within a bunch and between bunches
//   Wakefield_1d, Wakefield_1d_CINT
//                        wakes given as tables (linear or cubic reading)
// Units: geometry, table steps and the wake argument s in m (negative behind
// the source); cell offsets in mm; longitudinal wakes in V/pC/m, transverse
// ones in V/pC/m/mm; forces in MeV/m.

%{
#include <valarray>

#include "effects/long_range_wakefield.hpp"
#include "effects/short_range_wakefield.hpp"
#include "effects/wakefield_1d.hpp"
%}

// The table meshes are names only at this interface, so that the classes read
// as Wakefield_1d< Mesh1d_CINT > in argument errors.
class Mesh1d_CINT;
class Mesh1d_LINT;

ZELVO_SHARED_CLASS(ShortRangeWakefield)
ZELVO_SHARED_CLASS(LongRangeWakefield)
ZELVO_SHARED_CLASS(Wakefield_1d< Mesh1d_LINT >)
ZELVO_SHARED_CLASS(Wakefield_1d< Mesh1d_CINT >)

// ---------------------------------------------------------------- short range

%feature("docstring") ShortRangeWakefield
"Short-range wakefield of a periodic accelerating structure (a collective
effect): closed-form wakes of a structure of iris radius a, gap g and period
L (m), binned and convolved along each bunch.  Longitudinal wake
w_long(s) = exp(-sqrt(s/s0))/(27.816 a^2) V/pC/m (half at s = 0),
transverse wake w_transv(s) in V/pC/m/mm, s in m negative behind the source.
Each bunch feels its own wake only.  Tapered form: first and last cell
values of a, g, L (m) and a cell count; with two or more cells the geometry
follows the position along the element that holds the effect.";

%feature("docstring") ShortRangeWakefield::ShortRangeWakefield
"ShortRangeWakefield(a=1.0, g=1.0, L=1.0): one cell of iris radius a, gap g
and period L, all in m.
ShortRangeWakefield(a, g, L, ncells): a tapered structure; a, g, L are
arrays (entrance, exit) in m, ncells the number of cells (at least 1), each
cell with a transverse offset (mm, zero until scatter_cells).";

%feature("docstring") ShortRangeWakefield::set_nbins
"set_nbins(n): bins along the bunch; the bin count becomes c - 1, c the
smallest power of two above n (63 stays 63, 64 becomes 127).";

%feature("docstring") ShortRangeWakefield::get_nbins
"get_nbins() -> int: the bin count c - 1 (c bin nodes along the bunch).";

%feature("docstring") ShortRangeWakefield::get_ncells
"get_ncells() -> int: the number of cells of the structure.";

%feature("docstring") ShortRangeWakefield::scatter_cells
"scatter_cells(dx_mm, dy_mm): new random transverse cell offsets from the
process-wide generator, uniform in [-dx/2, dx/2) and [-dy/2, dy/2) mm; all
horizontal offsets are drawn before the vertical ones.";

%feature("docstring") ShortRangeWakefield::w_long
"w_long(s_m) -> float: longitudinal wake in V/pC/m at the distance s (m,
negative behind the source); 0 ahead (s > 0), half the limit at s = 0.";

%feature("docstring") ShortRangeWakefield::w_transv
"w_transv(s_m) -> float: transverse wake in V/pC/m/mm at the distance s (m,
negative behind the source); 0 at and ahead of the source.";

ZELVO_EFFECT_FORMS_DOCSTRING(ShortRangeWakefield)

class ShortRangeWakefield : public CollectiveEffect {
 public:
  ShortRangeWakefield(double a_m = 1, double g_m = 1, double L_m = 1);
  ShortRangeWakefield(VectorNd const & a_m, VectorNd const & g_m, VectorNd const & L_m, size_t ncells);
  virtual ~ShortRangeWakefield();
  void set_nbins(size_t n);
  size_t get_nbins() const;
  size_t get_ncells() const;
  void scatter_cells(double dx_mm, double dy_mm);
  double w_long(double s_m) const;
  double w_transv(double s_m) const;
  ZELVO_EFFECT_BUNCH_FORMS
};

// ---------------------------------------------------------------- long range

%feature("docstring") LongRangeWakefield
"Transverse long-range wakefield of the resonant dipole modes of a structure
(a collective effect): W(s) = sum of A exp(pi s/(Q lambda)) sin(2 pi s/lambda)
per mode, lambda = c/f1, s in m negative behind the source, in V/pC/m/mm.
Tables A (V/pC/m/mm), f1 (GHz), Q and polarization (degrees from the
horizontal, NaN: both planes) have a row per section of the structure and a
column per mode.  A single bunch feels its own binned wake; in a train of two
or more bunches each bunch kicks, as a point charge at its centroid, the
particles of the bunches behind it.  No longitudinal force; time-based
bunches are not supported (zero forces and a message).";

%feature("docstring") LongRangeWakefield::LongRangeWakefield
"LongRangeWakefield(A, f1, Q, polarization=NaN, S_start=0.0, S_end=-1.0):
mode tables of one shape (2-D arrays, a row per section and a column per
mode, or 1-D arrays of one section): amplitudes A in V/pC/m/mm, frequencies
f1 in GHz, quality factors Q, polarization angles in degrees (omitted: NaN,
the mode acts in both planes).  S_start and S_end (m) bound the span along
the element that the sections divide into equal parts; S_end = -1 spans the
element's length.  Tables of different shapes are refused.";

%feature("docstring") LongRangeWakefield::set_nbins
"set_nbins(n): bins along a single bunch; the bin count becomes c - 1, c the
smallest power of two above n (63 stays 63, 64 becomes 127).";

%feature("docstring") LongRangeWakefield::get_nbins
"get_nbins() -> int: the bin count c - 1 (c bin nodes along the bunch).";

%feature("docstring") LongRangeWakefield::w_transv
"w_transv(s_m) -> float: the structure-averaged transverse wake in V/pC/m/mm
at s (m, negative behind the source): the mean over the sections of the
mode sums, polarization ignored; 0 for s >= 0, NaN for tables without rows.";

%feature("docstring") LongRangeWakefield::compute_force
"compute_force(F, beam, S_mm, dS_mm[, selector]), compute_force(F, bunch, S_mm,
dS_mm[, selector]) or compute_force(F, bunchT, dt_mm)

The transverse long-range forces (MeV/m, third column 0) written into F: for
a Beam, F is a wrapped std::valarray<MatrixNd> and receives one matrix per
bunch (in a train of two or more bunches each bunch kicks the particles of the
bunches arriving after its centroid); for a bunch, F is a wrapped MatrixNd of
one row of three per particle record.  S_mm (mm) picks the section of the
structure, dS_mm (mm) is not used; a time-based bunch gets zero rows and the
message that long-range wakes do not apply to it.  selector picks the
particles that take part (default: the alive ones).  Returns an empty Beam or
bunch.";

class LongRangeWakefield : public CollectiveEffect {
 public:
  LongRangeWakefield(MatrixNd const & A, MatrixNd const & f1, MatrixNd const & Q, MatrixNd const & polarization,
                     double S_start_m, double S_end_m);
  LongRangeWakefield(MatrixNd const & A, MatrixNd const & f1, MatrixNd const & Q, double S_start_m, double S_end_m);
  LongRangeWakefield(MatrixNd const & A, MatrixNd const & f1, MatrixNd const & Q, MatrixNd const & polarization);
  LongRangeWakefield(MatrixNd const & A, MatrixNd const & f1, MatrixNd const & Q);
  virtual ~LongRangeWakefield();
  void set_nbins(size_t n);
  size_t get_nbins() const;
  double w_transv(double s_m) const;
  ZELVO_EFFECT_BEAM_FORMS
  ZELVO_EFFECT_BUNCH_FORMS
};

// ---------------------------------------------------------------- tables

%feature("docstring") Wakefield_1d< Mesh1d_LINT >
"Wakefield given by tables (a collective effect), read by linear
interpolation: a transverse wake Wt (V/pC/m/mm) and a longitudinal wake Wl
(V/pC/m), point i at the distance i hz behind the source (hz in m).  A single
bunch feels its own binned wake; in an s-based train of two or more bunches
each bunch acts, as a point charge at its centroid, on the bunches behind it.";

%feature("docstring") Wakefield_1d< Mesh1d_CINT >
"Wakefield given by tables (a collective effect), read by a cubic B-spline:
a transverse wake Wt (V/pC/m/mm) and a longitudinal wake Wl (V/pC/m), point i
at the distance i hz behind the source (hz in m).  A single bunch feels its
own binned wake; in an s-based train of two or more bunches each bunch acts,
as a point charge at its centroid, on the bunches behind it.";

%feature("docstring") Wakefield_1d::Wakefield_1d
"Wakefield_1d(Wt, Wl, hz_m, nbins=63), Wakefield_1d(Wt, hz_m, nbins=63),
Wakefield_1d(nbins=63), and the same forms of Wakefield_1d_CINT: the tables
are 1-D arrays, Wt the transverse wake in
V/pC/m/mm and Wl the longitudinal wake in V/pC/m (omitted: zero), point i at
i hz behind the source, hz in m; nbins sets the bins along the bunch.";

%feature("docstring") Wakefield_1d::set_nbins
"set_nbins(n): bins along the bunch; the bin count becomes c - 1, c the
smallest power of two above n (63 stays 63, 64 becomes 127).";

%feature("docstring") Wakefield_1d::get_nbins
"get_nbins() -> int: the bin count c - 1 (c bin nodes along the bunch).";

%feature("docstring") Wakefield_1d::set_hz
"set_hz(hz_m): the step of both tables in m, stored unchanged.";

%feature("docstring") Wakefield_1d::get_hz
"get_hz() -> float: the step of both tables in m.";

%feature("docstring") Wakefield_1d::w_long
"w_long(s_m) -> float: the longitudinal table in V/pC/m at s (m, negative
behind the source); point 0 at s = 0, 0 ahead and beyond the table.";

%feature("docstring") Wakefield_1d::w_transv
"w_transv(s_m) -> float: the transverse table in V/pC/m/mm at s (m, negative
behind the source); point 0 at s = 0, 0 ahead and beyond the table.";

template <class MESH>
class Wakefield_1d : public CollectiveEffect {
 public:
  Wakefield_1d(Mesh1d const & Wt, Mesh1d const & Wl, double hz_m, size_t nbins = 63);
  Wakefield_1d(Mesh1d const & Wt, double hz_m, size_t nbins = 63);
  Wakefield_1d(size_t nbins = 63);
  virtual ~Wakefield_1d();
  void set_nbins(size_t n);
  size_t get_nbins() const;
  void set_hz(double hz_m);
  double get_hz() const;
  double w_long(double s_m) const;
  double w_transv(double s_m) const;
};

%template(Wakefield_1d_CINT) Wakefield_1d< Mesh1d_CINT >;
%template(Wakefield_1d) Wakefield_1d< Mesh1d_LINT >;
