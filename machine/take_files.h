// The file steps of taking alerts (machine/take.cc), each system's own:
// files.cc on POSIX systems, windows/files_windows.cc on Windows. A node file
// is locked whole and exclusively, as appenders lock it; a spool file beside
// it holds what a take has claimed and not yet written out, locked by its
// taker for as long as the taker lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::take_files {

// One open regular file; closing it (the destructor) releases its lock.
class File {
 public:
  File(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  File(File&& other) noexcept : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
  }
  // The old file is closed with `other`.
  File& operator=(File&& other) noexcept {
    std::swap(path_, other.path_);
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~File();

  int64_t Size() const;                                     // throws IoError
  // When it was last written to, wall-clock nanoseconds since 1970; IoError.
  int64_t ModifiedNs() const;
  size_t ReadAt(int64_t at, char* to, size_t n) const;      // short only at the end
  void WriteAt(int64_t at, std::string_view bytes);         // all or IoError
  void Truncate(int64_t size);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  intptr_t handle_;
};

// The node file, open and locked. A missing file is nullopt unless `create`.
// A symbolic link, a file with more than one name (a hard link) or anything
// but a regular file is refused with IoError ("cannot take ..."); a file
// removed while the lock was awaited is opened again by its name.
std::optional<File> OpenNodeLocked(const std::string& path, bool create);

// A new spool file of that name (never an existing one), readable by its
// owner only, and locked.
File CreateSpool(const std::string& path);

// A spool whose taker has ended (its lock is free), open and locked;
// nullopt while its taker lives (`busy` set), or when it is gone already. A
// link or anything but a regular file is refused with IoError.
std::optional<File> OpenAbandonedSpool(const std::string& path, bool& busy);

// Waits until the taker of a spool ends. False when a signal cut the wait
// short (the caller decides whether to wait again).
bool WaitForSpool(const std::string& path);

// The spools of a node file that exist now, in name order.
std::vector<std::string> SpoolsOf(const std::string& node_path);

// The name this process gives its spool for a node file.
std::string SpoolName(const std::string& node_path);

// Removes a file by its name (IoError when it cannot be removed).
void Remove(const std::string& path);

// The name of the logon's note beside a node file (.NODE<n>.RA.logon).
std::string LogonNoteName(const std::string& node_path);

// Under the node file's lock, before an append: the logon's note tells of
// bytes the file no longer holds (whatever shows and erases NODE files
// without the lock took them), so it goes, and nothing posted after is ever
// taken for what the logon saw. A note that cannot be removed stays (the
// alert is posted all the same): the take still finds the bytes changed.
void ForgetLogonNoteIfCut(const std::string& node_path, uint64_t size) noexcept;

}  // namespace zk::take_files
