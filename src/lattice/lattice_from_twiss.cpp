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
//     Multipole beside it.  A particle at (x, y) travels K0L x - K0SL y
//     further than the reference (the zero-length SBend's path length in
//     its plane), so its time changes by that over beta (the table's T by
//     -(K0L x - K0SL y)/beta0);
//   - a DIPEDGE row is the thin edge of a bend of curvature H: x' += H tan(E1)
//     x, y' -= H tan(E1 - psi) y with psi = 2 H HGAP FINT (1 + sin^2 E1) /
//     cos E1, rolled by TILT: the entrance face of a zero-length SBend of
//     K0 = H with no exit face, so to first order; beyond it the face is the
//     SBend's exact one (its nonlinear terms included), not the purely
//     linear edge kick of the design program's thin tracking, and amplitude
//     detuning follows the nonlinear face.  The design program writes the curvature in
//     the column H1 (a column H, when it is there, is written as 0); a table
//     whose H is not 0 gives it there;
//   - an SBEND or RBEND row's K1L and K2L are its body's quadrupole and
//     sextupole; the columns its SBend does not model (KnL above K2L, the
//     skew KnSL, H1) are named in a warning and left out;
//   - an SBEND or RBEND row's exit face has the fringe integral FINTX, FINT
//     where FINTX is negative (the design program's -1: not set) or absent;
//   - on an SBEND or RBEND row, K0L other than ANGLE is the field K0 = K0L/L
//     of a body whose frame keeps the curvature h = ANGLE/L: it focuses with
//     h K0 + K1 and drives the orbit with h - K0 (the design program's body
//     of a bend with a dipole error).  The orbit leaves the exit face with
//     the slope x'e, and the face, crossed at that angle, focuses vertically
//     by K0 sec^2(E2) x'e more, as the SBend's face map gives any particle
//     by its crossing angle.  A K0L of 0 is a bend without K0 (K0 = h);
//   - SROTATION turns the frame about s by its ANGLE: every later row's
//     element is placed rolled by the sum of the rotations so far, on top of
//     its TILT (R = [[c, s], [-s, c]] takes (x, y) into the turned frame, as
//     a TILT does).  The beam's own coordinates stay in the lattice's frame
//     (a lattice's frame is its reference path, which no element turns
//     about s): after rotations that do not add up to zero, the design
//     program's coordinates are R(sum) times the lattice's, which one warning
//     says, naming the sum;
//   - HKICK and VKICK are the angle changes dpx and dpy (rad), an upward
//     VKICK > 0 included (the Corrector's own vkick turns downwards), on
//     KICKER, HKICKER, VKICKER and TKICKER rows;
//   - an RFCAVITY row's phase origin is the table's design time: the
//     reference particle starts the table at t = 0 and reaches the row at
//     S/beta0 (the lengths of the rows before it); LAG is the phase it sees
//     there.  The cavity's t0 is the time it passes the cavity's centre, the
//     crest for phase 0, so a fresh lattice needs no autophase and the first
//     bunch tracked does not move the phase (a table without a velocity,
//     PC/ENERGY in (0, 1], leaves t0 unset: the lattice autophases the
//     cavity from the first bunch it tracks).  The peak field is set so that
//     the cavity gives VOLT on crest on its axis (the grid's smoothing of
//     J0 at r = 0 taken out).  A thin row (L = 0, what MAKETHIN makes of
//     every cavity) is an RF_Kick of voltage VOLT/q at the same frequency
//     and phase, its t0 the time S/beta0 the reference reaches it: the
//     design program's thin cavity, pt += (VOLT/P0c) sin(2 pi LAG - omega T)
//     with T = -c (t - t0), for any charge;
//   - an RBEND row is already written as the equivalent sector bend: L is
//     the arc length and E1, E2 include half the bending angle;
//   - a QUADRUPOLE row with K1SL is the normal quadrupole of gradient
//     sign(K1L) hypot(K1L, K1SL) rolled by -atan(K1SL / K1L) / 2 about the
//     beam axis (K1L + i K1SL = K e^(-2 i roll); a pure skew one by
//     -+pi/4), on top of its TILT (a roll in the same sense as the entry's).

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/bpm.hpp"
#include "magnets/corrector.hpp"
#include "elements/drift.hpp"
#include "magnets/multipole.hpp"
#include "numerics/small_angle.hpp"
#include "rf/pillbox_cavity.hpp"
#include "rf/rf_kick.hpp"
#include "magnets/quadrupole.hpp"
#include "magnets/sbend.hpp"
#include "magnets/solenoid.hpp"
#include "lattice/lattice.hpp"
#include "lattice/twiss_file.hpp"
#include "numerics/matrix_nd.hpp"
#include "runtime/constants.hpp"
#include "runtime/exception.hpp"
#include "runtime/failure.hpp"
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
  LRAD,   // length a thin element stands for (m)
  H,      // curvature of a DIPEDGE's bend (1/m), as some tables write it
  H1,     // the same, as the design program writes it
  FINTX,  // fringe integral of a bend's exit face; negative: FINT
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
                        "HARMON", "LRAD", "H", "H1", "FINTX"})
    r.number_columns.push_back(c);
  r.headers = {"PC", "CHARGE", "ENERGY", "LENGTH"};
  return r;
}

