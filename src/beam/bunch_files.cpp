// Bunch and beam files of the core's own binary format.
//
// A file holds one record from its first byte, fields packed without gaps,
// numbers in the machine representation (f64 = double, u64 = unsigned long,
// i32 = int, native byte order):
//   string     u64 byte count n, n bytes (no terminator)
//   bunch      version string of the writer; f64 S (m) or t (mm/c); f64
//              coasting length (mm); u64 particle count n; n entries of
//              88 bytes
//   entry      ten f64 (mass, Q, N, x, xp, y, yp, t, Pc, S_lost for Bunch6d;
//              mass, Q, N, X, Px, Y, Py, Z, Pz, t_lost for Bunch6dT), then
//              i32 id and i32 pdg_id
//   beam       version string; u64 bunch count m; m bunch records
//
// Reading is done in two steps: the whole record is read and checked into
// raw storage first, and only a complete record replaces the object, so a
// short or damaged file never leaves a half-loaded bunch behind.  Counts are
// bounded by the bytes the file still holds before anything is allocated, and
// what one load holds in memory is bounded by the machine's memory, so an
// endless or non-regular source (a pipe, /dev/urandom) stops there as a
// damaged file.  Reading and writing can be interrupted between blocks
// (ZLV::check_interrupt), with the object unchanged.  Saving writes a
// temporary file beside the target and renames it over the target once it
// is complete, so a failed save (a full disk, a size limit, an interrupt)
// leaves the old file and no partial one.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "beam/atomic_file.hpp"
#include "beam/beam.hpp"
#include "beam/beam_t.hpp"
#include "beam/binary_stream.hpp"
#include "beam/bunch6d.hpp"
#include "beam/bunch6dt.hpp"
#include "beam/bunch_records.hpp"
#include "beam/refuse.hpp"
#include "beam/work_bounds.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/messages.hpp"
#include "runtime/parallel_for.hpp"
#include "runtime/settings.hpp"

static_assert(sizeof(double) == 8 && sizeof(int) == 4 && sizeof(unsigned long) == 8,
              "the bunch file layout needs 8-byte double and unsigned long and 4-byte int");

namespace {

constexpr std::size_t entry_bytes = 10 * sizeof(double) + 2 * sizeof(int);  // 88
// The smallest bunch record: an empty version string, S, coasting, count.
constexpr std::size_t min_bunch_record_bytes = 4 * 8;
// Entries converted and transferred per block while writing and reading.
constexpr std::size_t entries_per_block = 1 << 14;

// ------------------------------------------------------- entry conversion

void put(char*& p, double v) {
  std::memcpy(p, &v, sizeof v);
  p += sizeof v;
}
void put(char*& p, int v) {
  std::memcpy(p, &v, sizeof v);
  p += sizeof v;
}
double get_f64(char const*& p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}
int get_i32(char const*& p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

void encode(Particle const& q, char* p) {
  for (double v : {q.mass, q.Q, q.N, q.x, q.xp, q.y, q.yp, q.t, q.Pc, q.S_lost}) put(p, v);
  put(p, q.get_id());
  put(p, q.get_pdg_id());
}

void encode(ParticleT const& q, char* p) {
  for (double v : {q.mass, q.Q, q.N, q.X, q.Px, q.Y, q.Py, q.Z, q.Pz, q.t_lost}) put(p, v);
  put(p, q.get_id());
  put(p, q.get_pdg_id());
}

// Only the stored fields change; the others keep what the record held.
void decode(char const* p, Particle& q) {
  for (double* v : {&q.mass, &q.Q, &q.N, &q.x, &q.xp, &q.y, &q.yp, &q.t, &q.Pc, &q.S_lost}) *v = get_f64(p);
  q.set_id(get_i32(p));
  q.set_pdg_id(get_i32(p));
}

void decode(char const* p, ParticleT& q) {
  for (double* v : {&q.mass, &q.Q, &q.N, &q.X, &q.Px, &q.Y, &q.Py, &q.Z, &q.Pz, &q.t_lost}) *v = get_f64(p);
  q.set_id(get_i32(p));
  q.set_pdg_id(get_i32(p));
}

// The bunch's own position: S (m) of an s-based bunch, t (mm/c) of a
// time-based one.
double position(Bunch6d const& b) { return b.S; }
double position(Bunch6dT const& b) { return b.t; }
void set_position(Bunch6d& b, double v) { b.S = v; }
void set_position(Bunch6dT& b, double v) { b.t = v; }

// ----------------------------------------------------------------- writing

template <class Bunch>
void write_bunch(OStream& out, Bunch const& bunch) {
  out << ZLV::version;
  out.write(position(bunch));
  out.write(bunch.coasting());
  const std::size_t n = bunch.size();
  out.write(static_cast<unsigned long>(n));
  std::vector<char> block(std::min(n, entries_per_block) * entry_bytes);
  for (std::size_t first = 0; first < n && out.good(); first += entries_per_block) {
    ZLV::check_interrupt();
    const std::size_t k = std::min(entries_per_block, n - first);
    ZLV::parallel_for(k, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) encode(bunch.get_particle(first + i), block.data() + i * entry_bytes);
    });
    out.write(block.data(), k * entry_bytes);
  }
}

