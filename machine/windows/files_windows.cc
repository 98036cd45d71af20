// Files on Windows, where DOS names are native: backslashes and case-blind
// lookups are the file system's own, so a name is used as written. Node files
// are appended to under LockFileEx, one write per alert.
#include "machine/files.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "machine/signals.h"
#include "machine/take_files.h"
#include "machine/windows/handles.h"

// <windows.h> names its own ReplaceFile (a macro for ReplaceFileA).
#undef ReplaceFile

namespace zk {
namespace {

std::string Reason(DWORD code) {
  return WindowsErrorText(code);
}

bool HasNul(std::string_view name) {
  return name.find('\0') != std::string_view::npos;
}

// Opens an existing regular file for reading, shared with everyone.
HANDLE OpenRegularForReading(const std::string& path) {
  if (HasNul(path)) throw IoError("cannot open", ShownPath(path), "the name holds a NUL byte");
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw IoError("cannot open", ShownPath(path), "not a regular file");
    }
    throw IoError("cannot open", ShownPath(path), Reason(err));
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    throw IoError("cannot open", ShownPath(path), "not a regular file");
  }
  return h;
}

// The longest pause between two tries at a node file that another process
// holds open without sharing it.
constexpr DWORD kSharingPauseMs = 100;

// Opens a node file, shared with everyone, not following a link. While
// another process holds it open without sharing (an editor, a backup, a
// BBS's own open), the open fails with a sharing violation: that is waited
// out as a lock held by another process is, tried again until the file is
// free, without end but for the console events that end the door.
HANDLE OpenNodeFile(const std::string& path, DWORD access, DWORD disposition) {
  for (DWORD pause_ms = 1;; pause_ms = std::min(pause_ms * 2, kSharingPauseMs)) {
    HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) return h;
    Sleep(pause_ms);
  }
}

// Opens for appending, creating the file when missing; a link or anything
// but a regular file is refused.
HANDLE OpenForAppend(const std::string& path, DWORD extra_access = 0) {
  if (HasNul(path)) throw IoError("cannot append to", ShownPath(path), "the name holds a NUL byte");
  HANDLE h = OpenNodeFile(path, GENERIC_READ | GENERIC_WRITE | extra_access, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw IoError("cannot append to", ShownPath(path), "not a regular file");
    }
    throw IoError("cannot append to", ShownPath(path), Reason(err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    throw IoError("cannot append to", ShownPath(path), "not a regular file");
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(h);
    throw LinkRefused("cannot append to", ShownPath(path), "a symbolic link, not a regular file");
  }
  return h;
}

bool DeletePending(HANDLE h) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

int64_t FileSize(HANDLE h) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(h, &size) ? size.QuadPart : -1;
}

// Whether appends to this path are flushed before the unlock: anywhere but
// on a local disk, where a failure may show only on the flush.
bool NeedsFlush(const std::string& path) {
  char full[MAX_PATH * 2];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return true;
  char root[MAX_PATH * 2];
  if (!GetVolumePathNameA(full, root, sizeof root)) return true;
  UINT type = GetDriveTypeA(root);
  return type != DRIVE_FIXED && type != DRIVE_RAMDISK;
}

void AppendToPath(const std::string& path, std::string_view bytes, int& flush) {
  for (;;) {
    HANDLE h = OpenForAppend(path);
    OVERLAPPED whole{};
    // The whole file, for as long as the one write takes; other nodes wait here.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      throw IoError("cannot lock", ShownPath(path), Reason(err));
    }
    // The BBS deleted the file (it showed the alerts) while we waited: the
    // alert goes into its successor.
    if (DeletePending(h)) {
      UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
      CloseHandle(h);
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1) {
      // Another name for the same file, made by whoever may write the
      // directory: refused like a symbolic link.
      UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
      CloseHandle(h);
      throw LinkRefused("cannot append to", ShownPath(path),
                        "a hard link (the file has " + std::to_string(info.nNumberOfLinks) +
                            " names), not a file of its own");
    }
    if (flush < 0) flush = NeedsFlush(path) ? 1 : 0;
    // From the first byte to the unlock, a console event that would end the
    // process waits: the alert is then whole, or undone.
    EndingSignalsHeld held;
    int64_t end = FileSize(h);
    LARGE_INTEGER at{};
    at.QuadPart = end;
    DWORD written = 0;
    bool ok = end >= 0 && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
              WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    DWORD err = ok ? 0 : GetLastError();
    if (ok && flush == 1 && !FlushFileBuffers(h)) {
      ok = false;
      err = GetLastError();
    }
    if (!ok && end >= 0) {
      // Either the whole alert or none of it.
      SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
      SetEndOfFile(h);
    }
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(h);
    if (!ok) throw IoError("cannot append to", ShownPath(path), Reason(err ? err : ERROR_DISK_FULL));
    return;
  }
}

