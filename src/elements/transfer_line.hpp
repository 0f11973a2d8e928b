#ifndef ZELVO_ELEMENTS_TRANSFER_LINE_HPP
#define ZELVO_ELEMENTS_TRANSFER_LINE_HPP

// A section of beamline known only by its optics: a table of the Twiss
// functions, phase advances and dispersion along s, the chromaticities DQ1,
// DQ2 and the momentum compaction ALFA of the whole section.
//
// Between s0 and s1 each plane is moved by the Twiss transfer matrix (with
// dmu = 2 pi (mu1 - mu0) and the plane's beta, alpha at both ends)
//   M = [ sqrt(b1/b0) (c + a0 s)                 sqrt(b0 b1) s          ]
//       [ ((a0 - a1) c - (1 + a0 a1) s)/sqrt(b0 b1)  sqrt(b0/b1) (c - a1 s) ]
// where c, s are cos and sin of dmu + h, to third order in the chromatic
// shift h = 2 pi DQ delta (s1 - s0)/L, and by the dispersive term
// (D1 - M0 D0) delta, with D = (D, D') and M0 the matrix at delta = 0, so
// that an off-momentum particle on the dispersive orbit D0 delta stays on
// it (D1 delta at s1) and backward tracking inverts forward tracking.
// delta = (Pc - P)/P.  The time of flight grows by
//   dt = (1 + ALFA delta) (s1 - s0) sqrt(x'^2 + y'^2 + 1000^2) / beta_p,
// the proper time falls by dt m / E; Pc stays and no particle is lost.
//
// A line read from a file whose momentum compaction ALFA is zero or absent
// (the design program writes ALFA = 0 for a line) takes its path length
// from its own optics instead: (1 + ALFA delta)(s1 - s0) becomes
// (s1 - s0) + dC with, per plane,
//   dC = c1 (x - D0 delta) + c2 (x' - D0' delta) + (C(s1) - C(s0)) delta,
//   c1 = m11 E2 - m21 E1,  c2 = m12 E2 - m22 E1   (x, x' in m, rad),
// the two planes' terms added, where (E1, E2) = D1 - M0 D0 is the
// dispersion the section makes and C(s) = int h D ds (m per unit delta)
// the path the dispersive orbit D delta gains in the bends up to s.  c1, c2
// are what the symplectic condition asks of the path row of a linear map
// with the dispersion E (M^T J M = J in 6-D), so steps compose exactly.
// Over the whole line, in the design program's variables (t = -c dt, pt),
// R51 = -c1/beta0, R52 = -c2/beta0 and, with the particle's own velocity,
// R56 = -int h eta ds / beta0^2 + L/(beta0 gamma0)^2 (eta per delta, the
// dispersion the line makes from zero).  C is a column of the table,
// interpolated like the others.
//
// Table: rows of S (m), beta_x (m), alpha_x, mu_x (units of 2 pi), beta_y,
// alpha_y, mu_y, D_x (m), D_px, D_y (m), D_py; S starts at 0 with two or more
// rows.  Two rows interpolate linearly, three or more by natural cubic
// splines (GSL).  One row: the optics go linearly from those of the incoming
// beam's first bunch (its Twiss record, taken at the start of each tracking)
// to the row's, the phase advance from 0.  Units at the interface: S and
// lengths in m, P in MeV/c, particle coordinates in mm, mrad, mm/c.
//
// Rows of equal S (the optics before and after thin elements) are merged
// into the last of them, except at the start, where the first, the line's
// entrance, is kept.
//
// A table that cannot be used (bad shape, S not increasing once equal
// neighbours are merged, values not finite, a bad file) is reported on
// ZLV::error() and leaves the line empty; an empty line leaves particles as
// they are.  A line whose reference momentum P is not a positive number (P
// left at -1 by a file without "PC") says so when built and refuses to track
// (ZLV::fail).
//
// Threads: the splines are read-only after construction; each part of the
// particle loop uses its own lookup accelerator, one for every part index a
// loop can hand out (ZLV::thread_count_limit).  The optics at the step
// points of a tracking call are evaluated once, on the calling thread.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gsl/gsl_interp.h>

#include "beam/bunch6d_info.hpp"
#include "elements/element.hpp"
#include "numerics/matrix_nd.hpp"

class TransferLine : public Element {
 public:
  static constexpr std::size_t n_functions = 10;  // columns after S

