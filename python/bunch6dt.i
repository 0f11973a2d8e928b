// The time-based bunch: macro-particles (ParticleT) at one bunch time t
// (mm/c), each with its own emission and absorption times, with a coasting
// length (mm).  A value class: its proxies own their bunch.  Particles handed
// out (get_particle, indexing, iteration) are borrowed proxies of the records
// inside the bunch, as for Bunch6d.  Units as in beam/bunch6dt.hpp: mm, MeV/c,
// MeV/c^2, elementary charges, every time in mm/c, forces in MeV/m; the S
// queries answer in metres and the S of the conversion from a Bunch6d is in
// metres.

%{
#include "beam/bunch6dt.hpp"
#include "beam/bunch6dt_generator.hpp"
#include "beam/bunch_twiss.hpp"
#include "numerics/frame.hpp"
%}

ZELVO_VALUE_CLASS(Bunch6dT)

ZELVO_RECORD_RESULTS(ParticleT, zelvo_python::particles_of_Bunch6dT)

// Methods that move or free the particle records.
ZELVO_CHANGES_STORAGE(Bunch6dT, resize)
ZELVO_CHANGES_STORAGE(Bunch6dT, clear)
ZELVO_CHANGES_STORAGE(Bunch6dT, append)
ZELVO_CHANGES_STORAGE(Bunch6dT, set_phase_space)
ZELVO_CHANGES_STORAGE(Bunch6dT, load)

%feature("docstring") Bunch6dT "
A time-based bunch: macro-particles (ParticleT records) at one
time t [mm/c], each with its own emission and absorption times, with a
coasting length [mm] and the list of particles taken out as lost.
Coordinates X, Y, Z [mm], Px, Py, Pz [MeV/c].  A value, tracked in a Volume.  Indexing,
get_particle and iteration give the records inside the bunch.";
class Bunch6dT {
 public:
  %feature("docstring") t "Time of the bunch [mm/c].";
  double t;

  // In the order of the overload texts; see beam/bunch6dt.hpp for each.
  %feature("docstring") Bunch6dT "
Bunch6dT(n=0): n records with mass, charge and coordinates 0.
Bunch6dT(mass, population, Q, M): one particle per row of M, whose 6 or 7
columns are X [mm], Px [MeV/c], Y [mm], Py [MeV/c], Z [mm], Pz [MeV/c]
(and an id); mass [MeV/c^2], Q [e] the charge of
one particle, population [1] the real particles of the whole bunch.
Bunch6dT(mass, population, Q, P_ref, twiss, N, cutoff=0): N particles sampled
from the Bunch6dT_twiss record around P_ref [MeV/c]; cutoff [1] > 0 redraws
deviates beyond cutoff rms.
Bunch6dT(M): one particle per row of X, Px, Y, Py, Z, Pz, mass, Q[, N][, t0
(mm/c)][, id], in the units above.
Bunch6dT(generator, N): N particles of a Bunch6dT_Generator; settings it
refuses (no q_total [nC], say) raise ValueError with the reason.
Bunch6dT(bunch, S_m=NaN, backward=False): the Bunch6d bunch placed on the
plane Z = 1000 S_m mm (S_m [m]; NaN: the bunch's own S); forward, each t
becomes an emission time, backward an absorption time.
Bunch6dT(bunch, frame, backward=False): the same on the plane z = 0 of the
Frame frame.
Bunch6dT(filename): the bunch read from a file written by save, as load reads it;
a file that cannot be opened raises OSError, one that holds no bunch
ValueError, with load's reason.";
  Bunch6dT(size_t n = 0);
  Bunch6dT(double mass, double population, double Q, MatrixNd const & M);
  Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, size_t N,
           double cutoff = 0.0);
  Bunch6dT(MatrixNd const & M);
  Bunch6dT(Bunch6dT_Generator const & g, size_t N);
  Bunch6dT(Bunch6d const & bunch, double S_m = std::numeric_limits<double>::quiet_NaN(), bool backward = false);
  Bunch6dT(Bunch6d const & bunch, Frame const & frame, bool backward = false);
  Bunch6dT(std::string const & filename);

