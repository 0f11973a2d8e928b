#ifndef ZELVO_BEAM_RECORD_COLUMNS_HPP
#define ZELVO_BEAM_RECORD_COLUMNS_HPP

// A chunk of s-based particle records held field by field: one column of
// doubles for each field that the beamline maps read or change.  A stretch
// of a lattice carries a chunk of records through many entries; with the
// fields in columns, each entry's kernel loads and stores whole vectors of
// one field (no transposes of the 128-byte records), and the chunk's
// working set stays in the core's first caches.
//
// Columns (units of Particle): x (mm), xp (mrad), y (mm), yp (mrad),
// t (mm/c), Pc (MeV/c), mass (MeV/c^2), Q (e), S_lost (m), lifetime (mm/c),
// and E = plain_hypot(mass, Pc) (MeV), the total energy, derived once as the
// records are read.  The other fields (N, the ids, the spin) stay in the
// records the columns stand for, where a kernel reads them.
//
// What a column kernel may change: x, xp, y, yp, t, S_lost and lifetime of
// an entry, which store() writes back.  A kernel that changes any other
// field of a record (a scalar map run on the record for a rare branch, which
// may turn a spin) does it on the particle() of the entry and hands the
// result to put(), which writes the whole record and every column of it.
//
// Entries [size(), padded()) fill the last vector of four: copies of the
// last record marked as not alive (S_lost 0), so that a kernel over whole
// vectors finds them not alive and leaves them alone; neither store() nor a
// kernel writes them to a record.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "beam/particle.hpp"

class alignas(64) RecordColumns {
 public:
  static constexpr std::size_t capacity = 256;

  // Records [0, n), n <= capacity, into the columns (E derived).
  void load(Particle* records, std::size_t n);
  // x, xp, y, yp, t, S_lost and lifetime of entries [0, size()) into their
  // records.
  void store() const;

  std::size_t size() const { return n_; }
  // A number of this process's that no other load() or put() took: what a
  // kernel may not change (Pc, mass, Q, E, and N and the spin in the
  // records) is that of the chunk as it had its stamp while the stamp is the
  // same.
  std::uint64_t stamp() const { return stamp_; }
  std::size_t padded() const { return (n_ + 3) / 4 * 4; }
  Particle* records() const { return records_; }

  // Particle::is_valid of entry i.
  bool alive(std::size_t i) const { return std::isnan(S_lost[i]) && lifetime[i] > 0; }
  // Entry i as a whole particle: its record with the columns' fields.
  Particle particle(std::size_t i) const;
  // p as entry i: every column (E derived again) and the whole record.
  void put(std::size_t i, Particle const& p);

  double x[capacity];
  double xp[capacity];
  double y[capacity];
  double yp[capacity];
  double t[capacity];
  double Pc[capacity];
  double mass[capacity];
  double Q[capacity];
  double S_lost[capacity];
  double lifetime[capacity];
  double E[capacity];

 private:
  Particle* records_ = nullptr;
  std::size_t n_ = 0;
  std::uint64_t stamp_ = 0;
};

#endif
