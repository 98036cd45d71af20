#include "machine/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "machine/signals.h"
#include "machine/take_files.h"

namespace zk {
namespace {

std::string Reason(int err) {
  return std::strerror(err);
}

std::string Absolute(const std::string& path) {
  return ShownPath(path);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

std::string UpperAscii(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  }
  return upper;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The entry of `dir` whose name equals `name` but for case; the first in
// byte order when several do, so the choice never depends on the directory's
// order.
std::optional<std::string> FindIgnoringCase(const std::string& dir, std::string_view name) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    if (SameIgnoringCase(e->d_name, name) && (!found || *found > e->d_name)) found = e->d_name;
  }
  closedir(d);
  return found;
}

// Splits a host path into its directory (with the trailing slash, or empty)
// and its last component.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A descriptor for reading a regular file. O_NONBLOCK keeps a FIFO from
// blocking the open; anything but a regular file is refused.
int OpenRegularForReading(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw IoError("cannot open", Absolute(path), Reason(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw IoError("cannot open", Absolute(path), "not a regular file");
  }
  return fd;
}

// Opens for appending, creating the file when missing. A FIFO without a
// reader fails at once instead of blocking. Without follow_link a symbolic
// link is refused too: whoever may write a shared directory must not choose
// which file the door appends to. What it opened is not checked yet (see
// AppendToPath).
int OpenForAppendUnchecked(const std::string& path, bool follow_link) {
  // A NUL (from a junk ZK.CFG) would cut the name short: another file.
  if (path.find('\0') != std::string::npos) {
    std::string shown = path;
    std::replace(shown.begin(), shown.end(), '\0', '?');
    throw IoError("cannot append to", Absolute(shown), "the name holds a NUL byte");
  }
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path.c_str(), follow_link ? flags : flags | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ENXIO)
    throw IoError("cannot append to", Absolute(path), "not a regular file");
  if (fd < 0 && errno == ELOOP && !follow_link)
    throw LinkRefused("cannot append to", Absolute(path), "a symbolic link, not a regular file");
  if (fd < 0) throw IoError("cannot append to", Absolute(path), Reason(errno));
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Without `wait`, a lock another process holds fails at once (EACCES or
// EAGAIN) instead of being waited for.
bool LockWholeFile(int fd, short type, bool wait = true) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  while (fcntl(fd, type == F_UNLCK || !wait ? F_SETLK : F_SETLKW, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// A local disk reports a failed write (a full disk, a quota) from the write
// itself; a network share may report it only when the data is flushed. A
// flush of every alert on a local disk would only keep the caller waiting:
// it costs a disk commit a node.
bool FailuresMayComeOnFlush(int fd) {
#ifdef __linux__
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return false;
  }
#else
  (void)fd;
#endif
  return true;
}

}  // namespace

std::string ShownPath(const std::string& host_path) {
  if (!host_path.empty() && host_path[0] == '/') return host_path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return host_path;
  return std::string(cwd) + "/" + host_path;
}

std::string ResolveDosPath(std::string_view dos_name) {
  std::string name(dos_name);
  std::replace(name.begin(), name.end(), '\\', '/');

  std::string resolved;
  size_t pos = 0;
  if (!name.empty() && name[0] == '/') {
    resolved = "/";
    pos = 1;
  }
  bool matching = true;  // false once a component matched nothing: the rest is new
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(pos, end - pos);
    if (matching && !part.empty() && part != "." && part != ".." && !Exists(resolved + part)) {
      if (auto found = FindIgnoringCase(resolved, part)) {
        part = *found;
      } else {
        matching = false;
      }
    }
    resolved += part;
    if (end < name.size()) resolved += '/';
    pos = end + 1;
  }
  return resolved;
}

bool DosFileExists(std::string_view dos_name) {
  std::string path = ResolveDosPath(dos_name);
  auto [dir, last] = SplitLast(path);
  struct stat st;
  if (last.find_first_of("*?") == std::string::npos) {
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  // DOS matches "*.*" against names without an extension too.
  std::string pattern = last == "*.*" ? "*" : last;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (fnmatch(pattern.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
    if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::string WhyNoFile(std::string_view dos_name) {
  if (DosFileExists(dos_name)) return "";
  std::string path = ResolveDosPath(dos_name);
  if (SplitLast(path).second.find_first_of("*?") != std::string::npos) return "no file matches";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Reason(errno);
  return S_ISDIR(st.st_mode) ? "a directory, not a regular file" : "not a regular file";
}

LineReader::LineReader(std::string_view dos_name, LineEnds ends, size_t max_line)
    : path_(ResolveDosPath(dos_name)),
      fd_(OpenRegularForReading(path_)),
      ends_(ends),
      max_line_(max_line) {}

LineReader::~LineReader() {
  if (fd_ >= 0) close(fd_);
}

// Drops what has been read and appends one read.
bool LineReader::Fill() {
  if (eof_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError("cannot read", Absolute(path_), Reason(errno));
    if (n == 0) {
      eof_ = true;
      return false;
    }
    try {
      buffer_.append(chunk, size_t(n));
    } catch (const std::bad_alloc&) {
      throw IoError("cannot read", Absolute(path_), "out of memory");
    }
    return true;
  }
}

std::string ReadFilePrefix(std::string_view dos_name, size_t n) {
  std::string path = ResolveDosPath(dos_name);
  int fd = OpenRegularForReading(path);
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, bytes.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      close(fd);
      throw IoError("cannot read", Absolute(path), Reason(err));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  close(fd);
  if (got < n) {
    throw IoError("cannot read", Absolute(path), "the file ends before byte " + std::to_string(n));
  }
  return bytes;
}

bool CheckFile(std::string_view dos_name) {
  std::string path = ResolveDosPath(dos_name);
  // Read only, never created or removed: a sysop's copy over the file, or a
  // file renamed into place, may be seen empty for a moment, and another door
  // may be checking at the same time.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) throw IoError("cannot open", Absolute(path), Reason(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool directory = S_ISDIR(st.st_mode);
    close(fd);
    throw IoError("cannot open", Absolute(path),
                  directory ? "a directory, not a regular file" : "not a regular file");
  }
  close(fd);
  return st.st_size > 0;
}

namespace {

// The exclusive lock on the whole file for an append. Mostly no other process
// holds it, and one try takes it; when one does, the ending signals `held`
// keeps are let through for the wait, so that a file a hung program keeps
// locked never keeps a signal from ending the door. No alert is being
// written then: the last one is closed, and this one has not begun.
bool LockForAppend(int fd, std::unique_ptr<EndingSignalsHeld>& held) {
  if (LockWholeFile(fd, F_WRLCK, false)) return true;
  held.reset();
  return LockWholeFile(fd, F_WRLCK);
}

// `flush` is whether appends to the file's filesystem are flushed (see
// FailuresMayComeOnFlush): -1 until the first append finds out. `held` holds
// the ending signals from the first byte written until the file is closed;
// with keep_held, and where appends are not flushed, it goes on holding them
// for the next append (see DosDirectory). Five system calls an append where
// no one else holds the lock: open, lock, fstat, write, close.
// `may_have_note`: a logon's note may lie beside the file (where the
// directory was listed, only when the listing has one: no system call more
// for each node of a run).
void AppendToPath(const std::string& path, std::string_view bytes, int& flush,
                  std::unique_ptr<EndingSignalsHeld>& held, bool keep_held, bool may_have_note) {
  for (;;) {
    // O_NONBLOCK stays set: it keeps a FIFO from blocking the open, and a
    // write to a regular file does not heed it.
    int fd = OpenForAppendUnchecked(path, false);
    if (!LockForAppend(fd, held)) {
      int err = errno;
      close(fd);
      throw IoError("cannot lock", Absolute(path), Reason(err));
    }
    // One fstat, under the lock, tells the kind, the links and the size.
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      throw IoError("cannot append to", Absolute(path), Reason(err));
    }
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      throw IoError("cannot append to", Absolute(path), "not a regular file");
    }
    if (st.st_nlink == 0) {
      // The BBS removed the file while we waited for the lock; a write now
      // would go nowhere, so append to the file that takes its place.
      close(fd);
      continue;
    }
    if (st.st_nlink > 1) {
      // Another name for the same file, made by whoever may write the
      // directory (ln ~/.profile NODE3.RA): refused like a symbolic link.
      close(fd);
      throw LinkRefused("cannot append to", Absolute(path),
                        "a hard link (the file has " + std::to_string(st.st_nlink) +
                            " names), not a file of its own");
    }
    // Flushed before the unlock where a failure may come only with the
    // flush (a network share), so that it is still undone under the lock.
    if (flush < 0) flush = FailuresMayComeOnFlush(fd);
    // From the first byte to the close, a signal that would end the process
    // waits: the alert is then whole, or undone.
    if (!held) held = std::make_unique<EndingSignalsHeld>();
    if (may_have_note) take_files::ForgetLogonNoteIfCut(path, uint64_t(st.st_size));
    if (!WriteAll(fd, bytes) || (flush && fdatasync(fd) != 0)) {
      int err = errno;
      if (ftruncate(fd, st.st_size) != 0) {
        // Nothing more can be done; the report below names the file.
      }
      close(fd);
      throw IoError("cannot append to", Absolute(path), Reason(err));
    }
    // Closing releases the lock.
    int closed = close(fd);
    int err = errno;
    // Each flush may wait for a server: the signals are not kept waiting
    // behind the flushes of every node.
    if (!keep_held || flush) held.reset();
    if (closed != 0) throw IoError("cannot append to", Absolute(path), Reason(err));
    return;
  }
}

}  // namespace

void AppendLocked(std::string_view dos_name, std::string_view bytes) {
  int flush = -1;
  std::unique_ptr<EndingSignalsHeld> held;
  AppendToPath(ResolveDosPath(dos_name), bytes, flush, held, false, true);
}


bool HoldsBytes(std::string_view dos_name) {
  const std::string path = ResolveDosPath(dos_name);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
  return !take_files::SpoolsOf(path).empty();
}

DosDirectory::DosDirectory(std::string_view dos_dir)
    : dos_dir_(dos_dir), host_dir_(ResolveDosPath(dos_dir) + "/") {}

std::string DosDirectory::Resolve(std::string_view dos_name) {
  std::string_view name = dos_name;
  const bool in_dir = name.size() > dos_dir_.size() + 1 &&
                      name.substr(0, dos_dir_.size()) == dos_dir_ &&
                      (name[dos_dir_.size()] == '\\' || name[dos_dir_.size()] == '/');
  if (in_dir) name.remove_prefix(dos_dir_.size() + 1);
  if (!in_dir || name.find_first_of("\\/") != std::string_view::npos || name == "." ||
      name == "..") {
    return ResolveDosPath(dos_name);
  }
  if (!listed_) {
    listed_ = true;
    if (DIR* d = opendir(host_dir_.c_str())) {
      while (dirent* e = readdir(d)) entries_.emplace_back(UpperAscii(e->d_name), e->d_name);
      closedir(d);
      std::sort(entries_.begin(), entries_.end());
    }
  }
  // The exact spelling first, else the first case-blind match in byte order.
  const std::string key = UpperAscii(name);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(key, std::string()));
  std::string found(name);
  for (auto first = it; it != entries_.end() && it->first == key; ++it) {
    if (it == first) found = it->second;
    if (it->second == name) {
      found = it->second;
      break;
    }
  }
  return host_dir_ + found;
}

DosDirectory::~DosDirectory() = default;

void AppendLocked(DosDirectory& dir, std::string_view dos_name, std::string_view bytes) {
  // A node file is never a link (AppendToPath refuses links), so every file
  // of the directory is on the directory's filesystem.
  const std::string path = dir.Resolve(dos_name);
  bool may_have_note = true;
  if (dir.listed_ && path.starts_with(dir.host_dir_)) {
    const std::string note = "." + path.substr(dir.host_dir_.size()) + ".logon";
    const std::string key = UpperAscii(note);
    auto it = std::lower_bound(dir.entries_.begin(), dir.entries_.end(),
                               std::make_pair(key, std::string()));
    may_have_note = false;
    for (; it != dir.entries_.end() && it->first == key; ++it) may_have_note |= it->second == note;
  }
  AppendToPath(path, bytes, dir.flush_, dir.held_, true, may_have_note);
}

void ReplaceFile(std::string_view dos_name, std::string_view bytes) {
  std::string path = ResolveDosPath(dos_name);
  auto [dir, last] = SplitLast(path);
  std::string temp = dir + "." + last + ".XXXXXX";
  EndingSignalsHeld held;  // so that the temporary file is always renamed or removed
  int fd = mkstemp(temp.data());
  if (fd < 0) throw IoError("cannot write", Absolute(path), Reason(errno));

  // The new file keeps the old one's permissions; a new one gets the usual.
  struct stat st;
  mode_t mode;
  if (stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0 || !WriteAll(fd, bytes) || fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(temp.c_str());
    throw IoError("cannot write", Absolute(path), Reason(err));
  }
  if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    throw IoError("cannot write", Absolute(path), Reason(err));
  }
  // The rename itself lasts only once the directory is on disk.
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

std::string CurrentDirectory() {
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string(".");
}

std::string DirectoryProblem(std::string_view dos_dir) {
  if (dos_dir.find('\0') != std::string_view::npos) return "holds a NUL byte";
  std::string path = ResolveDosPath(dos_dir);
  if (path.empty()) path = ".";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "does not exist";
    if (errno == ENOTDIR) return "is not a directory";
    return "cannot be reached (" + Reason(errno) + ")";
  }
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  // The effective user is the one that will create the files.
  if (faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return errno == EROFS ? "is on a read-only filesystem" : "may not be written by this user";
  }
  return "";
}


namespace take_files {
namespace {

[[noreturn]] void Fail(const std::string& action, const std::string& path, int err) {
  throw IoError(action, Absolute(path), Reason(err));
}

// Opens a regular file of its own (no link of either kind), for reading and
// writing; -1 with errno ENOENT when missing.
int OpenPlain(const std::string& path, int extra_flags, const char* action) {
  if (path.find('\0') != std::string::npos)
    throw IoError(action, Absolute(path), "the name holds a NUL byte");
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags,
                0666);
  if (fd < 0 && errno == ENOENT) return -1;
  if (fd < 0 && errno == ELOOP)
    throw IoError(action, Absolute(path), "a symbolic link, not a regular file");
  if (fd < 0 && (errno == ENXIO || errno == EISDIR))
    throw IoError(action, Absolute(path), "not a regular file");
  if (fd < 0) Fail(action, path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw IoError(action, Absolute(path), "not a regular file");
  }
  fcntl(fd, F_SETFL, 0);  // blocking again for the reads and writes
  return fd;
}

// After the lock: whether the file still has its name (false: removed while
// we waited), and refusing a file with other names.
bool StillNamedAlone(int fd, const std::string& path, const char* action) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_nlink == 0) return false;
  if (st.st_nlink > 1) {
    close(fd);
    throw IoError(action, Absolute(path),
                  "a hard link (the file has " + std::to_string(st.st_nlink) +
                      " names), not a file of its own");
  }
  return true;
}

}  // namespace

