#ifndef ZELVO_BEAM_BUNCH6DT_HPP
#define ZELVO_BEAM_BUNCH6DT_HPP

// The time-based bunch: macro-particles (ParticleT) that share one bunch time
// t, with lab-frame positions and momenta, plus the particles taken out of it
// as lost.  Each record carries its own emission time t0 and absorption time
// t1, so that particles can enter from a cathode or a plane at their own
// times; the volume decides when they take part.  A plain value type.
//
// Units: mm, MeV/c, MeV/c^2, elementary charges; every time (t, t0, t1,
// t_lost, lifetime) in mm/c; forces in MeV/m.  The S queries answer in metres
// and the S of the conversion from an s-based bunch is in metres.  A record
// is alive while t_lost is NaN and its lifetime is positive; lost records stay
// in the list, marked, until remove_lost_particles takes them out.
//
// Every selector argument defaults to the base ParticleSelector, which
// accepts the alive records.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "beam/bunch6d.hpp"
#include "beam/bunch6dt_info.hpp"
#include "beam/particle_selector.hpp"
#include "beam/statistics_scratch.hpp"
#include "beam/work_bounds.hpp"
#include "beam/particle_t.hpp"
#include "numerics/frame.hpp"
#include "numerics/matrix_nd.hpp"
#include "numerics/static_vector.hpp"

struct Bunch6dT_Generator;
class IStream;
class OStream;

class Bunch6dT {
  std::vector<ParticleT> particles;  // alive and not yet removed lost records, in insertion order
  double coasting_length = 0;        // longitudinal period of a coasting beam, mm; 0 when bunched
  std::vector<ParticleT> lost_particles;  // what the last remove_lost_particles took out

  // Scratch of the statistics: the squared radii of the selection, written
  // by the const statistics call and meaningful only inside it.  It keeps its
  // storage (one double per record) between calls so that repeated
  // statistics do not allocate; because of it the statistics of one bunch
  // must not be computed on two threads at once.
  mutable StatisticsScratch stat_radii2;

 public:
  double t = 0;  // bunch time, mm/c

  // ------------------------------------------------------------ construction
  // n records with the record defaults (t0 -inf, t1 +inf, not lost, infinite
  // lifetime; mass, Q, N and coordinates 0); more than the machine's memory
  // can hold prints the reason and throws std::bad_alloc.
  explicit Bunch6dT(std::size_t n = 0);
  // From a 6- or 7-column matrix (X, Px, Y, Py, Z, Pz[, id]) as
  // set_phase_space reads it; every record gets this mass (MeV/c^2), this
  // charge Q (e) and N = population / rows; t = 0.  Any other matrix (an empty
  // one included) throws the text
  // "Bunch6dT() requires a 6- or 7-column matrix for its initialization\n"
  // (a char const*).
  Bunch6dT(double mass, double population, double Q, MatrixNd const& M);
  // One record per row of X, Px, Y, Py, Z, Pz, mass, Q[, N = 1][, t0 = -inf]
  // [, id = row] (further columns ignored); t1 +inf, not lost.  The bunch time
  // is the earliest t0, or 0 when that is not finite.  A matrix without rows
  // gives an empty bunch; one with rows and fewer than 8 columns throws the
  // text "Bunch6dT::Bunch6dT() requires a 8-, 9-, 10-, or 11-column matrix as
  // an input\n".
  explicit Bunch6dT(MatrixNd const& M);
  // N macro-particles sampled from Twiss parameters (beam/bunch_twiss.hpp),
  // as the Twiss constructor of Bunch6d with the longitudinal pair (Z, pz):
  // Px = (x' + disp_px pz) P_ref/1000, Py likewise, and
  // Pz = (pz + chirp Z + 1000) P_ref/1000.  The bunch time is 0.
  Bunch6dT(double mass, double population, double Q, double P_ref, Bunch6dT_twiss twiss, std::size_t N,
           double cutoff = 0.0);
  // The bunch of the generator: Bunch6dT(make_bunch(g, N)) with its ten
  // columns (beam/bunch6dt_generator.hpp), so the bunch time is the earliest
  // emission time.  A set-up the generator refuses throws ZLV::ValueError
  // with the generator's reason (printed on ZLV::error() too).
  Bunch6dT(Bunch6dT_Generator const& g, std::size_t N);
  // Conversion of an s-based bunch, record by record in order, onto the plane
  // Z = 1000 S_m mm (S_m in metres; NaN takes the bunch's own S): X = x,
  // Y = y, momentum Pc (xp, yp, 1000)/|(xp, yp, 1000)|; mass, Q, N, lifetime,
  // ids, spin and moment copied.  Forward (backward false) the particle's t
  // becomes its emission time t0 (t1 = +inf) and the bunch time is the
  // earliest t of the alive particles; backward, t becomes the absorption time
  // t1 (t0 = -inf) and the bunch time is the latest.  With no alive particle
  // the bunch time is +inf forward and -inf backward.  A record that is not
  // alive gets t_lost = its t.  Neither the coasting length nor the lost list
  // is carried over.
  explicit Bunch6dT(Bunch6d const& bunch, double S_m = std::numeric_limits<double>::quiet_NaN(),
                    bool backward = false);
  // The same onto the plane z = 0 of a placed frame: the position is the
  // frame's origin plus its rotation applied to (x, y, 0); momentum and spin
  // are turned by the rotation.
  Bunch6dT(Bunch6d const& bunch, Frame const& frame, bool backward = false);
  // An empty bunch (t = 0, coasting length 0) filled by load(filename); a
  // file that cannot be opened throws ZLV::FileError, one that holds no
  // bunch record ZLV::ValueError, with load's message.
  explicit Bunch6dT(std::string const& filename);
  // A copy of other (records, t, coasting length, lost list) for a run that
  // changes it, its storage made ready on every thread as for
  // Bunch6d::copy_for_run.  As the copy constructor otherwise.
  static Bunch6dT copy_for_run(Bunch6dT const& other);

