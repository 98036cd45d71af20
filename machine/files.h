// Files under DOS names: the program builds names as DOS did (C:\RA\SEM\NODE3.RA,
// ZK.CFG); this layer turns them into host paths (backslashes become slashes,
// every component that does not exist as spelled is looked up case-blind) and
// does the few file operations the program needs. Failures throw IoError,
// which names the file and the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk {

class EndingSignalsHeld;

class IoError : public std::runtime_error {
 public:
  // what() reads "cannot append to /bbs/sem/NODE3.RA: Permission denied".
  IoError(std::string action, std::string file, std::string reason)
      : std::runtime_error(action + " " + file + ": " + reason),
        action_(std::move(action)),
        file_(std::move(file)),
        reason_(std::move(reason)) {}
  IoError(std::string file, std::string reason)
      : std::runtime_error(file + ": " + reason),
        file_(std::move(file)),
        reason_(std::move(reason)) {}
  const std::string& action() const { return action_; }
  const std::string& file() const { return file_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string action_;
  std::string file_;
  std::string reason_;
};

// A file refused because it is a link (symbolic, or one of several names of
// a file): appending through it would write to whatever the link names.
// Only that file is concerned; the caller may go on with others.
class LinkRefused : public IoError {
 public:
  using IoError::IoError;
};

// The host path for a DOS name. Components that exist with their exact
// spelling are kept; others are matched case-insensitively in their directory;
// the rest of a name that matches nothing is kept as written (a file to create).
std::string ResolveDosPath(std::string_view dos_name);

// A host path as reports name it: absolute, since a door runs in whatever
// directory the BBS chose.
std::string ShownPath(const std::string& host_path);

// True when a regular file (not a directory) of that name exists. Wildcards
// (* and ?) in the last component match any file.
bool DosFileExists(std::string_view dos_name);

// Why a DOS name names no regular file, in words ("No such file or
// directory", "a directory, not a regular file", "no file matches"); empty
// when DosFileExists answers true.
std::string WhyNoFile(std::string_view dos_name);

// How a text file's lines end. Drop files and ZK.CFG end them at CR LF, a
// lone LF or a lone CR, as BBS packages write them. A template ends them at
// CR LF or a lone LF only: a lone CR is art that overprints its own line.
enum class LineEnds { kCrLfLfOrCr, kCrLfOrLf };

// What a line keeps of a drop file or ZK.CFG. More than any BBS writes into
// one, and a semaphore directory cut here is still too long for the system
// to open (PATH_MAX), so a cut can never name another directory.
inline constexpr size_t kMaxLineBytes = 4096;
// What a template line keeps: real ANSI art runs to about 10 KiB a line.
inline constexpr size_t kMaxTemplateLineBytes = 64 * 1024;

// Reads lines, keeping the first max_line bytes of each and skipping the
// rest, so a file of any size with no line ends costs no more memory than
// one read. Opened read-only, sharing with everyone. Lines are byte strings,
// NULs and all.
class LineReader {
 public:
  explicit LineReader(std::string_view dos_name, LineEnds ends = LineEnds::kCrLfLfOrCr,
                      size_t max_line = kMaxLineBytes);  // throws IoError
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool AtEnd();
  // The next line without its end. At the end of the file: IoError naming
  // the file ("ends before line N").
  std::string ReadLine();
  int lines_read() const { return lines_read_; }
  const std::string& path() const { return path_; }

