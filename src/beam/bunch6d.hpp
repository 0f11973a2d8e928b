#ifndef ZELVO_BEAM_BUNCH6D_HPP
#define ZELVO_BEAM_BUNCH6D_HPP

// The s-based bunch: the macro-particles that an s-based beamline tracks
// together, all taken at one longitudinal position S, plus the particles taken
// out of it as lost.  A plain value type.
//
// Units: mm, mrad, mm/c, MeV/c, MeV/c^2, elementary charges; the bunch
// position S and the loss marks S_lost of its particles are in metres.  A
// particle is alive while S_lost is NaN and its lifetime is positive; lost
// particles stay in the list, marked, until remove_lost_particles takes them
// out.
//
// Every selector argument defaults to the base ParticleSelector, which
// accepts the alive particles.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "beam/bunch6d_info.hpp"
#include "beam/bunch_twiss.hpp"
#include "beam/particle.hpp"
#include "beam/particle_selector.hpp"
#include "beam/statistics_scratch.hpp"
#include "beam/work_bounds.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/static_vector.hpp"

struct Bunch6dT_Generator;
class IStream;
class OStream;

class Bunch6d {
  std::vector<Particle> particles;  // alive and not yet removed lost records, in insertion order
  double coasting_length = 0;       // longitudinal period of a coasting beam, mm; 0 when bunched
  std::vector<Particle> lost_particles;  // what the last remove_lost_particles took out

  // Scratch of the statistics: the squared radii of the selection, written
  // by the const statistics call and meaningful only inside it.  It keeps its
  // storage (one double per record) between calls so that repeated
  // statistics do not allocate; because of it the statistics of one bunch
  // must not be computed on two threads at once.
  mutable StatisticsScratch stat_radii2;

 public:
  double S = 0;  // position of the bunch along the beamline, m

  // ------------------------------------------------------------ construction
  // n records with the record defaults (mass, Q, N and coordinates 0); more
  // than the machine's memory can hold prints the reason and throws
  // std::bad_alloc.
  explicit Bunch6d(std::size_t n = 0);
  // From a 6- or 7-column matrix (x, xp, y, yp, t, Pc[, id]) as
  // set_phase_space reads it; every particle gets this mass (MeV/c^2), this
  // charge Q (e) and N = population / rows.  Any other matrix throws the text
  // "Bunch6d() requires a 6- or 7-column matrix for its initialization\n"
  // (a char const*) before anything is built.
  Bunch6d(double mass, double population, double Q, MatrixNd const& M);
  // One particle per row of x, xp, y, yp, t, Pc, mass, Q[, N = 1][, id = row]
  // (further columns ignored), at the position S_m (m).  A matrix with rows
  // and fewer than 8 columns throws ZLV::ValueError with its reason (printed
  // on ZLV::error() too).
  explicit Bunch6d(MatrixNd const& M, double S_m = 0);
  // N macro-particles sampled from Twiss parameters (beam/bunch_twiss.hpp)
  // with normal deviates of ZLV::rng: mass (MeV/c^2), population = real
  // particles of the whole bunch (each record stands for population/N), Q
  // (e) of one particle, P_ref (MeV/c).  cutoff > 0 redraws every normal deviate
  // beyond cutoff rms; otherwise there is no truncation.  Record 0 (id 0) is
  // the reference particle at the centre of phase space with Pc = P_ref; the
  // others are centred on their mean, and each transverse plane is rescaled
  // to its exact rms emittance (alpha and beta match statistically; three
  // centred particles lie on a line and keep their drawn sizes).  S = 0.
  // Draws: x plane, y plane, then the longitudinal plane row by row; N < 2
  // draws nothing.  Without ZLV::rng (and N > 1) the reason is printed and
  // ZLV::INPUT_ERROR thrown.  Rows that no tracking can move (P_ref 0, a beta
  // or emittance that is not a number) or a charge that is not a number are
  // pointed out on ZLV::warning(), as by the matrix constructors.
  Bunch6d(double mass, double population, double Q, double P_ref, Bunch6d_twiss twiss, std::size_t N,
          double cutoff = 0.0);
  // A cathode bunch of the generator (make_bunch, beam/bunch6dt_generator.hpp):
  // x' = 1000 Px/Pz, y' = 1000 Py/Pz, t = emission time, Pc = |P|, id = row,
  // all at S = ref_zpos/1000 (ref_zpos in mm, S in m).  A generator without
  // cathode throws ZLV::ValueError "Bunch6d() can only generate cathode-like
  // beams"; a set-up the generator refuses throws ZLV::ValueError with the
  // generator's reason (both printed on ZLV::error() too).
  Bunch6d(Bunch6dT_Generator const& g, std::size_t N);
  // An empty bunch (S = 0, coasting length 0) filled by load(filename); a
  // file that cannot be opened throws ZLV::FileError, one that holds no
  // bunch record ZLV::ValueError, with load's message.
  explicit Bunch6d(std::string const& filename);
  // A copy of other (records, S, coasting length, lost list) for a run that
  // changes it: the memory of a large record list is asked for in huge pages
  // where the system gives them and first touched by every thread
  // (ZLV::parallel_for), which is most of the cost of a fresh copy, before
  // the records are copied into it.  As the copy constructor otherwise
  // (std::bad_alloc when it cannot be held).
  static Bunch6d copy_for_run(Bunch6d const& other);

