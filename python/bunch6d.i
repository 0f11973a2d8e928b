// The s-based bunch: the macro-particles of an s-based beamline at one
// position S (m), with a coasting length (mm; 0 when bunched).  A value
// class: its proxies own their bunch.  Particles handed out (get_particle,
// indexing, iteration) are borrowed proxies of the records inside the bunch
// (borrowed_proxies.i): they keep the bunch alive, read and write it in
// place, and raise ReferenceError once the list no longer reaches their
// index.  Units as in beam/bunch6d.hpp: mm, mrad, mm/c, MeV/c, MeV/c^2,
// elementary charges; S and the length of drift and kick in metres, the
// length of apply_force in mm.  Phase-space matrices are (rows, columns)
// arrays, one row per particle.

%{
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt_generator.hpp"
#include "beam/bunch_twiss.hpp"
%}

ZELVO_VALUE_CLASS(Bunch6d)

%apply char const * NONE_ALLOWED { char const * description };

// Positions of records: get_particle counts like size(), indexing like
// Python's len(); neither counts from the end.
%typemap(check, noblock=1) size_t index {
  if ($1 >= arg1->size()) SWIG_exception_fail(SWIG_IndexError, "error: index out of range");
}
%typemap(check, noblock=1) int index {
  if ($1 < 0 || (std::size_t)$1 >= arg1->size()) SWIG_exception_fail(SWIG_IndexError, "error: index out of range");
}

ZELVO_RECORD_RESULTS(Particle, zelvo_python::particles_of_Bunch6d)

// Methods that move or free the particle records.
ZELVO_CHANGES_STORAGE(Bunch6d, resize)
ZELVO_CHANGES_STORAGE(Bunch6d, clear)
ZELVO_CHANGES_STORAGE(Bunch6d, append)
ZELVO_CHANGES_STORAGE(Bunch6d, set_phase_space)
ZELVO_CHANGES_STORAGE(Bunch6d, load)

%feature("docstring") Bunch6d "
An s-based bunch: macro-particles (Particle records) at one position S [m]
along a beamline, with a coasting length [mm] (0 when bunched) and the list
of particles taken out as lost.  Coordinates x [mm], xp [mrad], y [mm],
yp [mrad], t [mm/c], Pc [MeV/c].  A value: tracking returns new bunches and
leaves its argument alone.  Indexing, get_particle and iteration give the
records inside the bunch (writing to them changes the bunch).";
class Bunch6d {
 public:
  %feature("docstring") S "Position of the bunch along the beamline [m].";
  double S;

  // In the order of the overload texts; see beam/bunch6d.hpp for each.
  %feature("docstring") Bunch6d "
Bunch6d(n=0): n records with mass, charge and coordinates 0.
Bunch6d(mass, population, Q, M): one particle per row of
M [mm, mrad, mm, mrad, mm/c, MeV/c], 6 or 7 columns x, xp, y, yp, t, Pc
(and an id); mass [MeV/c^2], Q [e] the charge of
one particle, population [1] the real particles of the whole bunch (each record holds
population/rows).
Bunch6d(mass, population, Q, P_ref, twiss, N, cutoff=0): N particles sampled
from the Bunch6d_twiss record around the reference momentum P_ref [MeV/c];
cutoff [1] > 0 redraws deviates beyond cutoff rms; record 0 is the reference
particle.
Bunch6d(M, S_m=0): one particle per row of M [mm, mrad, mm, mrad, mm/c,
MeV/c, MeV/c^2, e, 1, 1], columns x, xp, y, yp, t, Pc, mass, Q[, N][, id],
at the position S_m [m]; a matrix with rows and fewer than 8 columns
raises ValueError.
Bunch6d(generator, N): N particles of a cathode Bunch6dT_Generator; a
generator without cathode, or one whose settings it refuses (no q_total
[nC], say), raises ValueError with the reason.
Bunch6d(filename): the bunch read from a file written by save, as load reads it;
a file that cannot be opened raises OSError, one that holds no bunch
ValueError, with load's reason.";
  Bunch6d(size_t n = 0);
  Bunch6d(double mass, double population, double Q, MatrixNd const & M);
  Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t N, double cutoff = 0.0);
  Bunch6d(MatrixNd const & M, double S_m = 0);
  Bunch6d(Bunch6dT_Generator const & g, size_t N);
  Bunch6d(std::string const & filename);

  %feature("docstring") resize "Keeps the first n records, or appends records with zero mass, charge and coordinates up to n.";
  void resize(size_t n);
  %feature("docstring") clear "Removes every particle and sets S and the coasting length to 0; the lost-particle list is kept.";
  void clear();
  %feature("docstring") size "Returns the number of particle records, alive or lost.";
  size_t size() const;
  %feature("docstring") set_lifetime "Gives every particle not marked lost a lifetime drawn from the exponential distribution of mean mean_mm [mm/c] (the module's random generator).";
  void set_lifetime(double mean_mm);
  %feature("docstring") set_polarization "