  TransferLine();  // no rows; P, DQ1, DQ2, ALFA = 0
  // 7 to 11 columns (S, beta_x, alpha_x, mu_x, beta_y, alpha_y, mu_y, D_x,
  // D_px, D_y, D_py); missing dispersion columns are 0.  P in MeV/c.  A
  // table of no rows or of another column count fails (ZLV::ValueError).
  TransferLine(MatrixNd const& T, double P, double DQ1 = 0, double DQ2 = 0, double ALFA = 0);
  // A twiss table (columns L, BETX, ALFX, MUX, BETY, ALFY, MUY required, DX,
  // DPX, DY, DPY optional; headers PC, DQ1, DQ2, ALFA, ENERGY, GAMMA); S is
  // the running sum of L.  P = -1 takes P from the "PC" header (GeV/c).
  // With ALFA zero or absent the path length comes from the optics (see
  // the top), the bends read from the columns ANGLE, K0L, K1L, E1, TILT of
  // the thick rows (L > 0, ANGLE not 0: a sector body of curvature ANGLE/L,
  // field K0L/L, gradient K1L/L, entrance face E1, rolled by TILT) and K0L,
  // K0SL, TILT of the thin ones (L = 0: a thin dipole, path K0L x - K0SL y
  // in its rolled frame); one message gives the whole line's R51, R52 (R53,
  // R54) and R56 in the design program's variables.
  // The table's dispersion columns and DQ1, DQ2 count per pt = beta0 delta
  // (the design program's energy deviation) and are stored per delta, times
  // beta0 = PC / ENERGY (or from GAMMA; 1, with a warning, when the table
  // gives neither).  A beta0 outside (0, 1] is reported and builds nothing.
  // Defined beside the reader of twiss tables
  // (lattice/transfer_line_from_twiss.cpp): this room reads no files.
  explicit TransferLine(std::string const& file, double P = -1);
  TransferLine(TransferLine const& o);
  TransferLine& operator=(TransferLine const& o);
  ~TransferLine() override;

  using Element::track0_finalize;
  using Element::track0_initialize;
  // One row: records the Twiss functions of the first bunch.  Evaluates the
  // optics at the step points of the call.  Refuses a line with rows whose
  // P is not a positive number.
  void track0_initialize(Beam& beam, bool backward) override;
  void track0(Particle& p, int start_step, int end_step, int nsteps, unsigned long part) const override;
  void accept_(Visitor& v) override;
  void accept_(ConstVisitor& v) const override;
  std::shared_ptr<Element> clone() const override { return std::make_shared<TransferLine>(*this); }
  // m: last S minus first S (two or more rows), the only S (one row), 0.
  double get_length() const override;

  std::size_t get_nrows() const { return S.size(); }
  double get_P() const { return P; }  // MeV/c
  double get_DQ1() const { return DQ1; }
  double get_DQ2() const { return DQ2; }
  double get_ALFA() const { return ALFA; }
  // Whether the path length comes from the table's optics (ALFA zero or
  // absent in its file) rather than from ALFA.
  bool path_from_optics() const { return optics_path; }
  // The table as stored: rows x 11 in the constructor's column order.
  MatrixNd get_table() const;

 private:
  // The optics at one point, in the form the map uses.
  struct Optics {
    double s_m;
    // sqrt(beta) (m^1/2) and its inverse, alpha, cos and sin of 2 pi mu.
    double sqrt_bx, inv_sqrt_bx, ax, cx, sx;
    double sqrt_by, inv_sqrt_by, ay, cy, sy;
    double Dx, Dpx, Dy, Dpy;     // m, rad
    double C;                    // m per unit delta, the dispersive orbit's path in the bends from s = 0
  };

  // The table holds one column more than it shows: C, the dispersive orbit's
  // path (m per unit delta), zero unless the path comes from the optics.
  static constexpr std::size_t n_stored = n_functions + 1;
  static constexpr std::size_t path_column = n_functions;
  // One table row: S, then the n_stored columns in the table's order.
  using Row = std::array<double, 1 + n_stored>;

  // The path-length terms of the whole line at delta = 0, in the design
  // program's variables (t = -c dt, pt): R51, R52, R53, R54 (1, m, 1, m)
  // and R56 (m) for the reference velocity beta0.
  std::array<double, 5> line_path_terms(double beta0) const;

  void set_table(std::vector<Row> rows);
  void build_interpolation();
  void free_interpolation();
  void copy_from(TransferLine const& o);
  void report_bad_momentum() const;
  Optics optics_at(int step, int nsteps, gsl_interp_accel* acc) const;

  std::vector<double> S;                                 // m
  std::array<std::vector<double>, n_stored> columns;  // in the table's order, C last
  double P = 0, DQ1 = 0, DQ2 = 0, ALFA = 0;
  bool optics_path = false;
  Bunch6d_info entrance;

  std::array<gsl_interp*, n_stored> interp{};  // none with fewer than two rows
  // One per loop part, each on a cache line of its own (every evaluation
  // writes its accelerator).
  struct alignas(64) Accelerator {
    gsl_interp_accel acc{0, 0, 0};
  };
  mutable std::vector<Accelerator> accelerators;

  // The optics at steps 0..cached_nsteps of the running call.
  std::vector<Optics> cached;
  int cached_nsteps = -1;
};

#endif
