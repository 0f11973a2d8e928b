// Lattice(file): a lattice of native elements from a twiss table.
//
// Every magnet takes its strength from the table's normalised integrated
// coefficients (K1L, KnL, KSI, kicks) at the table's reference momentum over
// charge P/q (header lines "PC" in GeV/c and "CHARGE" in e).  The whole file
// is read before any element is built, so header lines apply to every row
// wherever they stand, and the last of a repeated header wins.
//
// The table's conventions, as the design program writes them:
//   - thin multipole kick  dpx - i dpy = -sum_n (KnL + i KnSL) (x + i y)^n / n!,
//     so a skew quadrupole K1SL > 0 turns a particle at x > 0 upwards
//     (dpy = +K1SL x); the Multipole's own normalised coefficients count the
//     skew part with the opposite sign, so the reader hands it KnL - i KnSL;
//   - the dipole term K0L + i K0SL of a thin multipole (L = 0) bends the
//     design orbit instead of kicking it: the frame turns by K0L towards -x
//     and by K0SL upwards, the reference particle goes on unchanged, a
//     particle of relative momentum 1 + delta is kicked by (K0L, -K0SL)
//     delta/(1 + delta) relative to the frame (the table's DPX jumps by K0L
//     per delta, K0L/beta0 per pt), and with LRAD > 0 the bend focuses in
//     its plane by theta^2/LRAD (theta = |K0L + i K0SL|), the weak focusing
//     of the slice of a bend it stands for.  It is a zero-length SBend of
//     angle theta, rolled into the bend's plane; the other orders are a thin
//     Multipole beside it;
//   - a DIPEDGE row is the thin edge of a bend of curvature H: x' += H tan(E1)
//     x, y' -= H tan(E1 - psi) y with psi = 2 H HGAP FINT (1 + sin^2 E1) /
//     cos E1, rolled by TILT: the entrance face of a zero-length SBend of
//     K0 = H with no exit face;
//   - on an SBEND or RBEND row, K0L other than ANGLE is a dipole field error
//     dk = (K0L - ANGLE)/L spread along a body whose optics stay those of its
//     geometry (focusing h^2 + K1, h = ANGLE/L): on axis it leaves the body
//     at x = -dk (1 - C)/K, x' = -dk S (C, S the body's cosine- and sine-like
//     terms, K = h^2 + K1).  The reader gives the same orbit with a kick of
//     -dk tan(w L/2)/w (w^2 = K) at each end of the plain bend; a K0L of 0
//     is a bend without K0 (K0 = h);
//   - SROTATION turns the frame about s by its ANGLE: every later row's
//     element is placed rolled by the sum of the rotations so far, on top of
//     its TILT (R = [[c, s], [-s, c]] takes (x, y) into the turned frame, as
//     a TILT does).  The beam's own coordinates stay in the lattice's frame:
//     after rotations that do not add up to zero, the design program's
//     coordinates are R(sum) times the lattice's;
//   - HKICK and VKICK are the angle changes dpx and dpy (rad), an upward
//     VKICK > 0 included (the Corrector's own vkick turns downwards);
//   - an RBEND row is already written as the equivalent sector bend: L is
//     the arc length and E1, E2 include half the bending angle;
//   - a QUADRUPOLE row with K1SL is the normal quadrupole of gradient
//     sign(K1L) hypot(K1L, K1SL) rolled by -atan(K1SL / K1L) / 2 about the
//     beam axis (K1L + i K1SL = K e^(-2 i roll); a pure skew one by
//     -+pi/4), on top of its TILT (a roll in the same sense as the entry's).

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "magnets/multipole.hpp"
#include "rf/pillbox_cavity.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/solenoid.hpp"
#include "lattice/lattice.hpp"
#include "lattice/twiss_file.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/messages.hpp"

