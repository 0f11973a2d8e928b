#ifndef ZELVO_BEAM_SDDS_DST_HPP
#define ZELVO_BEAM_SDDS_DST_HPP

// Writers of the particle files read by other accelerator codes; the bunch
// members save_as_sdds_file and save_as_dst_file fill them.
//
// SDDS (self-describing data set, protocol version 1), ASCII: a header that
// names five parameters (the description prps, t0 in ns, z0 in m, p0 in
// MeV/c, Q in nC) and eleven particle columns plus the row index ID (x mm,
// xp mrad, y mm, yp mrad, z mm, E MeV, t s, px, py, pz and p in MeV/c), then
// one page of data, numbers printed with "%16.9e".
//
// DST, binary, host byte order: bytes 0xFD 'P', i32 row count N, f64 beam
// current 0, f64 RF frequency (MHz), byte 'T', N rows of six f64 (x cm,
// x' rad, y cm, y' rad, phase rad, kinetic energy MeV), f64 mass (MeV/c^2).
//
// Both go through a buffered standard file stream and are true only when
// every write succeeded and the file was closed cleanly; failures print
// their reason on ZLV::error().  Both write a temporary file beside the
// target and rename it over the target once complete (ZLV::AtomicFile): a
// failure leaves the old file as it was and no partial file.

#include <cstddef>
#include <functional>
#include <string>

#include "numerics/matrix_nd.hpp"

namespace ZLV {
namespace particle_files {

// The description used when the caller gives none: one line naming the
// program and its version.
std::string sdds_default_description();
// The text with '\' and '"' preceded by a backslash and line breaks written
// as \n and \r, so that it stays one quoted token of the file.
std::string sdds_escaped(std::string const& text);

struct SddsParameters {
  double t0_ns;    // reference time, ns
  double z0_m;     // reference position, m
  double p0_MeVc;  // reference momentum, MeV/c
  double Q_nC;     // total charge of the written particles, nC
};

constexpr std::size_t sdds_columns = 11;  // columns before the row index ID
// Fills the sdds_columns values of written row i; called from several worker
// threads at once, so it must only read shared data.
using SddsRow = std::function<void(std::size_t i, double* values)>;

// Writes an SDDS file of `rows` rows; description null selects the default.
// The parameters are asked for once the file is open.
bool write_sdds_file(char const* filename, char const* description,
                     std::function<SddsParameters()> const& parameters, std::size_t rows, SddsRow const& row);

// Column format handed to the phase-space export: head (the position,
// slope and RF-phase tokens up to "%deg@"), the frequency at full precision
// (so that the phases use exactly the frequency stored in the header), then
// " %K".
std::string dst_format(char const* head, double frequency_MHz);

// Writes a DST file.  A zero frequency fails (false) and a NaN or infinite one
// is refused (ZLV::ValueError) before the file is touched.  The
// phase space (x mm, x' mrad, y mm, y' mrad, phase deg, kinetic energy MeV,
// one row per particle) is asked for once the file is open; with no row the
// file is left empty.  mass (MeV/c^2) is that of the bunch's first record.
bool write_dst_file(char const* filename, double frequency_MHz, std::function<MatrixNd()> const& phase_space,
                    double mass);

}  // namespace particle_files
}  // namespace ZLV

#endif