  // ----------------------------------------------------------------- storage
  std::size_t size() const { return particles.size(); }
  // Record i, alive or lost; i < size() is the caller's business.
  Particle& get_particle(std::size_t i) { return particles[i]; }
  Particle const& get_particle(std::size_t i) const { return particles[i]; }
  // Drops surplus records from the end or appends records with the defaults.
  // A count beyond the machine's memory prints the reason and throws
  // std::bad_alloc (as the size constructor does), the bunch unchanged.
  void resize(std::size_t n) { particles.resize(ZLV::affordable_records<Particle>(n, "Bunch6d::resize()")); }
  // Empties the particle list and sets S and the coasting length to 0; the
  // lost-particle list is kept.
  void clear();
  // Appends copies of all records of other (alive or lost; other may be this
  // bunch); nothing else changes.
  void append(Bunch6d const& other);
  // Appends the records of Bunch6d(M): the 8-to-10-column layout above.
  void append(MatrixNd const& M);

  double get_S() const { return S; }  // m
  void set_S(double S_m) { S = S_m; }
  double coasting() const { return coasting_length; }  // mm
  void set_coasting(double length_mm) { coasting_length = length_mm; }

  // Resizes the list to the rows of M and fills it.  6 or 7 columns
  // (x, xp, y, yp, t, Pc[, id = row]): those fields, the others kept (in
  // parallel).  8 or more: x, xp, y, yp, t, Pc, mass, Q[, N = 1][, S_lost =
  // NaN][, id = row], lifetime, pdg_id and spin kept.  An empty matrix or one
  // of fewer than 6 columns throws ZLV::ValueError with its reason
  // (printed on ZLV::error() too) and changes nothing.
  void set_phase_space(MatrixNd const& M);

  // ----------------------------------------------------------------- queries
  std::size_t get_ngood(ParticleSelector const& sel = ParticleSelector()) const;
  std::size_t get_nlost() const;  // records that are not alive
  double get_population(ParticleSelector const& sel = ParticleSelector()) const;    // sum of N
  double get_total_charge(ParticleSelector const& sel = ParticleSelector()) const;  // sum of Q N, e
  // Unweighted (Kahan-summed) means of mass, Q, N, x, xp, y, yp, t and Pc of
  // the selected records, the other fields at their defaults; all nine 0 when
  // nothing is selected.
  Particle get_average_particle(ParticleSelector const& sel = ParticleSelector()) const;
  // The first record with id 0, copied to out when it is alive (true);
  // otherwise out is the average of the alive records (false).
  bool get_reference_particle(Particle& out) const;
  // Over the alive records: the N-weighted mean of t (0 when their N add up to
  // 0), the smallest and the largest t (+inf and -inf when none is alive),
  // mm/c.
  double get_t_mean() const;
  double get_t_min() const;
  double get_t_max() const;
  // Temperature measure (x, y, z) of the alive records (BunchTemperature);
  // (0, 0, 0) without alive records.
  StaticVector<3> get_bunch_temperature();