 private:
  bool Fill();
  void Keep(std::string& line, size_t end) const;
  std::string path_;
  int fd_ = -1;
  LineEnds ends_;
  size_t max_line_;
  std::string buffer_;  // at most one read and a CR held back from the last
  size_t pos_ = 0;
  bool eof_ = false;
  int lines_read_ = 0;
};

// The first n bytes of a file; a shorter file is an IoError naming it.
std::string ReadFilePrefix(std::string_view dos_name, size_t n);

// Whether the file exists and has content. It is only opened for reading:
// a missing file is not created, an empty one is left as it is. Anything but
// a regular file, or a file that cannot be read, is an IoError.
bool CheckFile(std::string_view dos_name);

// Appends bytes as one write under an exclusive record lock on the whole file,
// held for that write only. Either all bytes land or none (a short write is
// undone by truncating back to the old end, and the signals that end the
// process wait until the write is done or undone). A symbolic link in place of
// the file, or a file with more than one name (a hard link), is refused with
// LinkRefused. Anywhere but on a local disk (ext4, XFS, Btrfs, F2FS, tmpfs,
// overlay) the write is flushed before the unlock, so that a failure a network
// share reports only on the flush is undone too.
void AppendLocked(std::string_view dos_name, std::string_view bytes);

// Where taken alerts go: a caller's line, or a program's standard output.
struct Ancestry;

class AlertSink {
 public:
  virtual ~AlertSink() = default;
  // Writes out what it can of whole alerts; answers how many bytes went out
  // (fewer than given: the line or the reader is gone, or stopped).
  virtual size_t Write(std::string_view alerts) = 0;
  // How many bytes written out the other end has not read yet, where the
  // system can tell (a pipe, a socket, a serial device); 0 where it cannot;
  // nullopt when it cannot tell any more (the other end is gone).
  virtual std::optional<uint64_t> Unread() { return 0; }
  // Waits until the other end has read all, is gone, or takes nothing for
  // the send time-out.
  virtual void WaitUntilRead() {}
  // The other end is gone: what it had not read is lost to it. While it is
  // there, everything written out will reach it.
  virtual bool ReaderGone() { return false; }
  // True once the take is to end at the next whole alert (a signal came).
  virtual bool Stopping() { return false; }
};

// What a take did.
struct TakeOutcome {
  uint64_t alerts_taken = 0;    // written out (and read, where that is known): gone from the file
  uint64_t alerts_dropped = 0;  // older than the caller's call: gone, never written out
  bool kept = false;            // some were not: they are back in front of the file
  bool cut_short = false;       // the sink took less than it was given, or stopped
};

// The end of the alert that starts at `from`: an alert is six lines, each
// ending at LF (CR LF as Zarnik writes them). A piece with fewer line ends
// left runs to the end of `bytes` and is npos.
size_t AlertEnd(std::string_view bytes, size_t from);

// Takes a node file's alerts, oldest first, and hands them to `sink` in
// batches of whole alerts of at most batch_bytes (at least one alert each).
// The file's lock (the one AppendLocked takes) is held only to claim the
// alerts, moving them to a spool file beside the node file, and to settle:
// nothing is written to the sink under it, so appends wait only moments.
// An alert leaves for good only once it was written out whole and, where the
// system tells, read; the rest goes back in front of the node file, before
// anything posted meanwhile, in its order. The spool of a take that was
// killed is put back the same way by the next take. A symbolic or hard link
// in place of the file is refused (IoError), as appending refuses it.
//
// With the caller's ancestry, what the node file held at the logon of the
// call (NoteLogon) is dropped, not written out, when it is certainly older
// than the call: the logon and this take run under a shared process that
// started after those alerts were last written to, and the node file still
// begins with exactly those bytes. Any take forgets the logon's note.
TakeOutcome TakeAlerts(std::string_view dos_name, AlertSink& sink, size_t batch_bytes,
                       const Ancestry* caller = nullptr);

// At the logon of a call on the node (ZK120LI), notes beside the node file
// (.NODE<n>.RA.logon) what it holds at this moment, when it was last written
// to and the processes this run is under, for TakeAlerts to drop later in the
// same call what was left from before it. Under the node file's lock, which
// no alert waits for longer than the note takes; a missing or empty node file,
// or one of more than 64 MiB, leaves no note (and removes an old one).
void NoteLogon(std::string_view dos_name, const Ancestry& logon);

// Takes what a small file holds (a note of a few lines, never a node file
// with a caller's alerts: TakeAlerts is for those) and empties it, in one
// step under the exclusive record lock AppendLocked takes: `deliver` gets the
// bytes while the lock is held, and the file is emptied only when it answers
// true. A missing or empty file gives nothing to deliver (and false); a link
// or anything but a regular file is refused with IoError.
bool TakeLocked(std::string_view dos_name, const std::function<bool(std::string_view)>& deliver);

// True when the node file holds at least one byte, or a take that was killed
// left alerts to put back. A symbolic link is looked at itself, not its
// target (TakeAlerts refuses it).
bool HoldsBytes(std::string_view dos_name);

// DOS names that mostly lie in one directory (the semaphore directory, with
// a file for every node): the directory is resolved once and its entries are
// read once, instead of walking the whole path and reading the directory for
// every name.
//
// On POSIX systems, appends through it (the alerts of one run, node after
// node) hold the signals that end the process from the first byte written
// until the DosDirectory ends, instead of once around each write: a signal
// that comes meanwhile takes effect once the run's appends are done. Two
// exceptions keep it from waiting long: a wait for a lock another process
// holds lets the signals through, and where appends are flushed (off a local
// disk) the hold ends with each append. So a DosDirectory lives for the
// appends only.
class DosDirectory {
 public:
  explicit DosDirectory(std::string_view dos_dir);
  ~DosDirectory();  // lets held signals through
  // ResolveDosPath(dos_name), for a file of this directory ("DIR\NODE3.RA")
  // from the one listing; any other name is resolved as ResolveDosPath does.
  std::string Resolve(std::string_view dos_name);

 private:
  std::string dos_dir_;
  std::string host_dir_;  // resolved, with a slash after it
  bool listed_ = false;
  std::vector<std::pair<std::string, std::string>> entries_;  // (upper-cased, as is), sorted
  int flush_ = -1;  // whether appends here are flushed; -1 until the first
  std::unique_ptr<EndingSignalsHeld> held_;  // the signals held since an append
  friend void AppendLocked(DosDirectory& dir, std::string_view dos_name, std::string_view bytes);
};

// AppendLocked for a name resolved through a DosDirectory.
void AppendLocked(DosDirectory& dir, std::string_view dos_name, std::string_view bytes);

// Replaces a file atomically: a temporary file in the same directory, flushed,
// then renamed over the old one. The signals that end the process wait until
// it is done, so no temporary file is ever left behind.
void ReplaceFile(std::string_view dos_name, std::string_view bytes);

// The current directory (the door's directory), absolute.
std::string CurrentDirectory();

// Why new files cannot be made in a directory given by its DOS name: empty
// when they can, else "does not exist", "is not a directory", "may not be
// written by this user", "is on a read-only filesystem" or another reason.
std::string DirectoryProblem(std::string_view dos_dir);

}  // namespace zk