template <class Beam_>
void write_beam(OStream& out, Beam_ const& beam) {
  out << ZLV::version;
  out.write(static_cast<unsigned long>(beam.size()));
  for (auto const& bunch : beam) {
    if (!out.good()) break;
    write_bunch(out, bunch);
  }
}

// ----------------------------------------------------------------- reading

// One bunch record as it stands in the file, checked but not yet applied.
struct BunchRecord {
  double position = 0;   // S (m) or t (mm/c)
  double coasting = 0;   // mm
  std::vector<char> entries;  // count() * entry_bytes
  std::size_t count() const { return entries.size() / entry_bytes; }
};

// True when the count of items, each at least file_bytes long in the file
// and memory_bytes long in memory, can be held by what the stream has left
// and by the memory this load may still take (budget, bytes); a stream of
// unknown length is read block by block and fails at its end instead.
bool count_fits(IStream& in, unsigned long count, std::size_t file_bytes, std::size_t memory_bytes,
                std::size_t budget) {
  const std::size_t left = in.available();
  if ((left != IStream::unknown_size && count > left / file_bytes) || count > budget / memory_bytes) {
    in.set_failed();
    return false;
  }
  return true;
}

bool read_version(IStream& in) {
  std::string version;
  in >> version;  // written by the program that made the file; any version reads the same
  return in.good();
}

// Reads one bunch record; budget (bytes) is what the record may take in
// memory and is lowered by what it took.
bool read_bunch_within(IStream& in, BunchRecord& record, std::size_t& budget) {
  if (!read_version(in)) return false;
  unsigned long n = 0;
  in.read(record.position);
  in.read(record.coasting);
  in.read(n);
  if (!in.good() || !count_fits(in, n, entry_bytes, entry_bytes, budget)) return false;
  budget -= n * entry_bytes;
  // Grown block by block, so that storage follows the data that arrives (a
  // regular file's count is checked against its size above; a pipe's is not).
  record.entries.clear();
  for (unsigned long done = 0; done < n;) {
    ZLV::check_interrupt();
    const std::size_t k = static_cast<std::size_t>(std::min<unsigned long>(n - done, entries_per_block));
    const std::size_t old = record.entries.size();
    record.entries.resize(old + k * entry_bytes);
    if (in.read(record.entries.data() + old, k * entry_bytes) != k * entry_bytes) return false;
    done += k;
  }
  return in.good();
}

bool read_bunch(IStream& in, BunchRecord& record) {
  std::size_t budget = ZLV::memory_bound_bytes();
  return read_bunch_within(in, record, budget);
}

