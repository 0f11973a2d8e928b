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
// Table: rows of S (m), beta_x (m), alpha_x, mu_x (units of 2 pi), beta_y,
// alpha_y, mu_y, D_x (m), D_px, D_y (m), D_py; S starts at 0 with two or more
// rows.  Two rows interpolate linearly, three or more by natural cubic
// splines (GSL).  One row: the optics go linearly from those of the incoming
// beam's first bunch (its Twiss record, taken at the start of each tracking)
// to the row's, the phase advance from 0.  Units at the interface: S and
// lengths in m, P in MeV/c, particle coordinates in mm, mrad, mm/c.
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
  // D_px, D_y, D_py); missing dispersion columns are 0.  P in MeV/c.
  TransferLine(MatrixNd const& T, double P, double DQ1 = 0, double DQ2 = 0, double ALFA = 0);
  // A twiss table (columns L, BETX, ALFX, MUX, BETY, ALFY, MUY required, DX,
  // DPX, DY, DPY optional; headers PC, DQ1, DQ2, ALFA, ENERGY, GAMMA); S is
  // the running sum of L.  P = -1 takes P from the "PC" header (GeV/c).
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
  };

  // One table row: S, then the n_functions columns in the table's order.
  using Row = std::array<double, 1 + n_functions>;

  void set_table(std::vector<Row> rows);
  void build_interpolation();
  void free_interpolation();
  void copy_from(TransferLine const& o);
  void report_bad_momentum() const;
  Optics optics_at(int step, int nsteps, gsl_interp_accel* acc) const;

  std::vector<double> S;                                 // m
  std::array<std::vector<double>, n_functions> columns;  // in the table's order
  double P = 0, DQ1 = 0, DQ2 = 0, ALFA = 0;
  Bunch6d_info entrance;

  std::array<gsl_interp*, n_functions> interp{};  // none with fewer than two rows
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
