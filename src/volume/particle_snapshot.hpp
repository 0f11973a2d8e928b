#ifndef ZELVO_VOLUME_PARTICLE_SNAPSHOT_HPP
#define ZELVO_VOLUME_PARTICLE_SNAPSHOT_HPP

// Particle snapshots of a time-domain run: the state of the particles that
// exist at the run's clock, written as one text file per instant so that the
// motion can be inspected or animated afterwards.
//
// File name: wp_basename (used unchanged; directories in it must exist), ".",
// the snapshot number in decimal with at least 8 digits, ".txt", and ".gz"
// when wp_gzip is set: watch_beam.00000013.txt.gz.
//
// Text:
//   "# t = %g mm/c"        the time of the first bunch (the run's clock)
//   per bunch, one line per record the selector accepts, in record order:
//   X Px Y Py Z Pz mass Q N id
//                          mm, MeV/c, mm, MeV/c, mm, MeV/c, MeV/c^2, e, real
//                          particles per macro-particle, integer id; every
//                          number but id as printf's "%.17g" writes it (the
//                          double read back equals the one written), in the
//                          C locale; a NaN is "nan"
//   an empty line after every bunch, the last one included, when there is
//   more than one bunch.
// With wp_gzip the same text goes through "gzip -9" (found on PATH, started
// without a shell, its standard output the file) and the writer waits for it,
// so the file is complete when the call returns.
//
// A snapshot that cannot be written stops the run: the snapshots are what
// the run was asked to keep.  A file that cannot be created, or a compressor
// that cannot be started, prints "cannot open output file '<name>'" on
// ZLV::error() and throws ZLV::FileError before anything is written.  A write
// error (a full disk, a compressor that stopped reading) and a compressor
// that exits with an error or is ended by a signal are printed with the file
// name and thrown the same way, once the file is closed; SIGPIPE never ends
// the process.
//
// Threads: called on the calling thread between the integrator's loops (the
// beam is not changing); the lines of a block of records are formatted by
// ZLV::parallel_for and written in record order, so the text does not depend
// on the thread count, and at most one block of text is held in memory.

#include <cstddef>
#include <string>

class BeamT;
class ParticleSelector;
class TrackingOptions;

// The name of snapshot number counter.
std::string particle_snapshot_file_name(std::string const& basename, std::size_t counter, bool gzip);

// Writes snapshot number counter of the first nbunches bunches of the beam
// (at most its size) with the settings wp_basename and wp_gzip of options (a
// Volume is a TrackingOptions), the records selected by exists (in a run:
// those active at the clock, in volume coordinates), and increases counter,
// also when the file cannot be written (ZLV::FileError).
void write_particle_snapshot(TrackingOptions const& options, std::size_t& counter, BeamT const& beam,
                             ParticleSelector const& exists, std::size_t nbunches);

#endif
