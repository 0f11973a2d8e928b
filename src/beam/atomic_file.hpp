#ifndef ZELVO_BEAM_ATOMIC_FILE_HPP
#define ZELVO_BEAM_ATOMIC_FILE_HPP

// A file saved so that no failure costs the user the file that was there.
//
// The data go to a temporary file beside the target (the same folder, so
// that one rename replaces the target and never crosses file systems),
// named ".<name>.<process>-<count>.tmp".  commit() flushes it to the disk
// and renames it over the target; until then the target is untouched, and
// a temporary file that is not committed (a write that failed, a full disk,
// a size limit, an exception or an interrupt on the way) is removed by the
// destructor.  A saved file takes over the permissions (and, where the
// system allows it, the owner) of the file it replaces; a new one gets
// new_mode before the umask.
//
// As with any such replacement, other hard links of the old file keep the
// old data, and a folder that takes no new file (no write permission) takes
// no save, even where the old file itself could be overwritten.
//
// A target that exists and is no regular file (a device such as /dev/null,
// a FIFO) cannot be replaced: it is opened and written in place, as before.
// A symbolic link is followed: the file it names is replaced, the link
// stays.  Opening never waits for a FIFO's reader: a FIFO that no process
// has open for reading is refused (the reason on ZLV::error()), since a
// reader may never come.  A FIFO's data are gathered in memory (an anonymous
// file) and handed to it by commit(), which waits for the reader to take
// them with the host's lock given up (ZLV::run_with_host_released: the
// reader may be a thread of the host) and ends with ZLV::Interrupted on
// Ctrl-C; a reader that goes away fails the commit.  Nothing of the saved
// object is read during that wait.
//
//   ZLV::AtomicFile file(name, 0644);
//   if (!file) return false;            // neither target nor temporary file opens
//   ... write everything to file.fd() ...
//   return written_ok && file.commit();  // false: nothing replaced, nothing left

#include <string>

#include <sys/types.h>

namespace ZLV {

// open(2) of a file to be used in place (a device, a FIFO), retried when a
// signal interrupts it (the host asked first: ZLV::check_interrupt).  A FIFO
// is opened without waiting for its other end: for writing, one that no
// process reads fails with errno ENXIO; for reading, one that no process
// writes reads as empty.  The descriptor returned blocks as usual.
int open_without_waiting(char const* name, int flags, mode_t mode);

class AtomicFile {
 public:
  explicit AtomicFile(char const* target, mode_t new_mode);
  ~AtomicFile();
  AtomicFile(AtomicFile const&) = delete;
  AtomicFile& operator=(AtomicFile const&) = delete;

  explicit operator bool() const { return fd_ != -1; }
  // The descriptor to write to (-1 when nothing could be opened); it stays
  // this object's: writers that wrap it (a stdio stream) use a duplicate.
  int fd() const { return fd_; }
  // Flushes the data to the disk, closes the file and renames it over the
  // target; false (the temporary file removed, the target as it was) when
  // any of these fails.  In place, flushes and closes only; a FIFO is
  // handed the data (see above).
  bool commit();

 private:
  void discard();

  std::string target_;     // the file to replace (the link's file for a link)
  std::string temporary_;  // empty when writing in place
  int fd_ = -1;
  int fifo_ = -1;  // a FIFO target (non-blocking), fed by commit() from fd_
};

}  // namespace ZLV

#endif