Spins of the alive particles, each given the anomalous magnetic
moment a [1] ((g-2)/2; NaN: no spin tracking).
set_polarization(a, M): explicit spins, M [1] of 3 columns (Sx, Sy, Sz), one
row per alive particle or one row for all, cut to unit length.
set_polarization(a, P): a fraction P [1] (0 to 1) points along y, the rest
spread uniformly over the sphere.
set_polarization(a, P, x, y, z): the same along the direction x, y, z [1].";
  void set_polarization(double a, MatrixNd const & M);
  void set_polarization(double a, double P);
  void set_polarization(double a, double P, double x, double y, double z);
  %feature("docstring") displaced "
A copy of the alive particles moved as a rigid body: turned by Rz(az) Ry(ay)
Rx(ax), shifted by dx_mm, dy_mm, dz_mm [mm], flown straight back to the
plane z = 0 and on for dt_mm [mm/c] (default 0).
az_mrad, ax_mrad, ay_mrad [mrad]: roll, pitch and yaw (the pitch first).
Returns the new Bunch6d; this bunch is unchanged.";
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm) const;
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm) const;
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm, double az_mrad, double ax_mrad,
                    double ay_mrad) const;
  %feature("docstring") append "
append(other): appends copies of all records of the Bunch6d other.
append(M): appends one particle per row of M with the columns x [mm],
xp [mrad], y [mm], yp [mrad], t [mm/c], Pc [MeV/c], mass [MeV/c^2], Q [e][, N,
id]; a matrix with rows and fewer than 8 columns raises ValueError and
changes nothing.";
  void append(Bunch6d const & other);
  void append(MatrixNd const & M);
  %feature("docstring") coasting "Returns the coasting length [mm]: the longitudinal period of a coasting beam, 0 for a bunched one.";
  double coasting() const;
  %feature("docstring") set_coasting "Sets the coasting length length_mm [mm] (0: a bunched beam).";
  void set_coasting(double length_mm);
  %feature("docstring") set_phase_space "