using ZLV::sinc;

// The columns Lattice(file) reads a row with: every row its KEYWORD and L;
// an element its strength, of which a table must name at least one column
// when it has rows of that keyword (a quadrupole without K1L or K1SL would
// be built with no field at all).
constexpr char const* lattice_columns_text =
    "Lattice(file) needs the columns KEYWORD and L (NAME for the element names; L may lack where every row is "
    "thin), and the strengths of its "
    "elements: K1L or K1SL (QUADRUPOLE), ANGLE (SBEND, RBEND), K2L or K2SL (SEXTUPOLE), K3L or K3SL (OCTUPOLE), "
    "KnL or KnSL (MULTIPOLE), HKICK and VKICK (KICKER, HKICKER, VKICKER, TKICKER), KSI (SOLENOID), VOLT, LAG and "
    "FREQ or HARMON (RFCAVITY)";

struct KeywordColumns {
  char const* keyword;
  std::vector<std::size_t> any_of;  // number columns, at least one named
};

std::vector<KeywordColumns> keyword_columns() {
  std::vector<std::size_t> multipole;
  for (int n = 0; n < n_orders; ++n) {
    multipole.push_back(KNL + n);
    multipole.push_back(KNSL + n);
  }
  return {{"QUADRUPOLE", {KNL + 1, KNSL + 1}}, {"SBEND", {ANGLE}},       {"RBEND", {ANGLE}},
          {"SEXTUPOLE", {KNL + 2, KNSL + 2}},  {"OCTUPOLE", {KNL + 3, KNSL + 3}},
          {"MULTIPOLE", multipole},           {"KICKER", {HKICK, VKICK}}, {"TKICKER", {HKICK, VKICK}},
          {"HKICKER", {HKICK}},               {"VKICKER", {VKICK}},       {"SOLENOID", {KSI}},
          {"RFCAVITY", {VOLT}}};
}

// Refuses (ZLV::ValueError, naming the file and the missing columns) a table
// that lacks a column its rows need.
void check_columns(ZLV::TwissTable const& table, ZLV::TwissRequest const& request, std::string const& file) {
  auto has_rows_of = [&](std::string const& keyword) {
    for (std::size_t r = 0; r < table.rows; ++r)
      if (ZLV::unquote(table.text[2 * r + 1]) == keyword) return true;
    return false;
  };
  std::vector<std::string> missing;
  if (!table.text_named[1]) missing.push_back("KEYWORD");
  // Without L every element is thin: right for a table of thin rows (edges,
  // thin multipoles, markers), not for the elements that have a body.
  if (!table.number_named[L]) {
    std::string thick;
    for (char const* k : {"DRIFT", "QUADRUPOLE", "SBEND", "RBEND", "SEXTUPOLE", "OCTUPOLE", "SOLENOID", "RFCAVITY"})
      if (has_rows_of(k)) thick += (thick.empty() ? "" : ", ") + std::string(k);
    if (!thick.empty() || !table.text_named[1]) missing.push_back("L" + (thick.empty() ? "" : " (" + thick + " rows)"));
  }
  for (KeywordColumns const& k : keyword_columns()) {
    bool named = false;
    for (std::size_t c : k.any_of) named = named || table.number_named[c];
    if (named || !has_rows_of(k.keyword)) continue;
    std::string any;
    for (std::size_t i = 0; i < k.any_of.size() && i < 2; ++i)
      any += (i == 0 ? "" : " or ") + request.number_columns[k.any_of[i]];
    if (k.any_of.size() > 2) any = "K0L ... K20SL";
    missing.push_back(any + " (" + k.keyword + " rows)");
  }
  if (missing.empty()) return;
  std::string list;
  for (std::string const& m : missing) list += (list.empty() ? "" : ", ") + m;
  ZLV::fail_value("file '" + file + "' is a twiss table without the column" + (missing.size() > 1 ? "s " : " ") +
                  list + ": " + lattice_columns_text);
}

