// Helpers for tests that work on real files: a temporary directory removed
// afterwards, whole-file reads and writes, and running a piece of a test as
// an unprivileged user (root ignores permission bits, and CI runs as root).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace zk::testing {

inline constexpr uid_t kNobody = 65534;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zk-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    // Readable by the unprivileged user that RunUnprivileged switches to.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    // Read-only directories inside would keep their entries from removal.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A temporary directory that is the current directory while it lives.
class WorkDir : public TempDir {
 public:
  WorkDir() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(path().c_str()) != 0) std::abort();
    old_ = cwd;
  }
  ~WorkDir() {
    if (chdir(old_.c_str()) != 0) std::abort();
  }

 private:
  std::string old_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Sets a file's last write `seconds_ago` before now (an alert left there
// while the node stood empty); false when it cannot.
inline bool WrittenAgo(const std::string& path, int seconds_ago) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in a directory, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Gives up root for the user nobody (a no-op for anyone else). Call only in
// a child process.
inline void DropPrivileges() {
  if (geteuid() != 0) return;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
}

// In a child that is about to run a program: every signal at its default
// action and none blocked, as a BBS starts a door, whatever the test runner
// itself ignores or blocks (dispositions set to ignore survive exec).
inline void DefaultSignals() {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);  // SIGKILL and SIGSTOP refuse
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs fn in a child process; answers its result (0..125), or -1 when the
// child did not end normally.
inline int RunInChild(const std::function<int()>& fn, bool unprivileged = false) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged) DropPrivileges();
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The same without root's privileges.
inline int RunUnprivileged(const std::function<int()>& fn) {
  return RunInChild(fn, true);
}

// A path by which the user nobody may run `program`. A build tree under a
// directory only root may enter (a clone inside `mktemp -d`, say) is out of
// that user's reach: the program is then copied, once, into a directory of
// this test process that the user can reach, removed when the process ends.
// Anyone but root runs as themself and gets the path back as it is.
inline std::string ProgramForNobody(const std::string& program) {
  if (geteuid() != 0) return program;
  if (RunUnprivileged([&] { return access(program.c_str(), X_OK) == 0 ? 0 : 1; }) == 0) {
    return program;
  }
  static TempDir copies;  // 0755, in the temporary directory
  const std::string copy = copies / std::filesystem::path(program).filename().string();
  if (!FileExists(copy)) {
    std::filesystem::copy_file(program, copy);
    chmod(copy.c_str(), 0755);
  }
  return copy;
}

}  // namespace zk::testing