std::pair<std::string, std::string> SplitLast(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

std::string ResolveDosPath(std::string_view dos_name) {
  return std::string(dos_name);
}

std::string ShownPath(const std::string& host_path) {
  char full[MAX_PATH * 4];
  DWORD n = GetFullPathNameA(host_path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return host_path;
  return std::string(full, n);
}

bool DosFileExists(std::string_view dos_name) {
  std::string path(dos_name);
  if (path.empty() || HasNul(path)) return false;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA(path.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool file = false;
  do {
    if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) file = true;
  } while (!file && FindNextFileA(find, &found));
  FindClose(find);
  return file;
}

std::string WhyNoFile(std::string_view dos_name) {
  if (DosFileExists(dos_name)) return "";
  std::string path = ResolveDosPath(dos_name);
  if (HasNul(path)) return "the name holds a NUL byte";
  if (SplitLast(path).second.find_first_of("*?") != std::string::npos) return "no file matches";
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Reason(GetLastError());
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? "a directory, not a regular file"
                                               : "not a regular file";
}

LineReader::LineReader(std::string_view dos_name, LineEnds ends, size_t max_line)
    : path_(ResolveDosPath(dos_name)),
      fd_(FdOf(OpenRegularForReading(path_))),
      ends_(ends),
      max_line_(max_line) {}

LineReader::~LineReader() {
  if (fd_ >= 0) CloseHandle(HandleOf(fd_));
}

// Drops what has been read and appends one read.
bool LineReader::Fill() {
  if (eof_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  char chunk[65536];
  DWORD n = 0;
  if (!ReadFile(HandleOf(fd_), chunk, sizeof chunk, &n, nullptr)) {
    throw IoError("cannot read", ShownPath(path_), Reason(GetLastError()));
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  try {
    buffer_.append(chunk, n);
  } catch (const std::bad_alloc&) {
    throw IoError("cannot read", ShownPath(path_), "out of memory");
  }
  return true;
}

std::string ReadFilePrefix(std::string_view dos_name, size_t n) {
  std::string path = ResolveDosPath(dos_name);
  HANDLE h = OpenRegularForReading(path);
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    DWORD r = 0;
    if (!ReadFile(h, bytes.data() + got, DWORD(n - got), &r, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      throw IoError("cannot read", ShownPath(path), Reason(err));
    }
    if (r == 0) break;
    got += r;
  }
  CloseHandle(h);
  if (got < n) {
    throw IoError("cannot read", ShownPath(path), "the file ends before byte " + std::to_string(n));
  }
  return bytes;
}

bool CheckFile(std::string_view dos_name) {
  std::string path = ResolveDosPath(dos_name);
  // Read only, never created or removed: a sysop's copy over the file may be
  // seen empty for a moment, and another door may be checking at the same time.
  HANDLE h = HasNul(path) ? INVALID_HANDLE_VALUE
                          : CreateFileA(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = HasNul(path) ? ERROR_INVALID_NAME : GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    h = OpenRegularForReading(path);  // says what is wrong as an IoError (a directory, say)
  } else if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    throw IoError("cannot open", ShownPath(path), "not a regular file");
  }
  bool content = FileSize(h) > 0;
  CloseHandle(h);
  return content;
}

void AppendLocked(std::string_view dos_name, std::string_view bytes) {
  int flush = -1;
  AppendToPath(ResolveDosPath(dos_name), bytes, flush);
}

bool HoldsBytes(std::string_view dos_name) {
  std::string path = ResolveDosPath(dos_name);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (HasNul(path)) return false;
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
    // A link holds a name, as it does on POSIX systems.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (data.nFileSizeHigh != 0 || data.nFileSizeLow != 0)) {
      return true;
    }
  }
  return !take_files::SpoolsOf(path).empty();
}

namespace take_files {
namespace {

HANDLE H(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

[[noreturn]] void Fail(const std::string& action, const std::string& path, DWORD err) {
  throw IoError(action, ShownPath(path), Reason(err));
}

bool LockWhole(HANDLE h, bool wait) {
  OVERLAPPED whole{};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0,
                    MAXDWORD, MAXDWORD, &whole);
}

// A regular file of its own (no link of either kind); nullptr when missing.
HANDLE OpenPlain(const std::string& path, DWORD disposition, const char* action) {
  if (HasNul(path)) throw IoError(action, ShownPath(path), "the name holds a NUL byte");
  HANDLE h = OpenNodeFile(path, GENERIC_READ | GENERIC_WRITE, disposition);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return nullptr;
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      throw IoError(action, ShownPath(path), "not a regular file");
    }
    Fail(action, path, err);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    throw IoError(action, ShownPath(path), "not a regular file");
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(h);
    throw IoError(action, ShownPath(path), "a symbolic link, not a regular file");
  }
  return h;
}

// After the lock: false when the file was deleted while we waited; a file
// with other names is refused.
bool StillNamedAlone(HANDLE h, const std::string& path, const char* action) {
  if (DeletePending(h)) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1) {
    CloseHandle(h);
    throw IoError(action, ShownPath(path),
                  "a hard link (the file has " + std::to_string(info.nNumberOfLinks) +
                      " names), not a file of its own");
  }
  return true;
}

}  // namespace