// The beam quantities the rows are built with.
struct Reference {
  double P_over_q;  // MeV/c per unit charge
  double q;         // e
  double beta;      // P / E (infinite without PC: no reference velocity)
  double f0_Hz;     // revolution frequency beta c / Ls
};

struct Row {
  std::string const& name;
  std::string const& keyword;
  double const* v;  // N_COLUMNS numbers
  double S;         // m, the row's entrance along the table (the lengths before it)
};

// The rows replaced by drifts, one warning per kind once the table is built:
// the first row's message, and how many rows of the kind were replaced.
class Replacements {
 public:
  // A drift of length_m (m) for the row; message is the warning of the
  // first row of its kind.
  std::shared_ptr<Element> drift(Row const& row, std::string const& kind, std::string const& message,
                                 double length_m) {
    auto known = std::find_if(kinds.begin(), kinds.end(), [&](Kind const& k) { return k.kind == kind; });
    if (known == kinds.end())
      kinds.push_back({kind, message, row.name, 1});
    else
      ++known->rows;
    return std::make_shared<Drift>(length_m);
  }
  void report() const {
    for (Kind const& k : kinds)
      ZLV::warning() << k.message << " (" << k.rows << (k.rows == 1 ? " row" : " rows")
                     << " of this kind replaced, " << (k.rows == 1 ? "'" : "the first '") << k.first << "')\n";
  }

 private:
  struct Kind {
    std::string kind, message, first;
    std::size_t rows;
  };
  std::vector<Kind> kinds;  // in the order first met
};