  // -------------------------------------------------------------- statistics
  // Statistics of the records sel accepts (Bunch6d_info says how they are
  // defined).  Means of position, slope, time and Pc are those of the alive
  // records whatever sel is; the reference particle is the first alive record
  // with id 0, else the alive centroid, with a warning.  A bunch without
  // records gives zeros and its S.  Writes the scratch vectors, so one bunch's
  // statistics must not be computed on two threads at once.
  Bunch6d_info get_info(ParticleSelector const& sel = ParticleSelector()) const;
  // get_info's means of x, y (mm) and t (mm/c), to the bit (its sums in its
  // order), and its note when the first record with id 0 is not alive,
  // without the rest of the statistics.
  void get_info_centroid_xyt(double& x_mm, double& y_mm, double& t_mm) const;
  // One row per exported record, in record order, one column per item of
  // format (beam/format_string.hpp): each %token a per-particle quantity
  // (x y t xp yp Pc P E K m Q N id, Px Py Pz, px py pz in thousandths of the
  // reference momentum, Vx Vy Vz V, Sx Sy Sz, Kx Ky Kz, pt d dt tp, X Y Z at
  // the reference time, S in mm, a, lifetime, lost, zp, z, deg@<MHz> the RF
  // phase of t in degrees), a number between tokens a constant column.
  // selection "all" exports every record, those not alive with NaN in every
  // token column; any other word only the alive ones.  Empty (0 x 0) when
  // there is no record, no exported row or no column.  The first unknown
  // token is reported once on ZLV::error() and its column dropped.
  MatrixNd get_phase_space(char const* format = "%x %xp %y %yp %t %Pc", char const* selection = "good") const;

  // ----------------------------------------------------------------- changes
  // Every record whose S_lost is NaN (also one whose lifetime has run out)
  // gets a lifetime drawn from the exponential distribution of this mean
  // (mm/c) with ZLV::rng, in record order.
  void set_lifetime(double mean_mm);
  // Explicit spins: M has 3 columns and one row per alive record, or a single
  // row for all; a row longer than 1 is cut to unit length.  Every alive
  // record gets the anomalous magnetic moment a.  Any other shape prints its
  // reason on ZLV::error(), throws ZLV::ValueError and changes nothing.
  void set_polarization(double a, MatrixNd const& M);
  // Random spins: a fraction P (clamped to [0, 1]) of the alive records point
  // along (x, y, z), the rest are spread uniformly over the sphere (ZLV::rng);
  // each gets the moment a.  With a NaN only the moments become NaN.
  void set_polarization(double a, double P) { set_polarization(a, P, 0.0, 1.0, 0.0); }
  void set_polarization(double a, double P, double x, double y, double z);
  // Moves the records that are not alive into the lost-particle list (whose
  // previous content is dropped) and returns it.  In place by exchanges: the
  // order of the alive records is not kept.  With index, entry k is the former
  // position of the record now at position k.
  std::vector<Particle> const& remove_lost_particles(std::vector<std::size_t>* index = nullptr);
  std::vector<Particle> const& get_lost_particles() const { return lost_particles; }
  // remove_lost_particles as if it had been called after each of 'stages'
  // steps of a pass that moved every record on its own (the stretches of a
  // lattice): stage[k] (one entry per record, in the present order) is the
  // step after which record k was no longer alive, -1 for a record alive at
  // the end.  Returns the records taken at each step, in the order those
  // calls would have taken them; the records left and the lost-particle list
  // (those of the last step) are what the calls would have left.  stage is
  // reordered with the records.
  std::vector<std::vector<Particle>> remove_lost_in_stages(std::vector<int>& stage, int stages);