bool read_beam(IStream& in, std::vector<BunchRecord>& records) {
  if (!read_version(in)) return false;
  std::size_t budget = ZLV::memory_bound_bytes();
  unsigned long m = 0;
  in.read(m);
  if (!in.good() || !count_fits(in, m, min_bunch_record_bytes, sizeof(BunchRecord), budget)) return false;
  records.clear();
  ZLV::InterruptPacer pace(1 << 12);
  for (unsigned long j = 0; j < m; ++j, pace.done()) {
    // The bunches read so far may have taken what the count was checked
    // against.
    if (!count_fits(in, 1, 1, sizeof(BunchRecord), budget)) return false;
    budget -= sizeof(BunchRecord);
    records.emplace_back();
    if (!read_bunch_within(in, records.back(), budget)) return false;
  }
  return true;
}

// Replaces position, coasting length and particle list; the list keeps its
// storage when it already has the right size.
template <class Bunch>
void store(BunchRecord const& record, Bunch& bunch) {
  set_position(bunch, record.position);
  bunch.set_coasting(record.coasting);
  const std::size_t n = record.count();
  bunch.resize(n);
  ZLV::parallel_for(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) decode(record.entries.data() + i * entry_bytes, bunch.get_particle(i));
  });
}

template <class Beam_>
void store(std::vector<BunchRecord> const& records, Beam_& beam) {
  beam.resize(records.size());
  for (std::size_t j = 0; j < records.size(); ++j) store(records[j], beam[j]);
}

template <class Bunch>
IStream& read_into(IStream& in, Bunch& bunch) {
  BunchRecord record;
  if (read_bunch(in, record)) store(record, bunch);
  return in;
}

template <class Beam_>
IStream& read_beam_into(IStream& in, Beam_& beam) {
  std::vector<BunchRecord> records;
  if (read_beam(in, records)) store(records, beam);
  return in;
}

// ------------------------------------------------------------------- files

std::string name_of(char const* filename) { return filename ? filename : ""; }

// Written to a temporary file that replaces the target only once complete
// (ZLV::AtomicFile): a failure leaves the old file as it was.
template <class Object>
bool save_file(char const* filename, Object const& object) {
  ZLV::AtomicFile file(filename, 0644);
  if (!file) return false;  // an unopenable file is reported by the result alone
  bool written;
  {
    File_OStream out(file.fd());
    out << object;
    written = out.close();
  }
  return (written && file.commit()) || ZLV::refuse("couldn't write file '" + name_of(filename) + "'");
}

// What a regular file holds, told from its structure alone: a bunch record
// fills the file exactly when its count of entries does, and a beam record
// when its bunch records, walked from header to header, do.  (A bunch
// record read as a beam gives a bunch count from the bits of S, which the
// rest of the file never matches, and the other way round.)  Only the
// headers are read, so a file of many gigabytes costs some reads.
enum class Record { unknown, bunch, beam };

