// TransferLine from a twiss table: the element's columns and scalars read
// through the one reader of such files (twiss_file.hpp), so that the element
// room itself never reads a file.

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "elements/transfer_line.hpp"
#include "beam/refuse.hpp"
#include "lattice/twiss_file.hpp"
#include "magnets/magnet_terms.hpp"
#include "runtime/messages.hpp"

namespace {

// The number columns of the request, in this order.
enum Column : std::size_t { L, BETX, ALFX, MUX, BETY, ALFY, MUY, DX, DPX, DY, DPY, ANGLE, K0L, K0SL, K1L, E1, TILT, N };

// The path (m per unit delta) that the dispersive orbit D delta gains in
// the bend of row v, int h D ds, from the dispersion (per delta) D, D' at
// its entrance in the lattice frame (the previous row's exit).  A thick bend
// (L > 0, ANGLE not 0) is a sector body of curvature h = ANGLE/L, field K0 =
// K0L/L (h where K0L is 0: no field error), gradient K1 = K1L/L, rolled by
// TILT, after its entrance face E1: in the bend's plane u = x cos(TILT) +
// y sin(TILT) the face turns D' by h tan(E1) D and the body has D'' = K0 -
// (h K0 + K1) D, so int D ds = D0 s + D0' Dk + K0 Ik (the plane terms of K
// = h K0 + K1 over L).  A thin dipole (L = 0) of K0L + i K0SL rolled by
// TILT lengthens the path by K0L x - K0SL y in the lattice frame (its
// coefficients turned by -TILT).  Other rows add nothing.
double bend_path(double const* v, double Dx, double Dpx, double Dy, double Dpy) {
  const double c = std::cos(v[TILT]), s = std::sin(v[TILT]);
  if (v[L] > 0 && v[ANGLE] != 0) {
    const double h = v[ANGLE] / v[L], K0 = v[K0L] != 0 ? v[K0L] / v[L] : h, K1 = v[K1L] / v[L];
    const double D = Dx * c + Dy * s, Dp = Dpx * c + Dpy * s + h * std::tan(v[E1]) * (Dx * c + Dy * s);
    const ZLV::PlaneTerms t = ZLV::plane_terms(h * K0 + K1, v[L]);
    return h * (D * t.s + Dp * t.D + K0 * t.I);
  }
  if (v[L] == 0 && (v[K0L] != 0 || v[K0SL] != 0)) {
    const double kn = v[K0L] * c + v[K0SL] * s, ks = v[K0SL] * c - v[K0L] * s;
    return kn * Dx - ks * Dy;
  }
  return 0;
}

}  // namespace

TransferLine::TransferLine(std::string const& file, double P_) : P(P_) {
  ZLV::TwissRequest request;
  request.number_columns = {"L",  "BETX",  "ALFX", "MUX", "BETY", "ALFY", "MUY", "DX", "DPX",
                            "DY", "DPY",   "ANGLE", "K0L", "K0SL", "K1L", "E1",  "TILT"};
  request.required_columns = {"L", "BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY"};
  request.missing_message = "something went wrong while parsing the Vorlix file";
  request.reader = "TransferLine(file)";
  request.headers = {"PC", "DQ1", "DQ2", "ALFA", "ENERGY", "GAMMA"};
  enum { PC, H_DQ1, H_DQ2, H_ALFA, ENERGY, GAMMA };
  ZLV::TwissTable table;
  ZLV::read_twiss_file(file, request, table);
  auto given = [&](int h) { return bool(table.header_given[h]); };
  auto header = [&](int h) { return table.header_value[h]; };
  if (given(PC) && P_ == -1) P = header(PC) * 1000;  // GeV/c -> MeV/c

  // The design program writes dispersion and chromaticity per unit of
  // pt = dE/(P0 c) = beta0 delta: per delta they are beta0 times the table's.
  // beta0 = PC/ENERGY of the table's reference, else from GAMMA; a table
  // with neither is taken per delta as it stands.
  double beta0 = 1;
  if (given(PC) && given(ENERGY) && header(ENERGY) != 0) {
    beta0 = header(PC) / header(ENERGY);
  } else if (given(GAMMA)) {
    beta0 = std::sqrt((1 - 1 / header(GAMMA)) * (1 + 1 / header(GAMMA)));
  } else {
    bool chromatic = (given(H_DQ1) && header(H_DQ1) != 0) || (given(H_DQ2) && header(H_DQ2) != 0);
    for (std::size_t r = 0; r < table.rows && !chromatic; ++r)
      for (std::size_t c = DX; c <= DPY; ++c) chromatic = chromatic || table.numbers[r * N + c] != 0;
    if (chromatic)
      ZLV::warning() << "TransferLine: file '" << file
                     << "' gives neither 'ENERGY' nor 'GAMMA'; its dispersion and chromaticity are taken per "
                        "relative momentum deviation as they stand\n";
  }
  if (!(beta0 > 0 && beta0 <= 1))
    ZLV::fail_value("TransferLine: file '" + file + "' gives a reference velocity beta0 = " + ZLV::reason(beta0) +
                    " outside (0, 1] (headers 'PC', 'ENERGY', 'GAMMA')");
  if (given(H_DQ1)) DQ1 = beta0 * header(H_DQ1);
  if (given(H_DQ2)) DQ2 = beta0 * header(H_DQ2);
  if (given(H_ALFA)) ALFA = header(H_ALFA);
  // A line has no momentum compaction (the design program writes 0): its
  // path length comes from its own optics and bends.
  optics_path = ALFA == 0;

  // The file's columns in the table's order: S from the running sum of L,
  // C from the bends after the first row (whose exit is the line's start).
  std::vector<Row> rows(table.rows);
  double s = 0, C = 0;
  for (std::size_t r = 0; r < table.rows; ++r) {
    double const* v = &table.numbers[r * N];
    s += v[L];
    if (optics_path && r > 0) {
      double const* in = &table.numbers[(r - 1) * N];
      C += bend_path(v, beta0 * in[DX], beta0 * in[DPX], beta0 * in[DY], beta0 * in[DPY]);
    }
    rows[r] = {s, v[BETX], v[ALFX], v[MUX], v[BETY], v[ALFY], v[MUY], beta0 * v[DX], beta0 * v[DPX], beta0 * v[DY],
               beta0 * v[DPY], C};
  }
  set_table(std::move(rows));
  if (optics_path && !S.empty()) {
    const std::array<double, 5> R = line_path_terms(beta0);
    std::ostream& out = ZLV::info();
    out << "TransferLine: file '" << file << "' gives " << (given(H_ALFA) ? "ALFA = 0" : "no ALFA")
        << " (a line): its path length follows from its optics and bends";
    if (S.size() >= 2) {
      out << ", R51 = " << R[0] << ", R52 = " << R[1] << " m";
      if (R[2] != 0 || R[3] != 0) out << ", R53 = " << R[2] << ", R54 = " << R[3] << " m";
      out << ", R56 = " << R[4] << " m (t = -c dt, pt)";
    }
    if (!table.number_named[ANGLE] && !table.number_named[K0L]) out << "; it names no ANGLE or K0L column: no bends";
    out << '\n';
  }
}