namespace {

constexpr int n_orders = 21;  // multipole orders 0 .. 20 of the table

// Number columns of the request, in this order.
enum Column : std::size_t {
  L = 0,
  KNL = 1,                // K0L .. K20L
  KNSL = KNL + n_orders,  // K0SL .. K20SL
  KSI = KNSL + n_orders,
  ANGLE,
  E1,
  E2,
  HGAP,
  FINT,
  HKICK,
  VKICK,
  TILT,
  VOLT,
  LAG,
  FREQ,
  HARMON,
  LRAD,  // length a thin element stands for (m)
  H,     // curvature of a DIPEDGE's bend (1/m)
  N_COLUMNS
};

enum Header : std::size_t { PC = 0, CHARGE, ENERGY, LENGTH };

ZLV::TwissRequest lattice_request() {
  ZLV::TwissRequest r;
  r.text_columns = {"NAME", "KEYWORD"};
  r.text_defaults = {"", "DRIFT"};
  r.number_columns.push_back("L");
  for (int n = 0; n < n_orders; ++n) r.number_columns.push_back("K" + std::to_string(n) + "L");
  for (int n = 0; n < n_orders; ++n) r.number_columns.push_back("K" + std::to_string(n) + "SL");
  for (char const* c : {"KSI", "ANGLE", "E1", "E2", "HGAP", "FINT", "HKICK", "VKICK", "TILT", "VOLT", "LAG", "FREQ",
                        "HARMON", "LRAD", "H"})
    r.number_columns.push_back(c);
  r.headers = {"PC", "CHARGE", "ENERGY", "LENGTH"};
  return r;
}

// sin x / x, by its series near 0 (the thresholds where each series is exact
// to double precision).
double sinc(double x) {
  const double a = std::fabs(x);
  if (a < 1.4901161193847656e-8) return 1;
  const double x2 = x * x;
  if (a < 0.0001220703125) return 1 - x2 / 6;
  if (a < 0.011048543456039806) return 1 - x2 / 6 + x2 * x2 / 120;
  return std::sin(x) / x;
}

// The beam quantities the rows are built with.
struct Reference {
  double P_over_q;  // MeV/c per unit charge
  double q;         // e
  double beta;      // P / E
  double f0_Hz;     // revolution frequency beta c / Ls
};

struct Row {
  std::string const& name;
  std::string const& keyword;
  double const* v;  // N_COLUMNS numbers
};

std::shared_ptr<Element> drift_with_warning(Row const& row, std::string const& why) {
  ZLV::warning() << why << '\n';
  return std::make_shared<Drift>(row.v[L]);
}

// "RFCAVITY": a cavity of peak field E0 = VOLT / (q T L) with the transit
// time factor T of one cell of length L at frequency f (FREQ, or HARMON
// times the revolution frequency), phase 360 LAG - 90 degrees.  A row that
// gives no finite field, positive frequency or positive length (L = 0;
// FREQ = 0 without ENERGY and LENGTH) becomes a drift of its length.
std::shared_ptr<Element> rf_cavity(Row const& row, Reference const& ref) {
  double const* v = row.v;
  const double f_Hz = v[FREQ] != 0 ? v[FREQ] * 1e6 : v[HARMON] * ref.f0_Hz;
  const double x = ZLV::pi * v[L] * f_Hz / (ZLV::clight * ref.beta);
  const double E0 = v[VOLT] * 1e6 / ref.q / sinc(x) / v[L];  // V/m
  if (!std::isfinite(E0) || !(f_Hz > 0 && std::isfinite(f_Hz)) || !(v[L] > 0))
    return drift_with_warning(row, "RF cavity '" + row.name +
                                       "' has no finite field, positive frequency or positive length, replacing it "
                                       "with a drift.");
  auto cavity = std::make_shared<Pillbox_Cavity>(MatrixNd(1, 1, E0), f_Hz, v[L], 1);
  cavity->set_phid(360 * v[LAG] - 90);  // LAG in units of 2 pi, from the crest
  return cavity;
}

// The normal quadrupole and the extra roll (rad) of a quadrupole with the
// normal and skew integrated gradients K1L and K1SL (1/m): K1L + i K1SL =
// K e^(-2 i roll), with the sign of K1L kept so that a mostly normal
// quadrupole keeps its sign and turns by less than pi/4.
struct QuadrupoleRoll {
  double K1L, roll;
};
QuadrupoleRoll quadrupole_roll(double K1L, double K1SL) {
  if (K1SL == 0) return {K1L, 0.0};
  if (K1L == 0) return {std::fabs(K1SL), K1SL > 0 ? -ZLV::pi / 4 : ZLV::pi / 4};
  return {std::copysign(std::hypot(K1L, K1SL), K1L), -std::atan(K1SL / K1L) / 2};
}

// The bend angle theta (rad) and the roll phi (rad) of the plane of a thin
// dipole K0L + i K0SL: theta (cos phi, sin phi) = (K0L, -K0SL), the sign of
// K0L kept so that a mostly normal dipole turns by less than pi/2.
struct DipoleRoll {
  double angle, roll;
};
DipoleRoll dipole_roll(double K0L, double K0SL) {
  if (K0SL == 0) return {K0L, 0.0};
  if (K0L == 0) return {-K0SL, ZLV::pi / 2};
  return {std::copysign(std::hypot(K0L, K0SL), K0L), std::atan(-K0SL / K0L)};
}

// Two or more thin parts at one place, as one element; the lattice holding
// them records no table rows of its own (the entry's row follows them).
struct Part {
  std::shared_ptr<Element> element;
  double roll;  // rad
};
std::shared_ptr<Lattice> parts_of(std::vector<Part> const& parts) {
  auto l = std::make_shared<Lattice>();
  for (Part const& part : parts) l->append_ref(part.element, 0, 0, 0, part.roll, 0, 0, "entrance");
  l->set_tt_nsteps(0);
  return l;
}

// A thin MULTIPOLE row with a dipole term: the zero-length SBend of the
// design bend (see the top of the file), with LRAD > 0 its curvature
// theta/LRAD, which adds the weak focusing; the other orders on it when they
// are a normal quadrupole and the bend is not rolled, else as a thin
// Multipole beside it.  roll (rad) takes the bend's roll when it stands
// alone.
std::shared_ptr<Element> thin_design_bend(Row const& row, Reference const& ref, double& roll) {
  double const* v = row.v;
  const DipoleRoll d = dipole_roll(v[KNL], v[KNSL]);
  auto bend = std::make_shared<SBend>(0, d.angle, ref.P_over_q);
  if (v[LRAD] > 0 && std::isfinite(v[LRAD])) bend->set_h(d.angle / v[LRAD]);
  bool other_orders = false, beyond_normal_quadrupole = v[KNSL + 1] != 0;
  for (int n = 1; n < n_orders; ++n) {
    const bool given = v[KNL + n] != 0 || v[KNSL + n] != 0;  // NaN counts as given
    other_orders = other_orders || given;
    if (n >= 2) beyond_normal_quadrupole = beyond_normal_quadrupole || given;
  }
  if (!other_orders) {
    roll += d.roll;
    return bend;
  }
  if (d.roll == 0 && !beyond_normal_quadrupole) {
    bend->set_K1L(v[KNL + 1]);
    return bend;
  }
  std::vector<std::complex<double>> KnL(n_orders, 0.0);
  for (int n = 1; n < n_orders; ++n) KnL[n] = {v[KNL + n], -v[KNSL + n]};
  auto others = std::make_shared<Multipole>(0);
  others->set_KnL(ref.P_over_q, KnL);
  bend->set_name(row.name + ".dipole");
  others->set_name(row.name + ".multipoles");
  return parts_of({{bend, d.roll}, {others, 0.0}});
}

// The factor g (m) for which kicks of -dk g at both ends of a sector body
// of length L_m and focusing K (1/m^2) give the exit orbit of a dipole error
// dk spread along it, -dk ((1 - C)/K, S): g = (1 - C)/(K S) = tan(w L/2)/w
// with w^2 = K (tanh for K < 0, L/2 for K = 0); NaN from half a period on
// (w L >= pi), where no such kicks exist.
double end_kick_per_error(double K, double L_m) {
  if (K > 0) {
    const double w = std::sqrt(K);
    return std::fabs(w * L_m) < ZLV::pi ? std::tan(w * L_m / 2) / w : std::numeric_limits<double>::quiet_NaN();
  }
  if (K < 0) {
    const double w = std::sqrt(-K);
    return std::tanh(w * L_m / 2) / w;
  }
  return L_m / 2;
}

// A bend row whose K0L differs from its ANGLE: the plain bend between the two
// end kicks of its dipole error (see the top of the file).  A body of half
// a betatron period or more, which no end kicks can stand for, takes the
// error into its own field instead (K0 = K0L/L, focusing h K0 + K1).
std::shared_ptr<Element> bend_with_dipole_error(std::shared_ptr<SBend> const& bend, Row const& row,
                                                Reference const& ref) {
  double const* v = row.v;
  const double h = v[ANGLE] / v[L], K = h * h + v[KNL + 1] / v[L];
  const double g = end_kick_per_error(K, v[L]);
  if (!std::isfinite(g)) {
    bend->set_K0(v[KNL] / v[L]);
    return bend;
  }
  const double kick = (v[KNL] - v[ANGLE]) / v[L] * g;  // the K0L of each end: dx' = -kick
  std::shared_ptr<Multipole> ends[2];
  for (int i = 0; i < 2; ++i) {
    ends[i] = std::make_shared<Multipole>(0);
    ends[i]->set_KnL(ref.P_over_q, {std::complex<double>(kick, 0)});
    ends[i]->set_name(row.name + (i == 0 ? ".dipole_error_in" : ".dipole_error_out"));
  }
  bend->set_name(row.name + ".body");
  return parts_of({{ends[0], 0.0}, {bend, 0.0}, {ends[1], 0.0}});
}

// The element of one row; roll (rad) comes in as the row's TILT (and the
// frame's turn) and leaves as the roll of the entry (a skew quadrupole or a
// skew thin dipole adds its own).
std::shared_ptr<Element> build(Row const& row, Reference const& ref, double& roll) {
  std::string const& k = row.keyword;
  double const* v = row.v;
  const double Pq = ref.P_over_q;
  if (k == "DRIFT" || k == "MARKER" || k == "INSTRUMENT" || k == "COLLIMATOR") return std::make_shared<Drift>(v[L]);
  if (k == "MONITOR" || k == "HMONITOR" || k == "VMONITOR") return std::make_shared<Bpm>(v[L], 0, 0);
  if (k == "KICKER" || k == "HKICKER" || k == "VKICKER") {
    // dpx = HKICK = -K0L and dpy = VKICK = K0SL: KnL_0 = K0L - i K0SL.
    auto c = std::make_shared<Corrector>(v[L]);
    c->set_KnL(Pq, {std::complex<double>(-v[HKICK], -v[VKICK])});
    return c;
  }
  if (k == "QUADRUPOLE") {
    auto q = std::make_shared<Quadrupole>(v[L]);
    const QuadrupoleRoll r = quadrupole_roll(v[KNL + 1], v[KNSL + 1]);
    q->set_K1L(Pq, r.K1L);
    roll += r.roll;
    return q;
  }
  if (k == "SBEND" || k == "RBEND") {
    // An RBEND row holds its sector-bend equivalent already (arc length,
    // faces turned by half the angle): it is built as written.
    if (v[KNSL + 1] != 0)
      ZLV::warning() << "the skew quadrupole component K1SL = " << v[KNSL + 1] << " of bend '" << row.name
                     << "' is not modelled and is left out.\n";
    auto b = std::make_shared<SBend>(v[L], v[ANGLE], Pq, v[E1], v[E2], 0);
    b->set_hgap(v[HGAP]);
    b->set_fint(v[FINT]);
    b->set_K1L(v[KNL + 1]);
    if (v[KNL] != 0 && v[KNL] != v[ANGLE] && v[L] != 0) return bend_with_dipole_error(b, row, ref);
    return b;
  }
  if (k == "DIPEDGE") {
    auto edge = std::make_shared<SBend>(0, 0, Pq, v[E1], 0, 0);
    edge->set_K0(v[H]);
    edge->set_hgap(v[HGAP]);
    edge->set_fint(v[FINT]);
    edge->set_fintx(0);
    return edge;
  }
  if (k == "MULTIPOLE" && v[L] == 0 && (v[KNL] != 0 || v[KNSL] != 0)) return thin_design_bend(row, ref, roll);
  if (k == "SEXTUPOLE" || k == "OCTUPOLE" || k == "MULTIPOLE") {
    std::vector<std::complex<double>> KnL;
    // The skew parts with the Multipole's sign (see the top of the file).
    if (k == "MULTIPOLE") {
      for (int n = 0; n < n_orders; ++n) KnL.emplace_back(v[KNL + n], -v[KNSL + n]);
    } else {
      const int n = k == "SEXTUPOLE" ? 2 : 3;
      KnL.assign(n + 1, 0.0);
      KnL[n] = {v[KNL + n], -v[KNSL + n]};
    }
    auto m = std::make_shared<Multipole>(v[L]);
    m->set_KnL(Pq, KnL);
    return m;
  }
  if (k == "SOLENOID") {
    if (v[L] == 0) {  // true for NaN too
      ZLV::warning() << "thin solenoids are not yet implemented, replacing the solenoid with a drift.\n";
      return std::make_shared<Drift>(0);
    }
    auto s = std::make_shared<Solenoid>(v[L], 0, 0);
    s->set_KS(Pq, v[KSI] / v[L]);
    return s;
  }
  if (k == "RFCAVITY") return rf_cavity(row, ref);
  return drift_with_warning(row, "element type '" + k + "' is not implemented - replacing it with a Drift.");
}

}  // namespace