class Headers {
 public:
  explicit Headers(char const* filename) {
    fd_ = ::open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd_ != -1 && ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode))
      size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~Headers() {
    if (fd_ != -1) ::close(fd_);
  }
  Headers(Headers const&) = delete;
  Headers& operator=(Headers const&) = delete;
  std::uint64_t size() const { return size_; }  // 0 for no regular file
  // The u64 at 'at', or false past the end.
  bool u64(std::uint64_t at, std::uint64_t& value) const { return bytes(at, &value, 8); }
  // The n bytes at 'at', or false past the end.
  bool bytes(std::uint64_t at, void* out, std::size_t n) const {
    return at <= size_ && size_ - at >= n && ::pread(fd_, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  // The end of the bunch record at 'at', or false.
  bool bunch_end(std::uint64_t at, std::uint64_t& end) const {
    std::uint64_t text = 0, n = 0;
    if (!u64(at, text) || text > size_) return false;
    const std::uint64_t count_at = at + 8 + text + 16;
    if (!u64(count_at, n) || n > size_ / entry_bytes) return false;
    end = count_at + 8 + n * entry_bytes;
    return end <= size_;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

Record record_in(char const* filename) {
  Headers file(filename);
  std::uint64_t end = 0, text = 0, m = 0;
  if (file.size() == 0) return Record::unknown;
  if (file.bunch_end(0, end) && end == file.size()) return Record::bunch;
  if (!file.u64(0, text) || text > file.size() || !file.u64(8 + text, m) ||
      m > file.size() / min_bunch_record_bytes)
    return Record::unknown;
  std::uint64_t at = 16 + text;
  ZLV::InterruptPacer pace(1 << 12);
  for (std::uint64_t j = 0; j < m; ++j, pace.done())
    if (!file.bunch_end(at, at)) return Record::unknown;
  return at == file.size() ? Record::beam : Record::unknown;
}

// The format of a regular file that is no bunch or beam record, when its
// header names one, or empty (a file of ours cut short or damaged, or one
// that says nothing).  The particle files this program writes for other codes
// announce themselves: an SDDS file starts with "SDDS" (and its protocol
// version), a DST file is 0xFD 'P', the i32 row count N, two f64, 'T', N rows
// of six f64 and the f64 mass: 31 + 48 N bytes.
std::string foreign_file(char const* filename) {
  Headers file(filename);
  unsigned char head[23];
  if (file.bytes(0, head, 4) && std::memcmp(head, "SDDS", 4) == 0)
    return "it looks like an SDDS file, which Zelvo writes but does not read";
  if (file.bytes(0, head, sizeof head) && head[0] == 0xFD && head[1] == 'P' && head[22] == 'T') {
    std::int32_t n = 0;
    std::memcpy(&n, head + 2, sizeof n);
    if (n > 0 && file.size() == 31 + 48 * static_cast<std::uint64_t>(n))
      return "it looks like a DST file, which Zelvo writes but does not read";
  }
  return std::string();
}

// Reads the record with read(stream, raw), checks that the file ends right
// after it (a longer file means a count that does not describe it), then
// applies it.  A file of the other kind of record (a beam file given to a
// bunch) is named as such, and so is a file of another format.  Each of these
// reasons is written whenever a load fails, also when it repeats the one
// before (the error stream drops a line equal to the one before).  With
// raise, a failure is thrown instead of returned: ZLV::FileError for a file
// that cannot be opened, ZLV::ValueError for one that holds no record of
// the kind.  The object changes only when the whole record was read.
// A file damaged in its numbers (flipped bits) reads as a whole record, its
// particles alive with coordinates that are not numbers, infinite or of
// the wrong sign: said once per load (bunch_records::warn_if_untrackable),
// the object loaded as the file holds it.
template <class Bunch>
void count_records(Bunch const& bunch, ZLV::bunch_records::UntrackableCount& count) {
  for (std::size_t i = 0; i < bunch.size(); ++i) count.add(bunch.get_particle(i));
}
void count_untrackable(Bunch6d const& b, ZLV::bunch_records::UntrackableCount& count) { count_records(b, count); }
void count_untrackable(Bunch6dT const& b, ZLV::bunch_records::UntrackableCount& count) { count_records(b, count); }
void count_untrackable(Beam const& beam, ZLV::bunch_records::UntrackableCount& count) {
  for (Bunch6d const& bunch : beam) count_records(bunch, count);
}
void count_untrackable(BeamT const& beam, ZLV::bunch_records::UntrackableCount& count) {
  for (Bunch6dT const& bunch : beam) count_records(bunch, count);
}

constexpr bool s_based(Bunch6d const&) { return true; }
constexpr bool s_based(Bunch6dT const&) { return false; }
constexpr bool s_based(Beam const&) { return true; }
constexpr bool s_based(BeamT const&) { return false; }

template <class Object>
void warn_if_untrackable(Object const& object, char const* kind, char const* filename) {
  ZLV::bunch_records::UntrackableCount count;
  count_untrackable(object, count);
  count.warn(std::string(kind) + "::load(): file '" + name_of(filename) + "'", s_based(object));
}

template <class Raw, class Object, class Read>
bool load_file(char const* filename, Object& object, Read read, char const* kind, bool raise = false) {
  auto refused = [&](bool opened, std::string const& reason) {
    if (!raise) return ZLV::refuse(reason);
    if (opened) ZLV::fail_value(reason);
    ZLV::fail_file(reason);
  };
  File_IStream in(filename);
  if (!in) return refused(false, "file '" + name_of(filename) + "' does not exist");
  Raw raw;
  char extra;
  if (!read(in, raw) || in.get(extra)) {
    in.close();
    ZLV::error(0);
    constexpr bool wants_beam = std::is_same<Raw, std::vector<BunchRecord>>::value;
    const Record held = record_in(filename);
    if (held == (wants_beam ? Record::bunch : Record::beam))
      return refused(true, "file '" + name_of(filename) +
                               (wants_beam ? "' holds a bunch, not a beam" : "' holds a beam, not a bunch") +
                               "; nothing was loaded");
    const std::string foreign = foreign_file(filename);
    if (!foreign.empty())
      return refused(true, "file '" + name_of(filename) + "' is not a Zelvo file: " + foreign + "; nothing was loaded");
    return refused(true, "file '" + name_of(filename) + "' is truncated or damaged; nothing was loaded");
  }
  store(raw, object);
  warn_if_untrackable(object, kind, filename);
  return true;
}

}  // namespace

// ------------------------------------------------------------------ streams

OStream& operator<<(OStream& stream, Bunch6d const& bunch) {
  write_bunch(stream, bunch);
  return stream;
}
OStream& operator<<(OStream& stream, Bunch6dT const& bunch) {
  write_bunch(stream, bunch);
  return stream;
}
OStream& operator<<(OStream& stream, Beam const& beam) {
  write_beam(stream, beam);
  return stream;
}
OStream& operator<<(OStream& stream, BeamT const& beam) {
  write_beam(stream, beam);
  return stream;
}

IStream& operator>>(IStream& stream, Bunch6d& bunch) { return read_into(stream, bunch); }
IStream& operator>>(IStream& stream, Bunch6dT& bunch) { return read_into(stream, bunch); }
IStream& operator>>(IStream& stream, Beam& beam) { return read_beam_into(stream, beam); }
IStream& operator>>(IStream& stream, BeamT& beam) { return read_beam_into(stream, beam); }

// -------------------------------------------------------------------- files

Bunch6d::Bunch6d(std::string const& filename) {
  load_file<BunchRecord>(filename.c_str(), *this, read_bunch, "Bunch6d", true);
}
Bunch6dT::Bunch6dT(std::string const& filename) {
  load_file<BunchRecord>(filename.c_str(), *this, read_bunch, "Bunch6dT", true);
}

bool Bunch6d::save(char const* filename) const { return save_file(filename, *this); }
bool Bunch6dT::save(char const* filename) const { return save_file(filename, *this); }
bool Beam::save(char const* filename) const { return save_file(filename, *this); }
bool BeamT::save(char const* filename) const { return save_file(filename, *this); }

bool Bunch6d::load(char const* filename) { return load_file<BunchRecord>(filename, *this, read_bunch, "Bunch6d"); }
bool Bunch6dT::load(char const* filename) { return load_file<BunchRecord>(filename, *this, read_bunch, "Bunch6dT"); }
bool Beam::load(char const* filename) {
  return load_file<std::vector<BunchRecord>>(filename, *this, read_beam, "Beam");
}
bool BeamT::load(char const* filename) {
  return load_file<std::vector<BunchRecord>>(filename, *this, read_beam, "BeamT");
}