File::~File() {
  if (handle_ >= 0) close(int(handle_));
}

int64_t File::Size() const {
  struct stat st;
  if (fstat(int(handle_), &st) != 0) Fail("cannot read", path_, errno);
  return st.st_size;
}

int64_t File::ModifiedNs() const {
  struct stat st;
  if (fstat(int(handle_), &st) != 0) Fail("cannot read", path_, errno);
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

size_t File::ReadAt(int64_t at, char* to, size_t n) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(int(handle_), to + got, n - got, off_t(at + int64_t(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Fail("cannot read", path_, errno);
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

void File::WriteAt(int64_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = pwrite(int(handle_), bytes.data(), bytes.size(), off_t(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Fail("cannot write", path_, w == 0 ? EIO : errno);
    bytes.remove_prefix(size_t(w));
    at += w;
  }
}

void File::Truncate(int64_t size) {
  if (ftruncate(int(handle_), off_t(size)) != 0) Fail("cannot write", path_, errno);
}

std::optional<File> OpenNodeLocked(const std::string& path, bool create) {
  for (;;) {
    int fd = OpenPlain(path, create ? O_CREAT : 0, "cannot take");
    if (fd < 0) return std::nullopt;
    if (!LockWholeFile(fd, F_WRLCK)) {
      int err = errno;
      close(fd);
      Fail("cannot lock", path, err);
    }
    if (StillNamedAlone(fd, path, "cannot take")) return File(path, fd);
    close(fd);  // removed while we waited: the file that takes its place counts
  }
}

File CreateSpool(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot make", path, errno);
  if (!LockWholeFile(fd, F_WRLCK)) {
    int err = errno;
    close(fd);
    unlink(path.c_str());
    Fail("cannot lock", path, err);
  }
  return File(path, fd);
}

std::optional<File> OpenAbandonedSpool(const std::string& path, bool& busy) {
  busy = false;
  int fd = OpenPlain(path, 0, "cannot put back");
  if (fd < 0) return std::nullopt;
  if (!LockWholeFile(fd, F_WRLCK, false)) {
    int err = errno;
    close(fd);
    busy = err == EACCES || err == EAGAIN;  // its taker is still at work
    if (busy) return std::nullopt;
    Fail("cannot lock", path, err);
  }
  if (StillNamedAlone(fd, path, "cannot put back")) return File(path, fd);
  close(fd);
  return std::nullopt;
}

bool WaitForSpool(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return true;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  bool ended = fcntl(fd, F_SETLKW, &lock) == 0 || errno != EINTR;
  close(fd);
  return ended;
}

std::vector<std::string> SpoolsOf(const std::string& node_path) {
  auto [dir, last] = SplitLast(node_path);
  const std::string prefix = "." + last + ".";
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() > prefix.size() + 5 && name.starts_with(prefix) && name.ends_with(".take"))
        found.push_back(dir + std::string(name));
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string SpoolName(const std::string& node_path) {
  auto [dir, last] = SplitLast(node_path);
  return dir + "." + last + "." + std::to_string(getpid()) + ".take";
}

void Remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail("cannot remove", path, errno);
}

}  // namespace take_files

}  // namespace zk