  %feature("docstring") resize "Keeps the first n records, or appends records with zero mass, charge and coordinates up to n.";
  void resize(size_t n);
  %feature("docstring") clear "Removes every particle and sets t and the coasting length to 0; the lost-particle list is kept.";
  void clear();
  %feature("docstring") size "Returns the number of particle records, alive or lost.";
  size_t size() const;
  %feature("docstring") displaced "
A copy of the alive particles moved as a rigid body: turned by Rz(az) Ry(ay)
Rx(ax) (az_mrad, ax_mrad, ay_mrad [mrad]: roll, pitch and yaw, the pitch
first) and shifted by dx_mm, dy_mm, dz_mm [mm]; the copy's time is t +
dt_mm, dt_mm [mm/c] (default 0).
Returns the new Bunch6dT; this bunch is unchanged.";
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm) const;
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm) const;
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm, double az_mrad, double ax_mrad,
                     double ay_mrad) const;
  %feature("docstring") append "
append(other): appends copies of all records of the Bunch6dT other.
append(M): appends one particle per row of M with the columns X [mm],
Px [MeV/c], Y [mm], Py [MeV/c], Z [mm], Pz [MeV/c], mass [MeV/c^2], Q [e][, N,
t0, id].";
  void append(Bunch6dT const & other);
  void append(MatrixNd const & M);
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
  %feature("docstring") coasting "Returns the coasting length [mm]: the longitudinal period of a coasting beam, 0 for a bunched one.";
  double coasting() const;
  %feature("docstring") set_coasting "Sets the coasting length length_mm [mm] (0: a bunched beam).";
  void set_coasting(double length_mm);
  %feature("docstring") get_info "Returns the statistics of the alive particles as a Bunch6dT_info record (t, means, rms sizes, emittances, Twiss functions, ...).";
  Bunch6dT_info get_info(ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") set_phase_space "Replaces the particles by the rows of a 6- or 7-column M [mm, MeV/c, mm, MeV/c, mm, MeV/c, id]: X, Px, Y, Py, Z, Pz and the id; the other fields of the records are kept.";
  void set_phase_space(MatrixNd const & M);
  %feature("docstring") get_particle "Returns the particle record at index (0 to size() - 1), alive or lost, as a ParticleT that refers to the record inside the bunch; IndexError beyond.";
  ParticleT const & get_particle(size_t index) const;
  ParticleT & get_particle(size_t index);
  %feature("docstring") get_S_min "Returns the smallest Z of the alive particles as a position [m] (+inf when none is alive).";
  double get_S_min() const;
  %feature("docstring") get_S_max "Returns the largest Z of the alive particles as a position [m] (-inf when none is alive).";
  double get_S_max() const;
  %feature("docstring") get_S_mean "
Returns the plane S [m] at which the alive particles, moving straight at
their velocities, arrive on average at the bunch time shifted
by dt_mm [mm/c] (0 when that has no answer).";
  double get_S_mean(double const dt_mm = 0) const;
  %feature("docstring") get_t "Returns the time of the bunch [mm/c].";
  double get_t() const;
  %feature("docstring") get_average_particle "Returns a ParticleT holding the means of mass, Q, N, X, Px, Y, Py, Z, Pz, t0 and t1 of the alive particles.";
  ParticleT get_average_particle(ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") get_reference_particle "Copies the first alive particle with id 0 into the ParticleT out and returns True; otherwise out becomes the average of the alive particles and the result is False.";
  bool get_reference_particle(ParticleT & out, ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") get_bunch_temperature "Returns the temperature measure (x, y, z) of the alive particles, a (3, 1) array [MeV] ((0, 0, 0) without alive particles).";
  StaticVector<3> get_bunch_temperature();
  %feature("docstring") get_phase_space "
One row per particle and one column per '%' token of format, such as
'%X %Px %Y %Py %Z %Pz' (the default): X, Y, Z [mm],
Px, Py, Pz, Pc, P [MeV/c], E, K [MeV], m, Q, N, id, t0, t1 [mm/c], px, py, pz [per mille of
the reference momentum], xp, yp [mrad], Vx, Vy, Vz [c], Sx, Sy, Sz, ...; a
number between tokens gives a constant column.  selection 'good' (the
default) exports the alive particles, 'all' every record.  A token that is
none of these ('%sigma', '%xpp', '%x': a Bunch6d token) raises ValueError.
Returns the (rows, columns) array [the units of the tokens].";
  MatrixNd get_phase_space(char const * format = "%X %Px %Y %Py %Z %Pz", char const * selection = "good") const;
  %feature("docstring") get_population "Returns the real particles of the alive particles, the sum of their N [1].";
  double get_population(ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") get_ngood "Returns the number of alive particles.";
  size_t get_ngood(ParticleSelector const & sel = ParticleSelector()) const;
  %feature("docstring") get_nlost "Returns the number of records that are not alive (lost, or lifetime run out).";
  size_t get_nlost() const;
  %feature("docstring") get_total_charge "Returns the charge of the alive particles, the sum of Q N [e].";
  double get_total_charge(ParticleSelector const & sel = ParticleSelector()) const;
  // Forces: one row (Fx, Fy, Fz), MeV/m, per record; a matrix of another
  // shape raises RuntimeError and changes nothing.
  %feature("docstring") apply_force "
Moves the alive particles under the constant forces F for the
time dt_mm [mm/c] (second order in dt: positions, momenta, lifetimes), then advances
the bunch time by dt_mm.  F [MeV/m]: one row (Fx, Fy, Fz) per record; a NaN
in the first column marks the particle lost.";
  void apply_force(MatrixNd const & F, double dt_mm, ParticleSelector const & sel = ParticleSelector());
  %feature("docstring") kick "
Changes the momenta of the alive particles by F dt/1000 for the forces F
acting during dt_mm [mm/c]; positions and the time stay.  F [MeV/m]: one row
(Fx, Fy, Fz) per record; a NaN in the first column marks the particle lost.";
  void kick(MatrixNd const & F, double dt_mm, ParticleSelector const & sel = ParticleSelector());
  %feature("docstring") drift "Moves the alive particles in straight lines for the time dt_mm [mm/c] and advances the bunch time by dt_mm.";
  void drift(double dt_mm);
  %feature("docstring") load "Replaces the bunch by the one in the file filename (written by save); True on success, otherwise the reason is printed and the bunch stays as it was.  A beam file is refused as such, and an SDDS or DST file (written by save_as_sdds_file or save_as_dst_file for other codes) as not a Zelvo file.  A file saved by a Bunch6d cannot be told apart (the format records no kind) and loads without a word: its S [m] becomes t [mm/c], and x, xp, y, yp, t, Pc, S_lost are read as X, Px, Y, Py, Z, Pz, t_lost.";
  bool load(char const * filename);
  %feature("docstring") save "Writes the bunch to the file filename in the binary bunch format (t, coasting length, and per particle mass, Q, N, coordinates, t_lost, id, pdg_id); True when the whole file was written.";
  bool save(char const * filename) const;
  %feature("docstring") save_as_dst_file "
Writes the alive particles as a binary DST file for the RF frequency
frequency_MHz [MHz] (0, NaN or infinite: refused, False); True when the whole
file was written.  x and y are the particles' X and Y at the bunch time; the
phase is that of the time by which a particle leads the reference particle
(the record of id 0 when alive, else the centroid: with a warning when that
record is lost, silently for a bunch without one), 2 pi f (Z0 - Z)/(beta_z c), wrapped into (-2 pi, 2 pi).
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
was written.  Parameters: prps the description, t0 [ns] the bunch time, z0 [m]
the Z of the reference particle (the record of id 0 when alive, else the
centroid: with a warning when that record is lost, silently for a bunch
without one), p0 [MeV/c] its momentum, Q [nC] the charge of the
alive particles.  Columns, a row per alive particle: x [mm] X, xp [mrad]
1000 Px/Pz, y [mm] Y, yp [mrad] 1000 Py/Pz, z [mm] Z, E [MeV] the total
energy, t [s] the bunch time on every row, px, py, pz [MeV/c] Px, Py, Pz,
p [MeV/c] the momentum's magnitude, ID the row's index from 0.";
  bool save_as_sdds_file(char const * filename, char const * description = nullptr) const;

  %extend {
    %feature("docstring") __getitem__ "bunch[index]: the particle record at index (0 to len - 1) as a ParticleT that refers to the record inside the bunch; IndexError beyond.";
    ParticleT & __getitem__(int index) { return $self->get_particle((size_t)index); }
    %feature("docstring") __len__ "len(bunch): the number of particle records, alive or lost.";
    int __len__() { return zelvo_python::python_length($self->size()); }
    %feature("docstring") __iter__ "Iterates over the particle records in order, each a ParticleT that refers to the record inside the bunch.";
    void __iter__() { (void)$self; }
  }
};

ZELVO_RECORD_RESULTS_END(ParticleT)