File::~File() {
  if (handle_ != -1) CloseHandle(H(handle_));  // the lock goes with the handle
}

int64_t File::Size() const {
  int64_t size = FileSize(H(handle_));
  if (size < 0) Fail("cannot read", path_, GetLastError());
  return size;
}

int64_t File::ModifiedNs() const {
  FILETIME written{};
  if (!GetFileTime(H(handle_), nullptr, nullptr, &written)) Fail("cannot read", path_, GetLastError());
  // 100-nanosecond steps since 1601.
  const uint64_t steps = (uint64_t(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  return (int64_t(steps) - 116444736000000000) * 100;
}

size_t File::ReadAt(int64_t at, char* to, size_t n) const {
  size_t got = 0;
  while (got < n) {
    OVERLAPPED where{};
    const uint64_t offset = uint64_t(at) + got;
    where.Offset = DWORD(offset);
    where.OffsetHigh = DWORD(offset >> 32);
    DWORD r = 0;
    DWORD want = DWORD(std::min<size_t>(n - got, 1 << 20));
    if (!ReadFile(H(handle_), to + got, want, &r, &where)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      Fail("cannot read", path_, err);
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

void File::WriteAt(int64_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED where{};
    where.Offset = DWORD(uint64_t(at));
    where.OffsetHigh = DWORD(uint64_t(at) >> 32);
    DWORD w = 0;
    DWORD want = DWORD(std::min<size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(H(handle_), bytes.data(), want, &w, &where)) Fail("cannot write", path_, GetLastError());
    if (w == 0) Fail("cannot write", path_, ERROR_WRITE_FAULT);
    bytes.remove_prefix(w);
    at += w;
  }
}

void File::Truncate(int64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  if (!SetFilePointerEx(H(handle_), at, nullptr, FILE_BEGIN) || !SetEndOfFile(H(handle_))) {
    Fail("cannot write", path_, GetLastError());
  }
}

std::optional<File> OpenNodeLocked(const std::string& path, bool create) {
  for (;;) {
    HANDLE h = OpenPlain(path, create ? OPEN_ALWAYS : OPEN_EXISTING, "cannot take");
    if (!h) return std::nullopt;
    if (!LockWhole(h, true)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      Fail("cannot lock", path, err);
    }
    if (StillNamedAlone(h, path, "cannot take")) return File(path, reinterpret_cast<intptr_t>(h));
    CloseHandle(h);  // deleted while we waited: the file that takes its place counts
  }
}

File CreateSpool(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("cannot make", path, GetLastError());
  if (!LockWhole(h, true)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileA(path.c_str());
    Fail("cannot lock", path, err);
  }
  return File(path, reinterpret_cast<intptr_t>(h));
}

std::optional<File> OpenAbandonedSpool(const std::string& path, bool& busy) {
  busy = false;
  HANDLE h = OpenPlain(path, OPEN_EXISTING, "cannot put back");
  if (!h) return std::nullopt;
  if (!LockWhole(h, false)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    busy = err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING;
    if (busy) return std::nullopt;
    Fail("cannot lock", path, err);
  }
  if (StillNamedAlone(h, path, "cannot put back")) return File(path, reinterpret_cast<intptr_t>(h));
  CloseHandle(h);
  return std::nullopt;
}

bool WaitForSpool(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  LockWhole(h, true);  // granted once its taker has closed it, or ended
  CloseHandle(h);
  return true;
}

std::vector<std::string> SpoolsOf(const std::string& node_path) {
  auto [dir, last] = SplitLast(node_path);
  std::vector<std::string> found;
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((dir + "." + last + ".*.take").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return found;
  do {
    found.push_back(dir + entry.cFileName);
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  std::sort(found.begin(), found.end());
  return found;
}

std::string SpoolName(const std::string& node_path) {
  auto [dir, last] = SplitLast(node_path);
  return dir + "." + last + "." + std::to_string(GetCurrentProcessId()) + ".take";
}

void Remove(const std::string& path) {
  if (!DeleteFileA(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    Fail("cannot remove", path, GetLastError());
  }
}

}  // namespace take_files

DosDirectory::DosDirectory(std::string_view dos_dir)
    : dos_dir_(dos_dir), host_dir_(ResolveDosPath(dos_dir) + "\\") {}

DosDirectory::~DosDirectory() = default;

std::string DosDirectory::Resolve(std::string_view dos_name) {
  return ResolveDosPath(dos_name);
}

void AppendLocked(DosDirectory& dir, std::string_view dos_name, std::string_view bytes) {
  AppendToPath(dir.Resolve(dos_name), bytes, dir.flush_);
}

void ReplaceFile(std::string_view dos_name, std::string_view bytes) {
  std::string path = ResolveDosPath(dos_name);
  if (HasNul(path)) throw IoError("cannot write", ShownPath(path), "the name holds a NUL byte");
  auto [dir, last] = SplitLast(path);
  // No Ctrl+C or console close ends the process between here and the rename.
  EndingSignalsHeld held;
  std::string temporary = dir + last + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw IoError("cannot write", ShownPath(path), Reason(GetLastError()));
  DWORD written = 0;
  bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(h);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (ok && !MoveFileExA(temporary.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    err = GetLastError();
  }
  if (!ok) {
    DeleteFileA(temporary.c_str());
    throw IoError("cannot write", ShownPath(path), Reason(err ? err : ERROR_DISK_FULL));
  }
}

std::string CurrentDirectory() {
  char cwd[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
  return n > 0 && n < sizeof cwd ? std::string(cwd, n) : std::string(".");
}

std::string DirectoryProblem(std::string_view dos_dir) {
  if (HasNul(dos_dir)) return "holds a NUL byte";
  std::string path = ResolveDosPath(dos_dir);
  if (path.empty()) path = ".";
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return "does not exist";
    return "cannot be reached (" + Reason(err) + ")";
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "is not a directory";
  // Windows access rules (ACLs, a read-only share) show only in an attempt:
  // a file of this process's own, made and gone again at once.
  std::string probe = path;
  if (probe.back() != '\\' && probe.back() != '/') probe += '\\';
  probe += "zk" + std::to_string(GetCurrentProcessId()) + ".tmp";
  HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return "";
  }
  DWORD err = GetLastError();
  if (err == ERROR_FILE_EXISTS) return "";  // a leftover of the same name: still writable
  if (err == ERROR_WRITE_PROTECT) return "is on a read-only filesystem";
  if (err == ERROR_ACCESS_DENIED) return "may not be written by this user";
  return "cannot be written (" + Reason(err) + ")";
}

}  // namespace zk