  // ------------------------------------------------------------------ motion
  // Field-free drift of the alive records over L_m metres, then S += L_m.
  void drift(double L_m);
  // Momentum kick of the alive records by the forces F (one row of Fx, Fy, Fz
  // in MeV/m per record, row i for record i, alive or not) acting over a path
  // of L_m metres; x, y, t and S are unchanged.  A NaN in any component of a
  // row, or a force under which the particle cannot cover the path, marks it lost at S.
  void kick(MatrixNd const& F, double L_m);
  // The same kick, and then(p, part) on each record it leaves alive, in the
  // same pass over the records (a kick followed by the next stretch of an
  // element's own motion reads and writes each record once).  part indexes
  // the caller's per-part resources: the standard partition of the thread
  // count, or any partition when any_partition is true (then moves each
  // particle on its own).
  void kick(MatrixNd const& F, double L_m, std::function<void(Particle&, std::size_t)> const& then,
            bool any_partition);
  // Motion of the alive records under the forces F over a path of L_mm
  // millimetres (position, time, lifetime and momentum), then S += L_mm/1000;
  // losses as for kick, marked at S before the increment.
  // kick and apply_force need at least 3 columns and one row per record when
  // the bunch is not empty; otherwise they print the reason on ZLV::error()
  // and throw ZLV::INPUT_ERROR with the bunch unchanged.
  void apply_force(MatrixNd const& F, double L_mm);

  // -------------------------------------------------------- displaced copies
  // A copy of the alive particles (S and coasting length kept, no lost list)
  // moved as a rigid body: each particle, at (x, y, 0) with its momentum and
  // spin, is turned by R = Rz(az) Ry(ay) Rx(ax) (angles in mrad,
  // counter-clockwise about the positive axes: the pitch ax acts first, then
  // the yaw ay, then the roll az) and offset by (dx, dy, dz) mm; it then
  // flies straight back to the plane z = 0 and on for dt_mm (mm/c), which
  // moves x and y, adds to t and spends proper lifetime.  Pc is kept.  A new
  // momentum without z component gives infinite or NaN slopes.
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm, double az_mrad, double ax_mrad,
                    double ay_mrad) const;
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm) const {
    return displaced(dx_mm, dy_mm, dz_mm, dt_mm, 0, 0, 0);
  }
  Bunch6d displaced(double dx_mm, double dy_mm, double dz_mm) const { return displaced(dx_mm, dy_mm, dz_mm, 0); }

  // ------------------------------------------------------------------- files
  // Bunch file of the core's own binary format (S, coasting length and per
  // particle mass, Q, N, x, xp, y, yp, t, Pc, S_lost, id, pdg_id; no
  // lifetimes, spins or lost list).  save truncates the file and is true only
  // when every byte was written and the file closed cleanly.  load is true
  // when the file held one complete bunch record, which then replaces S, the
  // coasting length and the particle list (records kept in place keep their
  // lifetime and spin); otherwise it prints the reason on ZLV::error() and
  // leaves the bunch unchanged.  A source without a size (a pipe, a device)
  // is read up to the machine's memory at most.  Alive records that no
  // tracking can move, of negative momentum or mass, or whose charge is not
  // a number (a damaged file: flipped bits) are pointed out on
  // ZLV::warning() as by the matrix constructors, naming the file; the
  // bunch is loaded as the file holds it.
  // The records of s-based and time-based bunch files have one layout and
  // carry no mark of their kind: a file of the other kind loads without a
  // word, its X, Px read as x, x'.  A beam file is refused (damaged).
  bool save(char const* filename) const;
  bool load(char const* filename);
  // Alive particles as an ASCII SDDS file (description: the default text when
  // null) or as a binary DST file for the RF frequency in MHz.  True only when
  // the whole file was written and closed; a failure prints its reason on
  // ZLV::error().
  bool save_as_sdds_file(char const* filename, char const* description = nullptr) const;
  bool save_as_dst_file(char const* filename, double frequency_MHz) const;

 private:
  template <bool MOVE, bool ANY_PARTITION = true, class Then = std::nullptr_t>
  void force_step(MatrixNd const& F, double L_m, char const* caller, Then const& then = nullptr);
  // get_phase_space, whose warning for a lost reference names the caller
  // (null: no warning, for callers none of whose columns uses the reference).
  MatrixNd phase_space(char const* format, char const* selection, char const* caller) const;
};

// One bunch record on a binary stream.  The reader replaces the bunch only
// when the whole record arrived (otherwise the stream is failed and the bunch
// unchanged).
OStream& operator<<(OStream& stream, Bunch6d const& bunch);
IStream& operator>>(IStream& stream, Bunch6d& bunch);

#endif
