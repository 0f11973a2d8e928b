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
"ShortRangeWakefield(a_m=1.0, g_m=1.0, L_m=1.0): one cell.
ShortRangeWakefield(a_m, g_m, L_m, ncells): a tapered structure of ncells
cells (at least 1), each with a transverse offset (zero until
scatter_cells); with two or more cells the geometry follows the position
along the element that holds the effect.
a_m, g_m, L_m [m]: iris radius, gap and period of the cell; for the tapered
form arrays of the values at the entrance and at the exit (the first two
values are read).  Each must be positive and finite (RuntimeError
otherwise).";

%feature("docstring") ShortRangeWakefield::set_nbins
"Sets the bins along the bunch: the bin count becomes c - 1, c the smallest
power of two above n (63 stays 63, 64 becomes 127), with c bin nodes.";

%feature("docstring") ShortRangeWakefield::get_nbins
"Returns the bin count c - 1 (c bin nodes along the bunch).";

%feature("docstring") ShortRangeWakefield::get_ncells
"Returns the number of cells of the structure.";

%feature("docstring") ShortRangeWakefield::scatter_cells
"New random transverse offsets of the cells from the process-wide generator,
uniform in [-dx/2, dx/2) and [-dy/2, dy/2); all horizontal offsets are
drawn before the vertical ones.
dx_mm, dy_mm [mm]: the full widths of the horizontal and vertical spreads.";

%feature("docstring") ShortRangeWakefield::w_long
"The longitudinal wake of the current geometry; 0 ahead of the source
(s > 0), half the limit at s = 0.
s_m [m]: the distance from the source, negative behind it.
Returns the wake per unit charge [V/pC/m].";

%feature("docstring") ShortRangeWakefield::w_transv
"The transverse wake of the current geometry, negative behind the source;
0 at and ahead of it (s >= 0).
s_m [m]: the distance from the source, negative behind it.
Returns the wake per unit charge and offset [V/pC/m/mm].";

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
"LongRangeWakefield(A, f1, Q[, polarization][, S_start_m, S_end_m]): mode
tables of one shape, 2-D arrays of a row per section and a column per mode
(or 1-D arrays of one section); tables of different shapes are refused.
A [V/pC/m/mm]: the amplitudes.
f1 [GHz]: the frequencies.
Q [1]: the quality factors.
polarization [deg]: the angles of the deflecting planes from the horizontal;
omitted: NaN, every mode acts in both planes.
S_start_m, S_end_m [m]: the span along the element that the sections divide
into equal parts; omitted: 0 and -1, the element's whole length.";

%feature("docstring") LongRangeWakefield::set_nbins
"Sets the bins along a single bunch: the bin count becomes c - 1, c the
smallest power of two above n (63 stays 63, 64 becomes 127).";

%feature("docstring") LongRangeWakefield::get_nbins
"Returns the bin count c - 1 (c bin nodes along the bunch).";

%feature("docstring") LongRangeWakefield::w_transv
"The structure-averaged transverse wake: the mean over the sections of the
mode sums, polarization ignored; 0 for s >= 0, NaN for tables without rows.
s_m [m]: the distance from the source, negative behind it.
Returns the wake per unit charge and offset [V/pC/m/mm].";

%feature("docstring") LongRangeWakefield::compute_force
"compute_force(F, beam, S_mm, dS_mm[, selector]) or compute_force(F, bunch, S_mm, dS_mm[, selector])

The transverse long-range forces written into F [MeV/m] (third column 0):
for a Beam, F is a wrapped std::valarray<MatrixNd> and receives one matrix
per bunch (in a train of two or more bunches each bunch kicks the particles
of the bunches arriving after its centroid); for a bunch, F is a wrapped
MatrixNd of one row of three per particle record.  The module makes neither
(CollectiveEffect.compute_force gives a force array).
S_mm [mm]: the position of the step, which picks the section; dS_mm [mm]:
its length, not used.
dt_mm [mm/c]: the time step of compute_force(F, bunchT, dt_mm); a time-based
bunch gets zero rows and the message that long-range wakes do not apply to
it.
selector: the particles that take part (default: the alive ones).
Returns an empty Beam or bunch.";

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

%define ZELVO_WAKE_TABLE_TEXT
"  The first point of each table is the wake at distance 0, which every bin
feels in full from its own charge: a table whose first point is the wake just
behind the source, W(0+), overstates the loss by about 1/nbins; give W(0+)/2
there (a charge sees half its own wake at zero distance).  Signs: a particle
of charge Q gets -Q V/10^6 MeV/m from a wake potential V (V/m), so a positive
Wl decelerates a particle of the sign of the source, and a positive Wt pushes
it away from the source's offset (towards the opposite side)."
%enddef

%feature("docstring") Wakefield_1d< Mesh1d_LINT >
"Wakefield given by tables (a collective effect), read by linear
interpolation: a transverse wake Wt (V/pC/m/mm) and a longitudinal wake Wl
(V/pC/m), point i at the distance i hz behind the source (hz in m).  A single
bunch feels its own binned wake; in an s-based train of two or more bunches
each bunch acts, as a point charge at its centroid, on the bunches behind it."
ZELVO_WAKE_TABLE_TEXT;

%feature("docstring") Wakefield_1d< Mesh1d_CINT >
"Wakefield given by tables (a collective effect), read by a cubic B-spline:
a transverse wake Wt (V/pC/m/mm) and a longitudinal wake Wl (V/pC/m), point i
at the distance i hz behind the source (hz in m).  A single bunch feels its
own binned wake; in an s-based train of two or more bunches each bunch acts,
as a point charge at its centroid, on the bunches behind it."
ZELVO_WAKE_TABLE_TEXT;

%feature("docstring") Wakefield_1d::Wakefield_1d
"Wakefield_1d(Wt, Wl, hz_m[, nbins]), Wakefield_1d(Wt, hz_m[, nbins]) or
Wakefield_1d(nbins=63), and the same forms of Wakefield_1d_CINT: tables as
1-D arrays, point i at i hz behind the source; a table not given is zero.
Wt [V/pC/m/mm]: the transverse wake; positive pushes a trailing particle of
the source's sign away from the source's offset.
Wl [V/pC/m]: the longitudinal wake; positive decelerates; point 0 is felt in
full by every bin's own charge, so give W(0+)/2 there.
hz_m [m]: the step of both tables.
nbins: the bins along the bunch (63 unless given).";

%feature("docstring") Wakefield_1d::set_nbins
"Sets the bins along the bunch: the bin count becomes c - 1, c the smallest
power of two above n (63 stays 63, 64 becomes 127).";

%feature("docstring") Wakefield_1d::get_nbins
"Returns the bin count c - 1 (c bin nodes along the bunch).";

%feature("docstring") Wakefield_1d::set_hz
"Sets the step of both tables, stored unchanged.
hz_m [m]: the step.";

%feature("docstring") Wakefield_1d::get_hz
"Returns the step of both tables [m].";

%feature("docstring") Wakefield_1d::w_long
"The longitudinal table at s: point 0 at s = 0, 0 ahead of the source and
beyond the table.
s_m [m]: the distance from the source, negative behind it.
Returns the wake per unit charge [V/pC/m].";

%feature("docstring") Wakefield_1d::w_transv
"The transverse table at s: point 0 at s = 0, 0 ahead of the source and
beyond the table.
s_m [m]: the distance from the source, negative behind it.
Returns the wake per unit charge and offset [V/pC/m/mm].";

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