  // ----------------------------------------------------------------- storage
  std::size_t size() const { return particles.size(); }
  // Record i, alive or lost; i < size() is the caller's business.
  ParticleT& get_particle(std::size_t i) { return particles[i]; }
  ParticleT const& get_particle(std::size_t i) const { return particles[i]; }
  // Drops surplus records from the end or appends records with the defaults.
  // A count beyond the machine's memory prints the reason and throws
  // std::bad_alloc (as the size constructor does), the bunch unchanged.
  void resize(std::size_t n) { particles.resize(ZLV::affordable_records<ParticleT>(n, "Bunch6dT::resize()")); }
  // Empties the particle list and sets t and the coasting length to 0; the
  // lost-particle list is kept.
  void clear();
  // Appends copies of all records of other (alive or lost; other may be this
  // bunch); nothing else changes.
  void append(Bunch6dT const& other);
  // Appends the records of Bunch6dT(M), the 8-to-11-column layout above;
  // throws as that constructor does, with the bunch unchanged.
  void append(MatrixNd const& M);

  double get_t() const { return t; }                   // mm/c
  double coasting() const { return coasting_length; }  // mm
  void set_coasting(double length_mm) { coasting_length = length_mm; }

  // Resizes the list to the rows of a 6- or 7-column M and writes X, Px, Y,
  // Py, Z, Pz and the id (column 6 truncated toward zero, else the row) of
  // record i from row i (in parallel); every other field is kept.  Any other
  // matrix (an empty one included) throws the text
  // "Bunch6dT::set_phase_space() requires a 6-column matrix as an input\n"
  // with the bunch unchanged.
  void set_phase_space(MatrixNd const& M);

  // ----------------------------------------------------------------- queries
  std::size_t get_ngood(ParticleSelector const& sel = ParticleSelector()) const;
  std::size_t get_nlost() const;  // records in the list that are not alive
  double get_population(ParticleSelector const& sel = ParticleSelector()) const;    // sum of N
  double get_total_charge(ParticleSelector const& sel = ParticleSelector()) const;  // sum of Q N, e
  // Plain (uncompensated) unweighted means of mass, Q, N, X, Px, Y, Py, Z, Pz,
  // t0 and t1 of the selected records, the other fields at the record
  // defaults; with nothing selected those of a record with mass to Pz 0.
  ParticleT get_average_particle(ParticleSelector const& sel = ParticleSelector()) const;
  // The first record with id 0, copied to out when sel accepts it (true);
  // otherwise out is the average of the selected records (false).
  bool get_reference_particle(ParticleT& out, ParticleSelector const& sel = ParticleSelector()) const;
  // Temperature measure (x, y, z) of the alive records (BunchTemperature);
  // (0, 0, 0) without alive records.
  StaticVector<3> get_bunch_temperature();
  // Longitudinal position, m, of the alive records: the plane S at which the
  // particles, moving straight at their velocities, arrive at the bunch time
  // on average, shifted by dt_mm: sum (1000 S - Z)/beta_z = -dt_mm, that is
  // S = (sum Z/beta_z - dt_mm)/(1000 sum 1/beta_z), with Kahan sums; 0 when
  // sum 1/beta_z is 0 or not finite (no alive record, one at rest along z).
  double get_S_mean(double const dt_mm = 0) const;
  // Smallest and largest Z of the alive records, m; +inf and -inf when none
  // is alive.
  double get_S_min() const;
  double get_S_max() const;

  // -------------------------------------------------------------- statistics
  // Statistics of the records sel accepts (Bunch6dT_info says how they are
  // defined); the reference particle is the first record with id 0 when sel
  // accepts it, else the mean of the selection, with a warning.  A bunch
  // without records gives zeros and its t.  Writes the scratch vectors, so
  // one bunch's statistics must not be computed on two threads at once.
  Bunch6dT_info get_info(ParticleSelector const& sel = ParticleSelector()) const;
  // One row per exported record, in record order, one column per item of
  // format (beam/format_string.hpp): each %token a per-record quantity
  // (X Y Z Px Py Pz Pc P E K m Q N id t0 t1, px py pz in thousandths of the
  // reference momentum, xp yp zp, Vx Vy Vz V, Sx Sy Sz, Kx Ky Kz, pt d, dt the
  // time lead over the reference, tp = 1000/beta_z, S = Z, t the bunch time,
  // a, lifetime, lost, deg@<MHz> the RF phase of dt in degrees), a number
  // between tokens a constant column.  selection "all" exports every record,
  // those not alive with NaN in every token column; any other word only the
  // alive ones.  Empty (0 x 0) when there is no record, no exported row or no
  // column.  The first unknown token is reported once on ZLV::error() and its
  // column dropped.
  MatrixNd get_phase_space(char const* format = "%X %Px %Y %Py %Z %Pz", char const* selection = "good") const;