Lattice::Lattice(std::string const& twiss_file) : Lattice() {
  const ZLV::TwissRequest request = lattice_request();
  ZLV::TwissTable table;
  if (!ZLV::read_twiss_file(twiss_file, request, table) || table.rows == 0) return;
  // Rows of a text that names none of the table's columns are no elements
  // (a script, a log): they would all become drifts of length 0.
  if (!table.named_columns) {
    ZLV::error() << "file '" << twiss_file
                 << "' is no twiss table: no column-name line ('*') names any of its columns (NAME, KEYWORD, L, ...);"
                    " the lattice is left empty.\n";
    return;
  }

  // P/q is 0 until a "PC" or "CHARGE" line sets it; then the last P over the
  // last q.
  const double P = table.header_given[PC] ? table.header_value[PC] * 1000 : 1;  // GeV/c -> MeV/c
  const double q = table.header_given[CHARGE] ? table.header_value[CHARGE] : 1;
  const double E = table.header_given[ENERGY] ? table.header_value[ENERGY] * 1000 : 0;  // GeV -> MeV
  const double Ls = table.header_given[LENGTH] ? table.header_value[LENGTH] : 0;        // m
  Reference ref;
  ref.q = q;
  ref.P_over_q = table.header_given[PC] || table.header_given[CHARGE] ? P / q : 0;
  ref.beta = P / E;
  ref.f0_Hz = ref.beta * ZLV::clight / Ls;
  if (!table.header_given[PC] && !table.header_given[CHARGE])
    ZLV::warning() << "file '" << twiss_file
                   << "' gives neither 'PC' nor 'CHARGE': its magnets get zero strength (P/q = 0).\n";

  bool edges_without_curvature = false;
  try {
    double frame_roll = 0;  // rad, the SROTATION angles so far
    for (std::size_t r = 0; r < table.rows; ++r) {
      const Row row{table.text[2 * r], table.text[2 * r + 1], &table.numbers[r * N_COLUMNS]};
      const std::string name = ZLV::unquote(row.name), keyword = ZLV::unquote(row.keyword);
      const Row unquoted{name, keyword, row.v};
      double roll = row.v[TILT] + frame_roll;
      std::shared_ptr<Element> e;
      if (keyword == "SROTATION") {
        frame_roll += row.v[ANGLE];
        roll = frame_roll;
        e = std::make_shared<Drift>(row.v[L]);
      } else {
        e = build(unquoted, ref, roll);
      }
      if (keyword == "DIPEDGE" && !table.number_named[H] &&
          (row.v[E1] != 0 || row.v[HGAP] * row.v[FINT] != 0))
        edges_without_curvature = true;
      e->set_name(name);
      append_ref(e, 0, 0, 0, roll, 0, 0, "entrance");
    }
  } catch (ZLV::EXCEPTION const&) {
    // An element that refused its row (its reason printed): nothing
    // half-built is kept.
    elements.clear();
    ZLV::error() << "file '" << twiss_file << "': the lattice could not be built; it is left empty.\n";
    return;
  }
  if (edges_without_curvature)
    ZLV::warning() << "file '" << twiss_file
                   << "' has DIPEDGE rows with pole-face angles or fringe fields but no column 'H' (the curvature of "
                      "their bends): their edges do not focus.\n";
}
