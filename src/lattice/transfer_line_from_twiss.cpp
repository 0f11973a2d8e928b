// TransferLine from a twiss table: the element's columns and scalars read
// through the one reader of such files (twiss_file.hpp), so that the element
// room itself never reads a file.

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "elements/transfer_line.hpp"
#include "beam/refuse.hpp"
#include "lattice/twiss_file.hpp"
#include "runtime/messages.hpp"

TransferLine::TransferLine(std::string const& file, double P_) : P(P_) {
  ZLV::TwissRequest request;
  request.number_columns = {"L", "BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY", "DX", "DPX", "DY", "DPY"};
  request.required_columns = {"L", "BETX", "ALFX", "MUX", "BETY", "ALFY", "MUY"};
  request.missing_message = "something went wrong while parsing the Vorlix file";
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
      for (std::size_t c = 7; c < 11; ++c) chromatic = chromatic || table.numbers[r * 11 + c] != 0;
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

  // The file's columns in the table's order: S from the running sum of L.
  std::vector<Row> rows(table.rows);
  double s = 0;
  for (std::size_t r = 0; r < table.rows; ++r) {
    double const* v = &table.numbers[r * 11];
    s += v[0];
    rows[r] = {s, v[1], v[2], v[3], v[4], v[5], v[6], beta0 * v[7], beta0 * v[8], beta0 * v[9], beta0 * v[10]};
  }
  set_table(std::move(rows));
}