Replaces the particles by the rows of M [mm, mrad, mm, mrad, mm/c, MeV/c]:
6 or 7 columns (x, xp, y, yp, t, Pc[, id]) keep mass, Q and N; 8 or
more columns are x, xp, y, yp, t, Pc, mass [MeV/c^2], Q [e][, N][, S_lost
(m)][, id].  Another matrix (fewer than 6 columns, or none at all) raises
ValueError and changes nothing.";
  void set_phase_space(MatrixNd const & M);
  %feature("docstring") set_S "Sets the position of the bunch S_m [m].";
  void set_S(double S_m);
  %feature("docstring") get_particle "Returns the particle record at index (0 to size() - 1), alive or lost, as a Particle that refers to the record inside the bunch; IndexError beyond.";
  Particle const & get_particle(size_t index) const;
  Particle & get_particle(size_t index);
  %feature("docstring") get_t_mean "Returns the N-weighted mean arrival time of the alive particles [mm/c] (0 when there is none).";
  double get_t_mean() const;
  %feature("docstring") get_t_min "Returns the smallest arrival time of the alive particles [mm/c] (+inf when there is none).";
  double get_t_min() const;
  %feature("docstring") get_t_max "Returns the largest arrival time of the alive particles [mm/c] (-inf when there is none).";
  double get_t_max() const;
  %feature("docstring") get_S "Returns the position of the bunch [m].";
  double get_S() const;
  %feature("docstring") get_average_particle "Returns a Particle holding the unweighted means of mass, Q, N, x, xp, y, yp, t and Pc of the alive particles (all 0 when there is none).";
  Particle get_average_particle(ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") get_reference_particle "Copies the first alive particle with id 0 into the Particle out and returns True; otherwise out becomes the average of the alive particles and the result is False.";
  bool get_reference_particle(Particle & out) const;
  %feature("docstring") get_bunch_temperature "Returns the temperature measure (x, y, z) of the alive particles, a (3, 1) array [MeV] ((0, 0, 0) without alive particles).";
  StaticVector<3> get_bunch_temperature();
  %feature("docstring") get_phase_space "
One row per particle and one column per '%' token of format, such as
'%x %xp %y %yp %t %Pc' (the default): x, y [mm], xp, yp [mrad], t [mm/c],
Pc, P, Px, Py, Pz [MeV/c], E, K [MeV], m, Q, N, id, px, py, pz, pt [per
mille of the reference momentum], Vx, Vy, Vz [c], Sx, Sy, Sz, S [mm],
lifetime [mm/c], deg@<MHz> (the RF phase of t, degrees), ...; a number
between tokens gives a constant column.  selection 'good' (the default)
exports the alive particles, 'all' every record (those lost with NaN).
A token that is none of these ('%sigma', '%xpp', '%deg@' without its
frequency) raises ValueError.
Returns the (rows, columns) array [the units of the tokens].";
  MatrixNd get_phase_space(char const * format = "%x %xp %y %yp %t %Pc", char const * selection = "good") const;
  %feature("docstring") get_population "Returns the real particles of the alive particles, the sum of their N [1].";
  double get_population(ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") get_ngood "Returns the number of alive particles.";
  size_t get_ngood(ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") get_nlost "Returns the number of records that are not alive (lost, or lifetime run out).";
  size_t get_nlost() const;
  %feature("docstring") get_total_charge "Returns the charge of the alive particles, the sum of Q N [e] (divide by nC for nC).";
  double get_total_charge(ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") get_info "Returns the statistics of the alive particles as a Bunch6d_info record (S, means, rms sizes, emittances, Twiss functions, ...).";
  Bunch6d_info get_info(ParticleSelector const & sel = ParticleSelector()) const;
  // Forces: one row (Fx, Fy, Fz), MeV/m, per record; a matrix of another
  // shape raises RuntimeError and changes nothing.
  %feature("docstring") apply_force "
Moves the alive particles under the forces F over a path of L_mm [mm]
(positions, times, lifetimes and momenta), then advances S by L_mm/1000.
F [MeV/m]: one row (Fx, Fy, Fz) per record, the force on one real particle;
a NaN in the first column marks the particle lost.";
  void apply_force(MatrixNd const & F, double L_mm);
  %feature("docstring") kick "
Changes the momenta of the alive particles by the forces F acting over a
path of L_m [m]; positions, times and S stay.  F [MeV/m]: one row (Fx, Fy,
Fz) per record; a NaN in the first column marks the particle lost.";
  void kick(MatrixNd const & F, double L_m);
  %feature("docstring") drift "Moves the alive particles through a field-free drift of L_m [m] and advances S by L_m.";
  void drift(double L_m);
  %feature("docstring") load "Replaces the bunch by the one in the file filename (written by save); True on success, otherwise the reason is printed and the bunch stays as it was.  A beam file is refused as such, and an SDDS or DST file (written by save_as_sdds_file or save_as_dst_file for other codes) as not a Zelvo file.  A file saved by a Bunch6dT cannot be told apart (the format records no kind) and loads without a word: its t [mm/c] becomes S [m], and X, Px, Y, Py, Z, Pz, t_lost are read as x, xp, y, yp, t, Pc, S_lost.";
  bool load(char const * filename);
  %feature("docstring") save "Writes the bunch to the file filename in the binary bunch format (S, coasting length, and per particle mass, Q, N, coordinates, S_lost, id, pdg_id); True when the whole file was written.";
  bool save(char const * filename) const;
  %feature("docstring") save_as_dst_file "
Writes the alive particles as a binary DST file for the RF frequency
frequency_MHz [MHz] (0, NaN or infinite: refused, False); True when the whole
file was written.  The phase of a particle is that of its own time t,
2 pi f t (no reference particle is used), wrapped into (-2 pi, 2 pi).
DST layout (binary, host byte order, 31 + 48 N bytes): the bytes 0xFD and
'P', the int32 row count N, the float64 beam current 0, the float64 RF
frequency [MHz] as given, the byte 'T', N rows of six float64 (x [cm],
x' [rad], y [cm], y' [rad], phase [rad], kinetic energy [MeV]), then the
float64 mass [MeV/c^2] of the bunch's first record; with no particle alive
the file is empty.";
  bool save_as_dst_file(char const * filename, double frequency_MHz) const;
  %feature("docstring") save_as_sdds_file "
Writes the alive particles as an ASCII SDDS file (protocol 1, one page,
numbers with ten significant digits) with the text description (None: a
default text naming the program and its version); True when the whole file
was written.  Parameters: prps the description, t0 [ns] the time of the
reference particle (the record of id 0 when alive, else the centroid: with a
warning when that record is lost, silently for a bunch without one), z0 [m] the bunch's S, p0 [MeV/c] the reference momentum, Q [nC] the
charge of the alive particles.  Columns, a row per alive particle: x [mm],
xp [mrad], y [mm], yp [mrad], z [mm] (1000 S on every row), E [MeV] the total
energy, t [s], px, py, pz [MeV/c] the momentum components, p [MeV/c] its
magnitude, ID the row's index from 0.";
  bool save_as_sdds_file(char const * filename, char const * description = nullptr) const;

  %extend {
    %feature("docstring") __getitem__ "bunch[index]: the particle record at index (0 to len - 1) as a Particle that refers to the record inside the bunch; IndexError beyond.";
    Particle & __getitem__(int index) { return $self->get_particle((size_t)index); }
    %feature("docstring") __len__ "len(bunch): the number of particle records, alive or lost.";
    int __len__() { return zelvo_python::python_length($self->size()); }
    %feature("docstring") __iter__ "Iterates over the particle records in order, each a Particle that refers to the record inside the bunch.";
    void __iter__() { (void)$self; }
  }
};

ZELVO_RECORD_RESULTS_END(Particle)

%feature("docstring") Bunch6d_QR "
A bunch of N particles sampled from the Bunch6d_twiss record twiss with
quasi-random numbers (equal arguments give equal bunches): mass [MeV/c^2],
population [1] the real particles of the whole bunch, Q [e] the charge of
one particle, P_ref [MeV/c] the reference momentum, cutoff [1] > 0 the
truncation in rms.
Returns the new Bunch6d.";
Bunch6d Bunch6d_QR(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, size_t N,
                   double cutoff = 0.0);