  // ----------------------------------------------------------------- changes
  // Every record whose t_lost is NaN (also one whose lifetime has run out)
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
  std::vector<ParticleT> const& remove_lost_particles(std::vector<std::size_t>* index = nullptr);
  std::vector<ParticleT> const& get_lost_particles() const { return lost_particles; }

  // ------------------------------------------------------------------ motion
  // Field-free motion of the alive records over dt_mm (mm/c): the position
  // moves by P dt/E and the lifetime drops by the proper time mass dt/E;
  // emission and absorption times are not consulted.  Then t += dt_mm, also
  // for an empty bunch.
  void drift(double dt_mm);
  // Momentum kick of the selected records by the forces F (one row of Fx,
  // Fy, Fz in MeV/m per record, row i for record i, alive or not) acting for
  // dt_mm: P += F dt/1000.  Positions and t are unchanged.  A NaN in any
  // component of a row marks the record lost at t, its momentum kept.
  void kick(MatrixNd const& F, double dt_mm, ParticleSelector const& sel = ParticleSelector());
  // Motion of the selected records under the constant forces F for dt_mm, to
  // second order from the state before the step: with beta = P/E,
  //   X += dt (beta + dt (F - beta (beta.F))/(2000 E)),  P += F dt/1000,
  // the lifetime drops by mass dt/E; losses as for kick, marked at the t
  // before the step.  Then t += dt_mm, also for an empty bunch.
  // kick and apply_force need at least 3 columns and one row per record when
  // the bunch is not empty; otherwise they print the reason on ZLV::error()
  // and throw ZLV::INPUT_ERROR with the bunch unchanged.
  void apply_force(MatrixNd const& F, double dt_mm, ParticleSelector const& sel = ParticleSelector());

  // -------------------------------------------------------- displaced copies
  // A copy of the alive records (coasting length kept, no lost list) moved
  // as a rigid body: position, momentum and spin turned by
  // R = Rz(az) Ry(ay) Rx(ax) (angles in mrad, counter-clockwise about the
  // positive axes: the pitch ax acts first, then the yaw ay, then the roll
  // az), then the position offset by (dx, dy, dz) mm; every other field is
  // copied.  No record moves along its path: the bunch time is t + dt_mm
  // (mm/c).
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm, double az_mrad, double ax_mrad,
                     double ay_mrad) const;
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm, double dt_mm) const {
    return displaced(dx_mm, dy_mm, dz_mm, dt_mm, 0, 0, 0);
  }
  Bunch6dT displaced(double dx_mm, double dy_mm, double dz_mm) const { return displaced(dx_mm, dy_mm, dz_mm, 0); }

  // ------------------------------------------------------------------- files
  // Bunch file of the core's own binary format (t, coasting length and per
  // record mass, Q, N, X, Px, Y, Py, Z, Pz, t_lost, id, pdg_id; no t0, t1,
  // lifetimes, spins or lost list).  save truncates the file and is true only
  // when every byte was written and the file closed cleanly.  load is true
  // when the file held one complete bunch record, which then replaces t, the
  // coasting length and the particle list (records kept in place keep their
  // other fields); otherwise it prints the reason on ZLV::error() and leaves
  // the bunch unchanged.  A source without a size (a pipe, a device) is read
  // up to the machine's memory at most.  Alive records that no tracking can
  // move or whose charge is not a number (a damaged file) are pointed out on
  // ZLV::warning(), naming the file, as Bunch6d::load does.
  // The records of time-based and s-based bunch files have one layout and
  // carry no mark of their kind: a file of the other kind loads without a
  // word, its x, x' read as X, Px.  A beam file is refused (damaged).
  bool save(char const* filename) const;
  bool load(char const* filename);
  // Alive records as an ASCII SDDS file (description: the default text when
  // null) or as a binary DST file for the RF frequency in MHz.  True only when
  // the whole file was written and closed; a failure prints its reason on
  // ZLV::error().
  bool save_as_sdds_file(char const* filename, char const* description = nullptr) const;
  bool save_as_dst_file(char const* filename, double frequency_MHz) const;

 private:
  void check_force_matrix(MatrixNd const& F, char const* caller) const;
  // get_phase_space, whose warning for a lost reference names the caller.
  MatrixNd phase_space(char const* format, char const* selection, char const* caller) const;
};

// One bunch record on a binary stream.  The reader replaces the bunch only
// when the whole record arrived (otherwise the stream is failed and the bunch
// unchanged).
OStream& operator<<(OStream& stream, Bunch6dT const& bunch);
IStream& operator>>(IStream& stream, Bunch6dT& bunch);

#endif