// "RFCAVITY": a cavity whose on-axis peak field VOLT / (q T L) (T the
// transit-time factor of one cell of length L at frequency f: HARMON times
// the revolution frequency, or FREQ where the row gives no HARMON or the
// table no revolution frequency) gives q VOLT on crest; its mode
// amplitude is that field over the grid's axis factor.  Phase 360 LAG - 90
// degrees from the crest, which the reference particle meets when it passes
// the centre at its design time, (S + L/2)/beta0.  A thin row (L = 0) is
// the kick of the voltage VOLT/q, its crest at S/beta0.  A row that gives
// no finite field or voltage, no positive frequency (FREQ = 0 without
// ENERGY and LENGTH) or a negative or NaN length becomes a drift of its
// length.
std::shared_ptr<Element> rf_cavity(Row const& row, Reference const& ref, Replacements& replaced) {
  double const* v = row.v;
  // The design program derives FREQ from HARMON and writes it with nine
  // digits, too few for a ring's RF to keep step with its revolution over
  // many turns: HARMON, where it is given with a revolution frequency, is
  // the cavity's frequency as the design program means it.
  const bool harmonic = v[HARMON] > 0 && std::isfinite(v[HARMON]) && ref.f0_Hz > 0 && std::isfinite(ref.f0_Hz);
  const double f_Hz = harmonic || v[FREQ] == 0 ? v[HARMON] * ref.f0_Hz : v[FREQ] * 1e6;
  const double t0_mm = (row.S + v[L] / 2) * ZLV::mm_per_m / ref.beta;  // mm/c
  const bool thin = v[L] == 0;
  const double V_MV = v[VOLT] / ref.q;
  const double x = ZLV::pi * v[L] * f_Hz / (ZLV::clight * ref.beta);
  // The thin kick's voltage (MV), or the thick cavity's peak field (V/m).
  const double E0 = thin ? V_MV : v[VOLT] * 1e6 / ref.q / sinc(x) / v[L] / Pillbox_Cavity::tm010_axis_factor();
  if (!std::isfinite(E0) || !(f_Hz > 0 && std::isfinite(f_Hz)) || !(thin || v[L] > 0))
    return replaced.drift(row, "RF cavity",
                          "RF cavity '" + row.name +
                              "' has no finite field, positive frequency or length of 0 or more, replacing it with "
                              "a drift.",
                          v[L]);
  std::shared_ptr<RF_Field> cavity;
  if (thin)
    cavity = std::make_shared<RF_Kick>(V_MV, f_Hz);
  else
    cavity = std::make_shared<Pillbox_Cavity>(MatrixNd(1, 1, E0), f_Hz, v[L], 1);
  cavity->set_phid(360 * v[LAG] - 90);  // LAG in units of 2 pi, from the crest
  if (ref.beta > 0 && ref.beta <= 1 && std::isfinite(t0_mm)) cavity->set_t0(t0_mm);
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

// A bend row whose K0L differs from its ANGLE: the body takes the field
// K0 = K0L/L in its frame of curvature h = ANGLE/L (see the top of the
// file).  The exit face, crossed by the error orbit at its slope, focuses
// vertically by that crossing angle through the SBend's own face map.
std::shared_ptr<Element> bend_with_dipole_error(std::shared_ptr<SBend> const& bend, Row const& row) {
  double const* v = row.v;
  bend->set_K0(v[KNL] / v[L]);
  return bend;
}

// A bend row's columns that its SBend does not model (multipoles above the
// sextupole, skew multipoles other than K1SL, which has its own warning,
// and the pole-face curvature H1 of the entrance face), each named in one
// warning with its value.
void warn_unapplied_bend_columns(Row const& row) {
  double const* v = row.v;
  std::ostringstream left_out;
  auto add = [&](std::string const& name, double value) {
    if (value != 0) left_out << (left_out.tellp() == 0 ? "" : ", ") << name << " = " << value;
  };
  for (int n = 3; n < n_orders; ++n) add("K" + std::to_string(n) + "L", v[KNL + n]);
  for (int n = 0; n < n_orders; ++n)
    if (n != 1) add("K" + std::to_string(n) + "SL", v[KNSL + n]);
  add("H1", v[H1]);
  if (left_out.tellp() != 0)
    ZLV::warning() << "bend '" << row.name << "': " << left_out.str() << " not modelled and left out.\n";
}

// The element of one row; roll (rad) comes in as the row's TILT (and the
// frame's turn) and leaves as the roll of the entry (a skew quadrupole or a
// skew thin dipole adds its own).
std::shared_ptr<Element> build(Row const& row, Reference const& ref, double& roll, Replacements& replaced) {
  std::string const& k = row.keyword;
  double const* v = row.v;
  const double Pq = ref.P_over_q;
  if (k == "DRIFT" || k == "MARKER" || k == "INSTRUMENT" || k == "COLLIMATOR") return std::make_shared<Drift>(v[L]);
  if (k == "MONITOR" || k == "HMONITOR" || k == "VMONITOR") return std::make_shared<Bpm>(v[L], 0, 0);
  if (k == "KICKER" || k == "HKICKER" || k == "VKICKER" || k == "TKICKER") {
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
    if (v[FINTX] >= 0) b->set_fintx(v[FINTX]);
    b->set_K1L(v[KNL + 1]);
    b->set_K2L(v[KNL + 2]);
    warn_unapplied_bend_columns(row);
    if (v[KNL] != 0 && v[KNL] != v[ANGLE] && v[L] != 0) return bend_with_dipole_error(b, row);
    return b;
  }
  if (k == "DIPEDGE") {
    auto edge = std::make_shared<SBend>(0, 0, Pq, v[E1], 0, 0);
    edge->set_K0(v[H] != 0 ? v[H] : v[H1]);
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
    if (v[L] == 0)  // true for NaN too
      return replaced.drift(row, "thin SOLENOID",
                            "thin solenoids are not yet implemented, replacing the solenoid with a drift.", 0);
    auto s = std::make_shared<Solenoid>(v[L], 0, 0);
    s->set_KS(Pq, v[KSI] / v[L]);
    return s;
  }
  if (k == "RFCAVITY") return rf_cavity(row, ref, replaced);
  return replaced.drift(row, k, "element type '" + k + "' is not implemented - replacing it with a Drift.", v[L]);
}

}  // namespace

Lattice::Lattice(std::string const& twiss_file) : Lattice() {
  const ZLV::TwissRequest request = lattice_request();
  ZLV::TwissTable table;
  ZLV::read_twiss_file(twiss_file, request, table);
  if (table.rows == 0) return;
  // Rows of a text that names none of the table's columns are no elements
  // (a script, a log): they would all become drifts of length 0.
  if (!table.named_columns)
    ZLV::fail_value("file '" + twiss_file +
                    "' is no twiss table: no column-name line ('*') names any of its columns (NAME, KEYWORD, L, ...)");
  check_columns(table, request, twiss_file);

  // P/q is 0 until a "PC" or "CHARGE" line sets it; then the last P over the
  // last q.
  const double P = table.header_given[PC] ? table.header_value[PC] * 1000 : 1;  // GeV/c -> MeV/c
  const double q = table.header_given[CHARGE] ? table.header_value[CHARGE] : 1;
  const double E = table.header_given[ENERGY] ? table.header_value[ENERGY] * 1000 : 0;  // GeV -> MeV
  const double Ls = table.header_given[LENGTH] ? table.header_value[LENGTH] : 0;        // m
  Reference ref;
  ref.q = q;
  ref.P_over_q = table.header_given[PC] || table.header_given[CHARGE] ? P / q : 0;
  // The reference velocity needs both PC and ENERGY; without PC (P taken
  // as 1 MeV/c) there is none, and the cavities take no transit-time factor,
  // no design time and no HARMON frequency from it.
  ref.beta = table.header_given[PC] ? P / E : std::numeric_limits<double>::infinity();
  ref.f0_Hz = ref.beta * ZLV::clight / Ls;
  if (!table.header_given[PC] && !table.header_given[CHARGE])
    ZLV::warning() << "file '" << twiss_file
                   << "' gives neither 'PC' nor 'CHARGE': its magnets get zero strength (P/q = 0).\n";
  else if (!table.header_given[PC])
    ZLV::warning() << "file '" << twiss_file << "' gives 'CHARGE' but no 'PC': its magnets get the strengths of P/q = "
                   << ref.P_over_q << " MeV/c (P = 1 MeV/c).\n";
  // A table without FINTX gives its bends' exit faces FINT, as -1 does.
  if (!table.number_named[FINTX])
    for (std::size_t r = 0; r < table.rows; ++r) table.numbers[r * N_COLUMNS + FINTX] = -1;

  bool edges_without_curvature = false;
  double frame_roll = 0;  // rad, the SROTATION angles so far
  Replacements replaced;
  try {
    double S = 0;  // m, the entrance of the row
    for (std::size_t r = 0; r < table.rows; ++r) {
      double const* v = &table.numbers[r * N_COLUMNS];
      const std::string name = ZLV::unquote(table.text[2 * r]), keyword = ZLV::unquote(table.text[2 * r + 1]);
      const Row row{name, keyword, v, S};
      double roll = v[TILT] + frame_roll;
      std::shared_ptr<Element> e;
      if (keyword == "SROTATION") {
        frame_roll += v[ANGLE];
        roll = frame_roll;
        e = std::make_shared<Drift>(v[L]);
      } else {
        e = build(row, ref, roll, replaced);
      }
      if (keyword == "DIPEDGE" && !table.number_named[H] && !table.number_named[H1] &&
          (v[E1] != 0 || v[HGAP] * v[FINT] != 0))
        edges_without_curvature = true;
      e->set_name(name);
      append_ref(e, 0, 0, 0, roll, 0, 0, "entrance");
      S += e->get_length();
    }
  } catch (ZLV::EXCEPTION const&) {
    // An element that refused its row (its reason printed) ends the
    // construction with that reason.
    ZLV::fail_value("file '" + twiss_file + "': the lattice could not be built: " + ZLV::last_error_line());
  }
  replaced.report();
  // The frame the design program's coordinates are in after the last row:
  // turned by the net angle (a rounding of rotations that cancel is none).
  const double net = std::remainder(frame_roll, 2 * ZLV::pi);
  if (std::fabs(net) > 1e-12)
    ZLV::warning() << "file '" << twiss_file << "': its SROTATION rows turn the frame by " << net
                   << " rad in all; the lattice keeps its own frame, so after them the design program's "
                      "coordinates are the lattice's turned by that angle (x_d = x cos a + y sin a, y_d = y cos a - "
                      "x sin a, and the slopes alike).\n";
  if (edges_without_curvature)
    ZLV::warning() << "file '" << twiss_file
                   << "' has DIPEDGE rows with pole-face angles or fringe fields but no column 'H' (the curvature of "
                      "their bends): their edges do not focus.\n";
}
