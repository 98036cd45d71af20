/*
 * Collects the file changes, directories and commands of a plan, shows them as a diff, carries
 * them out and can later reverse them. Plan's methods only record; ApplyPlan compares the plan
 * with the disk and the manifest, then changes directories, files and commands in that order,
 * keeping lists of what it did so that a Failure can be unwound. The manifest is written last and,
 * with the numbered copies under backup/ and installed/, is what UndoInstall works from. Both run
 * with stop signals held, so a file is not left half replaced by Ctrl-C.
 */
#include "setup/apply.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "setup/common.h"

namespace zk::setup {

// --- Plan, Findings, the table ---

std::optional<std::string> Plan::Current(const std::string& path) const {
  // Text already planned wins over the disk, so a later step of the same plan builds on what an
  // earlier step wrote. Write keeps one entry for each path, so at most one can match.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    if (it->path == path) return it->after;
  }
  return ReadIfThere(path);
}

// Planning a path a second time replaces only the new text: `before` stays what the disk held at
// the first call, and the mode of the first call stays too. ApplyPlan relies on one entry per
// path, since `before` is what it saves as the backup.
void Plan::Write(const std::string& path, std::string content, mode_t mode) {
  for (FileChange& f : files_) {
    if (f.path == path) {
      f.after = std::move(content);
      return;
    }
  }
  files_.push_back({path, ReadIfThere(path), std::move(content), mode, true});
}

void Plan::WriteUnlessThere(const std::string& path, std::string content, mode_t mode) {
  if (Current(path)) return;
  Write(path, std::move(content), mode);
}

// Order matters here: ApplyPlan makes one level at a time in this order, so a parent must be added
// before its child. Repeats are dropped, since a second mkdir of the same path would fail.
void Plan::MakeDir(const std::string& path) {
  if (std::find(dirs_.begin(), dirs_.end(), path) == dirs_.end()) dirs_.push_back(path);
}

// The undo command also serves as the identity of the pair: ApplyPlan skips a command whose undo
// is already in the manifest, so a second install does not run it again. Changing the undo of a
// hookup therefore makes its command run once more.
void Plan::Run(std::vector<std::string> command, std::vector<std::string> undo) {
  runs_.emplace_back(std::move(command), std::move(undo));
}

void Plan::Note(std::string text) {
  notes_.push_back(std::move(text));
}

// True for an empty list as well, as nothing in it fails.
bool Findings::AllHold() const {
  return std::all_of(list_.begin(), list_.end(), [](const Finding& f) { return f.holds; });
}

namespace {
// A static inside a function is built at its first use, so RegisterHookup works even from a static
// initializer that runs before this file's own. The table holds pointers, so a hookup stays where
// it is in memory when the vector grows, and pointers handed out by FindHookup stay good.
std::vector<std::unique_ptr<Hookup>>& Table() {
  static std::vector<std::unique_ptr<Hookup>> table;
  return table;
}
}  // namespace

void RegisterHookup(std::unique_ptr<Hookup> hookup) {
  Table().push_back(std::move(hookup));
}

// With two hookups of one name, the one registered first is found; nullptr means no such name.
const Hookup* FindHookup(std::string_view name) {
  for (const auto& h : Table()) {
    if (h->Name() == name) return h.get();
  }
  return nullptr;
}

// Sorted by name, so the order does not hang on the order of registration.
std::vector<const Hookup*> Hookups() {
  std::vector<const Hookup*> all;
  for (const auto& h : Table()) all.push_back(h.get());
  std::sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
  return all;
}

// --- the difference ---

std::string Difference(const std::string& path, const std::optional<std::string>& before,
                       const std::optional<std::string>& after) {
  // This compares optionals, so a missing file and an empty one are different, while two missing
  // files are equal.
  if (before == after) return "";
  std::vector<std::string> a = before ? SplitLines(*before) : std::vector<std::string>{};
  std::vector<std::string> b = after ? SplitLines(*after) : std::vector<std::string>{};
  std::string out = "--- " + (before ? path : std::string("/dev/null")) + "\n+++ " +
                    (after ? path : std::string("/dev/null")) + "\n";
  // Equal lines at both ends are set aside first, so the costly table below covers only the
  // middle. The suffix loop stops at the prefix, so no line is counted in both: for "x" against "x
  // x" the prefix takes one line and the suffix none.
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  // The changed middle, as an edit script from a longest common subsequence.
  const size_t n = a.size() - prefix - suffix, m = b.size() - prefix - suffix;
  std::vector<std::pair<char, std::string>> script;  // ' ', '-', '+'
  for (size_t i = 0; i < prefix; ++i) script.push_back({' ', a[i]});
  // The table costs n times m cells, so it is bounded: 2000 by 2000 changed lines just fit, at
  // about 16 MB with four-byte cells. Above that the whole middle is shown as removed and then
  // added, which is longer but still a correct diff.
  if (n * m <= 4000000) {
    // lcs[i][j] is the length of the longest common subsequence of the old lines from i on and the
    // new lines from j on. It is filled from the end, with a spare row and column of zeros, so
    // that the walk below can go forward.
    std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        lcs[i][j] = a[prefix + i] == b[prefix + j] ? lcs[i + 1][j + 1] + 1
                                                   : std::max(lcs[i + 1][j], lcs[i][j + 1]);
      }
    }
    size_t i = 0, j = 0;
    // At each step the walk takes a common line, or else drops the side that keeps the longer
    // subsequence. A tie goes to the removal, so a replaced line comes out as '-' and then '+'.
    // When one side is used up, the rest of the other follows.
    while (i < n || j < m) {
      if (i < n && j < m && a[prefix + i] == b[prefix + j]) {
        script.push_back({' ', a[prefix + i]});
        ++i, ++j;
      } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
        script.push_back({'-', a[prefix + i++]});
      } else {
        script.push_back({'+', b[prefix + j++]});
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) script.push_back({'-', a[prefix + i]});
    for (size_t j = 0; j < m; ++j) script.push_back({'+', b[prefix + j]});
  }
  for (size_t i = a.size() - suffix; i < a.size(); ++i) script.push_back({' ', a[i]});
  // Hunks with three lines of context.
  const size_t context = 3;
  size_t k = 0;
  while (k < script.size()) {
    if (script[k].first == ' ') {
      ++k;
      continue;
    }
    size_t start = k >= context ? k - context : 0;
    size_t end = k;
    // `quiet` counts the unchanged lines since the last change. Two changes with six unchanged
    // lines between them share a hunk; a seventh ends it, so neighbouring hunks do not overlap.
    size_t quiet = 0;
    while (end < script.size()) {
      if (script[end].first == ' ') {
        if (++quiet > 2 * context) break;
      } else {
        quiet = 0;
      }
      ++end;
    }
    end = std::min(script.size(), end - (quiet > context ? quiet - context : 0));
    // A line marked '+' does not exist in the old text and one marked '-' not in the new, so each
    // side has its own count up to the start of the hunk, from 1.
    size_t a_line = 1, b_line = 1;
    for (size_t x = 0; x < start; ++x) {
      if (script[x].first != '+') ++a_line;
      if (script[x].first != '-') ++b_line;
    }
    size_t a_count = 0, b_count = 0;
    for (size_t x = start; x < end; ++x) {
      if (script[x].first != '+') ++a_count;
      if (script[x].first != '-') ++b_count;
    }
    // A side with no lines names the line before the hunk, as the unified format wants: a new file
    // of five lines gives "@@ -0,0 +1,5 @@".
    out += "@@ -" + std::to_string(a_count ? a_line : a_line - 1) + "," + std::to_string(a_count) +
           " +" + std::to_string(b_count ? b_line : b_line - 1) + "," + std::to_string(b_count) +
           " @@\n";
    for (size_t x = start; x < end; ++x) {
      std::string line = script[x].second;
      // Lines carry their own line end, so a missing one can be told and marked. A carriage return
      // is left out of the display; a line that changed only from CRLF to LF therefore shows as a
      // '-' and a '+' with the same text.
      bool newline = !line.empty() && line.back() == '\n';
      if (newline) line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out += script[x].first + line + "\n";
      if (!newline) out += "\\ No newline at end of file\n";
    }
    k = end;
  }
  return out;
}

// --- files ---

namespace {

// Thrown inside the steps that change files and caught in ApplyPlan and UndoInstall. It is a type
// apart from SetupError, which passes those handlers by: ApplyPlan's catch, where the putting back
// happens, sees only this one.
struct Failure {
  std::string message;
  int signal = 0;  // the stop that ended the run, if one did
};

// A stop (Ctrl-C, SIGTERM, a hang-up) while files are changed is held until
// the file in hand is whole; then the run ends the way a failure does, with
// everything it changed put back (install) or put back in full (remove).
class HeldStops {
 public:
  HeldStops() {
    // A blocked signal stays pending instead of ending the process, so it can be picked up between
    // two files. The destructor puts the old mask back, and a stop still pending then acts as it
    // would have without this class.
    sigemptyset(&stops_);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops_, s);
    sigprocmask(SIG_BLOCK, &stops_, &before_);
  }
  ~HeldStops() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  HeldStops(const HeldStops&) = delete;
  HeldStops& operator=(const HeldStops&) = delete;
  // The stop that came since the last look, taken so that it ends nothing; 0: none.
  int Taken() {
    // A zero timeout makes this a poll that does not wait. It takes one signal a call; a different
    // one that is also pending stays for the next call.
    const timespec now{};
    const int s = sigtimedwait(&stops_, nullptr, &now);
    if (s > 0) taken_ = s;
    return s > 0 ? s : 0;
  }
  // Throws the failure of a stop that came.
  void ThrowIfStopped() {
    if (int s = Taken()) {
      throw Failure{std::string("stopped by ") + sigabbrev(s), s};
    }
  }
  int taken() const { return taken_; }
  // For a child: the mask the program was started with.
  const sigset_t& before() const { return before_; }

 private:
  static const char* sigabbrev(int s) {
    switch (s) {
      case SIGINT:
        return "SIGINT";
      case SIGTERM:
        return "SIGTERM";
      case SIGHUP:
        return "SIGHUP";
      default:
        return "SIGQUIT";
    }
  }
  sigset_t stops_, before_;
  int taken_ = 0;
};

// Reads errno for its message, so a caller that cleans up first must save errno and set it again,
// as WriteFileAs does around close and unlink.
[[noreturn]] void Fail(const std::string& path, std::string_view what) {
  throw Failure{path + ": " + std::string(what) + ": " + std::strerror(errno)};
}

// Writes `content` to `path` whole, through a new file renamed over it, with
// `mode` and the owner given (-1: as the process makes it).
void WriteFileAs(const std::string& path, const std::string& content, mode_t mode, uid_t uid,
                 gid_t gid) {
  // The new file lies in the same directory, as rename works only within one file system. Anyone
  // who opens `path` finds the whole old text or the whole new one.
  const std::string temp = path + ".zk-setup-new";
  // The directory may belong to the BBS's user: a name left there (a link,
  // say) is removed, and the new file is made fresh, never opened through it.
  if (unlink(temp.c_str()) != 0 && errno != ENOENT) Fail(temp, "cannot be removed");
  // O_EXCL makes open fail if the name has come back since the unlink. The mode is 0600 until all
  // is written, so a file meant to be private is not readable by others in the meantime.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) Fail(temp, "cannot be created");
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from where it stopped. Empty content
  // skips the loop and still makes an empty file.
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      close(fd);
      unlink(temp.c_str());
      errno = err;
      Fail(temp, "cannot be written");
    }
    done += static_cast<size_t>(n);
  }
  // The owner is set only by root, since others may not give files away; for them the file stays
  // the running user's. It comes before fchmod because a change of owner can clear the setuid and
  // setgid bits.
  if (uid != static_cast<uid_t>(-1) && geteuid() == 0 && fchown(fd, uid, gid) != 0) {
    int err = errno;
    close(fd);
    unlink(temp.c_str());
    errno = err;
    Fail(temp, "cannot be given to the BBS's user");
  }
  // fsync comes before the rename, so that after a crash the final name does not stand for text
  // that had not reached the disk.
  if (fchmod(fd, mode) != 0 || fsync(fd) != 0 || close(fd) != 0) {
    int err = errno;
    unlink(temp.c_str());
    errno = err;
    Fail(temp, "cannot be written");
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    errno = err;
    Fail(path, "cannot be replaced");
  }
}

// One file as it was before the first install that touched it. `index` names its copies, backup/N
// and installed/N; `existed` decides whether a remove puts the backup back or deletes the file.
struct Entry {
  std::string path;
  int index = 0;
  bool existed = false;
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Manifest {
  std::vector<std::string> dirs;
  std::vector<Entry> files;
  std::vector<std::vector<std::string>> undo;
};

// An empty field between two tabs is kept, but none comes out after a last tab: "dir" and a tab
// give one part, which ReadManifest then refuses.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, '\t')) parts.push_back(part);
  return parts;
}

// The state directory is trusted only when it is this user's own and nobody
// else may write in it: the door's directory may belong to the BBS's user,
// who must not be able to hand zk-setup, run by root, a list of files to
// overwrite. A directory that is not there yet is fine.
void CheckStateDir(const std::string& state) {
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR test. The mask 022 is
  // the write bits of group and others: 0755 passes, 0775 does not.
  struct stat st;
  if (lstat(state.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw SetupError(state + " cannot be read: " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    throw SetupError(
        state + " is not zk-setup's own (" +
        (!S_ISDIR(st.st_mode) ? std::string("not a directory")
                              : "owned by uid " + std::to_string(st.st_uid) +
                                    ((st.st_mode & 022) ? ", writable by others" : "")) +
        "), so its list of changes is not trusted: run zk-setup as the user who installed, "
        "or put back by hand");
  }
}

// No manifest gives an empty one, which is the case of a first install. Both callers read it
// before they change anything, so a line of unknown form stops the run with the files untouched.
Manifest ReadManifest(const std::string& path) {
  CheckStateDir(path.substr(0, path.rfind('/')));
  Manifest m;
  std::optional<std::string> text = ReadIfThere(path);
  if (!text) return m;
  for (std::string line : SplitLines(*text)) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> p = SplitTabs(line);
    if (p.size() == 2 && p[0] == "dir") {
      m.dirs.push_back(p[1]);
    } else if (p.size() == 7 && p[0] == "file") {
      m.files.push_back(
          {p[1], std::stoi(p[2]), p[3] == "1", static_cast<mode_t>(std::stoul(p[4], nullptr, 8)),
           static_cast<uid_t>(std::stoul(p[5])), static_cast<gid_t>(std::stoul(p[6]))});
    } else if (p.size() >= 2 && p[0] == "undo") {
      m.undo.emplace_back(p.begin() + 1, p.end());
    } else if (!line.empty()) {
      throw SetupError(path + ": a line zk-setup did not write: \"" + line +
                       "\"; nothing was changed");
    }
  }
  return m;
}

// Must stay in step with ReadManifest, which tells lines apart by their first field and number of
// fields. The mode is written and read in octal: 0644 becomes "644", and stoul with base 8 makes
// it 0644 again.
std::string ManifestText(const Manifest& m) {
  std::string out;
  for (const std::string& d : m.dirs) out += "dir\t" + d + "\n";
  for (const Entry& e : m.files) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(e.mode));
    out += "file\t" + e.path + "\t" + std::to_string(e.index) + "\t" + (e.existed ? "1" : "0") +
           "\t" + mode + "\t" + std::to_string(e.uid) + "\t" + std::to_string(e.gid) + "\n";
  }
  for (const auto& u : m.undo) {
    out += "undo";
    for (const std::string& a : u) out += "\t" + a;
    out += "\n";
  }
  return out;
}

// Runs the program directly, without a shell; the quoting is for the printed line alone. Returns
// its exit code, 127 if it could not be started, 128 if a signal ended it and -1 if fork or
// waitpid failed. Only the "running:" line goes to `out`; the program's own output goes to the
// inherited streams.
int RunCommand(const std::vector<std::string>& argv, std::string& out,
               const sigset_t* mask = nullptr) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + ShellQuote(a);
  out += "running: " + line + "\n";
  pid_t pid = fork();
  if (pid == 0) {
    // A signal mask outlives exec, so without this the command would run with Ctrl-C and SIGTERM
    // blocked.
    if (mask != nullptr) sigprocmask(SIG_SETMASK, mask, nullptr);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// ReadIfThere for the apply step, whose failures put back what was done.
std::optional<std::string> ReadIfThereAsFailure(const std::string& path) {
  try {
    return ReadIfThere(path);
  } catch (const SetupError& e) {
    throw Failure{e.what()};
  }
}

// A tab parts the manifest's fields and a line end its lines, so a path with either could not be
// read back.
bool Bad(const std::string& path) {
  return path.find_first_of("\t\n") != std::string::npos;
}

}  // namespace

std::string StateDir(const Context& context) {
  return Join(context.door_dir, ".zk-setup");
}

// First works out what differs from the disk and the manifest, so running the same plan again
// finds nothing to do. Up to the question to the sysop nothing is written; after it, each step is
// noted as soon as it is done, and a Failure undoes the noted steps. Refusal and failure give exit
// code 1, a stop 128 plus its number, so SIGINT gives 130.
Outcome ApplyPlan(const Context& context, const Plan& plan, std::string_view title, bool dry_run,
                  bool (*confirm)()) {
  Outcome result;
  std::string& out = result.out;
  const std::string state = StateDir(context);
  std::vector<std::string> new_dirs;
  for (const std::string& d : plan.dirs()) {
    if (!IsDirectory(d)) new_dirs.push_back(d);
  }
  std::vector<const FileChange*> changes;
  for (const FileChange& f : plan.files()) {
    if (f.before != f.after) changes.push_back(&f);
    if (Bad(f.path))
      throw SetupError("\"" + f.path + "\": a path with a tab or line end; nothing was changed");
  }
  Manifest manifest = ReadManifest(Join(state, "manifest"));
  std::vector<std::vector<std::string>> new_runs;
  for (const auto& [command, undo] : plan.runs()) {
    if (std::find(manifest.undo.begin(), manifest.undo.end(), undo) == manifest.undo.end()) {
      new_runs.push_back(command);
    }
  }
  if (new_dirs.empty() && changes.empty() && new_runs.empty()) {
    out += "Zarnik is already hooked into " + std::string(title) + " at " + context.bbs_dir +
           ", with its door's directory " + context.door_dir + ": nothing to change.\n";
    for (const std::string& n : plan.notes()) out += "\n" + n;
    return result;
  }
  out += (dry_run ? "zk-setup would make these changes" : "zk-setup makes these changes");
  out += " to hook Zarnik into " + std::string(title) + " at " + context.bbs_dir + ":\n\n";
  for (const std::string& d : new_dirs) out += "new directory " + d + "\n";
  if (!new_dirs.empty()) out += "\n";
  for (const FileChange* f : changes) {
    // A whole new file of art or code is named, not shown line by line.
    const bool long_new = !f->before && f->after &&
                          (SplitLines(*f->after).size() > 12 ||
                           std::any_of(f->after->begin(), f->after->end(),
                                       [](char c) { return c == 27 || (c & 0x80); }));
    out += long_new
               ? "new file " + f->path + " (" + std::to_string(f->after->size()) + " bytes)\n\n"
               : Difference(f->path, f->before, f->after) + "\n";
  }
  for (const auto& c : new_runs) {
    std::string line;
    for (const std::string& a : c) line += (line.empty() ? "" : " ") + ShellQuote(a);
    out += "then run: " + line + "\n";
  }
  if (dry_run) {
    out += "--dry-run: nothing was changed.\n";
    for (const std::string& n : plan.notes()) out += "\n" + n;
    return result;
  }
  if (confirm != nullptr) {
    // The sysop must see the changes before answering. `out` is then emptied so that this text is
    // not in the Outcome a second time.
    std::fputs(out.c_str(), stdout);
    out.clear();
    if (!confirm()) {
      out += "Nothing was changed.\n";
      result.exit_code = 1;
      return result;
    }
  }
  // From here on a failure, or a stop, puts back what was done so far.
  HeldStops stops;
  std::vector<std::string> made_dirs;
  std::vector<std::pair<const FileChange*, struct stat>> done;
  std::vector<std::vector<std::string>> undo_done;
  std::vector<std::pair<std::string, std::string>> earlier_copies;  // of an earlier install
  try {
    for (const std::string& d : new_dirs) {
      if (mkdir(d.c_str(), 0755) != 0) Fail(d, "cannot be made");
      // Noted before the chown, so that a directory whose chown fails is removed again too.
      made_dirs.push_back(d);
      if (geteuid() == 0 && chown(d.c_str(), context.uid, context.gid) != 0) {
        Fail(d, "cannot be given to the BBS's user");
      }
    }
    // Made with mode 0700 by the running user, which is what CheckStateDir asks for at the next
    // run. They are not put in the manifest, because UndoInstall removes the state directory as a
    // whole.
    for (const std::string& d : {state, Join(state, "backup"), Join(state, "installed")}) {
      if (!IsDirectory(d)) {
        if (mkdir(d.c_str(), 0700) != 0) Fail(d, "cannot be made");
        made_dirs.push_back(d);
      }
    }
    int next = 1;
    // Numbers go on above the highest in use: entries 1, 2 and 5 make the next one 6, so an
    // earlier install's backup is not overwritten.
    for (const Entry& e : manifest.files) next = std::max(next, e.index + 1);
    for (const std::string& d : new_dirs) manifest.dirs.push_back(d);
    for (const FileChange* f : changes) {
      struct stat st {};
      const bool existed = f->before.has_value();
      if (existed && stat(f->path.c_str(), &st) != 0) Fail(f->path, "cannot be read");
      auto known = std::find_if(manifest.files.begin(), manifest.files.end(),
                                [&](const Entry& e) { return e.path == f->path; });
      // Only the first install of a path makes an entry and a backup. A later one finds the entry
      // and leaves both alone, so a remove goes back to the file before the first install, not to
      // the one between.
      if (known == manifest.files.end()) {
        Entry e{f->path,
                next++,
                existed,
                existed ? (st.st_mode & 07777) : f->mode,
                existed ? st.st_uid : context.uid,
                existed ? st.st_gid : context.gid};
        if (existed) {
          WriteFileAs(Join(state, "backup/" + std::to_string(e.index)), *f->before, 0600, -1, -1);
        }
        manifest.files.push_back(e);
        known = manifest.files.end() - 1;
      }
      if (f->after) {
        const std::string copy = Join(state, "installed/" + std::to_string(known->index));
        // This copy is what UndoInstall compares the file with, so if this run fails the copy of
        // the earlier install must come back; otherwise that file would look changed by hand.
        if (std::optional<std::string> earlier = ReadIfThereAsFailure(copy))
          earlier_copies.emplace_back(copy, *earlier);
        WriteFileAs(copy, *f->after, 0600, -1, -1);
        if (existed) {
          WriteFileAs(f->path, *f->after, st.st_mode & 07777, st.st_uid, st.st_gid);
        } else {
          WriteFileAs(f->path, *f->after, f->mode, context.uid, context.gid);
        }
      } else if (unlink(f->path.c_str()) != 0) {
        Fail(f->path, "cannot be removed");
      }
      // Noted only after the change went through; a WriteFileAs that failed left the old file in
      // place. The look for a stop follows, so that the file just changed is put back as well.
      done.push_back({f, st});
      stops.ThrowIfStopped();
      out +=
          (existed ? "changed " : "made ") + f->path +
          (existed
               ? " (its copy before: " + Join(state, "backup/" + std::to_string(known->index)) + ")"
               : "") +
          "\n";
    }
    for (const auto& [command, undo] : plan.runs()) {
      if (std::find(manifest.undo.begin(), manifest.undo.end(), undo) != manifest.undo.end())
        continue;
      int code = RunCommand(command, out, &stops.before());
      if (code != 0) {
        errno = 0;
        throw Failure{command[0] + " ended with exit code " + std::to_string(code)};
      }
      undo_done.push_back(undo);
      manifest.undo.push_back(undo);
      stops.ThrowIfStopped();
    }
    stops.ThrowIfStopped();
    // The manifest makes the install count, so it goes last, after a final look for a stop. A
    // failure up to and including this write leaves the old manifest standing.
    WriteFileAs(Join(state, "manifest"), ManifestText(manifest), 0600, -1, -1);
  } catch (const Failure& f) {
    // Undone in reverse: commands first, while the files they were run with are still there, then
    // files, then directories with children before parents. An error in one step is passed over so
    // that the rest are still tried.
    for (auto it = undo_done.rbegin(); it != undo_done.rend(); ++it)
      RunCommand(*it, out, &stops.before());
    for (const auto& [copy, earlier] : earlier_copies) {
      try {
        WriteFileAs(copy, earlier, 0600, -1, -1);
      } catch (const Failure&) {
      }
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const FileChange* c = it->first;
      try {
        if (c->before) {
          WriteFileAs(c->path, *c->before, it->second.st_mode & 07777, it->second.st_uid,
                      it->second.st_gid);
        } else {
          unlink(c->path.c_str());
        }
      } catch (const Failure&) {
      }
    }
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) {
      // The state directory may hold backups just written: those go too.
      if (it->rfind(state, 0) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(*it, ignored);
      }
      // rmdir takes only an empty directory, so one that holds something else stays.
      rmdir(it->c_str());
    }
    result.exit_code = f.signal != 0 ? 128 + f.signal : 1;
    out += "zk-setup: " + f.message + "; what was changed was put back as it was.\n";
    return result;
  }
  if (int s = stops.Taken()) result.exit_code = 128 + s;  // it came after the last change
  out += "\nZarnik is hooked into " + std::string(title) +
         ". zk-setup remove puts every file back; " +
         "zk-setup check tells whether each link holds.\n";
  for (const std::string& n : plan.notes()) out += "\n" + n;
  return result;
}

// Works in two passes: the first compares every file with its copies and changes nothing, the
// second puts back or removes. The backups are deleted only after all files are done.
Outcome UndoInstall(const Context& context, std::string_view title, bool dry_run) {
  Outcome result;
  std::string& out = result.out;
  const std::string state = StateDir(context);
  if (!IsFile(Join(state, "manifest"))) {
    out += "zk-setup: " + Join(state, "manifest") +
           " does not exist: zk-setup did not hook Zarnik into " + std::string(title) +
           " with the door's directory " + context.door_dir +
           " (give the --door-dir of the install); nothing was changed.\n";
    result.exit_code = 1;
    return result;
  }
  Manifest m = ReadManifest(Join(state, "manifest"));
  // Every file must be as zk-setup left it, or nothing is touched.
  std::vector<const Entry*> changed;
  std::vector<std::string> kept;
  for (const Entry& e : m.files) {
    std::optional<std::string> now = ReadIfThere(e.path);
    std::optional<std::string> installed =
        ReadIfThere(Join(state, "installed/" + std::to_string(e.index)));
    // Two missing files are equal too, which covers a file that the install removed: it has no
    // installed copy and is not on the disk.
    if (now == installed) continue;
    // Put back already by a remove that did not finish.
    if (e.existed && now == ReadIfThere(Join(state, "backup/" + std::to_string(e.index)))) continue;
    if (!e.existed && !now) continue;
    // A file that was there before the install and has been edited since blocks the whole remove,
    // as the backup would wipe out the edit. An edited file that the install itself made blocks
    // nothing; it is just left in place.
    if (e.existed) {
      changed.push_back(&e);
    } else {
      kept.push_back(e.path);
    }
  }
  if (!changed.empty()) {
    for (const Entry* e : changed) {
      const std::string n = std::to_string(e->index);
      out += "zk-setup: " + e->path + " was changed since zk-setup install wrote it, so remove " +
             "leaves it to you: the file before the install is " + Join(state, "backup/" + n) +
             ", the one install wrote is " + Join(state, "installed/" + n) +
             " (diff -u that one and " + e->path + " shows what was changed since). Put " +
             e->path + " back by hand, or make it again what install wrote and run zk-setup " +
             "remove again.\n";
    }
    out += "Nothing was changed.\n";
    result.exit_code = 1;
    return result;
  }
  // A stop while files are put back waits until all of them are.
  HeldStops stops;
  for (const auto& u : m.undo) {
    if (dry_run) {
      out += "would run:";
      for (const std::string& a : u) out += " " + ShellQuote(a);
      out += "\n";
    } else if (RunCommand(u, out, &stops.before()) != 0) {
      out += "zk-setup: that command failed; go on with the files.\n";
    }
  }
  try {
    for (auto it = m.files.rbegin(); it != m.files.rend(); ++it) {
      const Entry& e = *it;
      if (std::find(kept.begin(), kept.end(), e.path) != kept.end()) {
        out += "kept " + e.path + ": it was changed since zk-setup made it\n";
        continue;
      }
      if (e.existed) {
        std::string before =
            ReadNeeded(Join(state, "backup/" + std::to_string(e.index)), "the copy is gone");
        out += Difference(e.path, ReadIfThere(e.path), before);
        if (!dry_run) WriteFileAs(e.path, before, e.mode, e.uid, e.gid);
        out += (dry_run ? "would put back " : "put back ") + e.path + "\n";
      } else {
        out += (dry_run ? "would remove " : "removed ") + e.path + "\n";
        if (!dry_run && unlink(e.path.c_str()) != 0 && errno != ENOENT)
          Fail(e.path, "cannot be removed");
      }
    }
  } catch (const Failure& f) {
    out += "zk-setup: " + f.message + "\n";
    // Returning here keeps the state directory, so remove can be run again; files already put back
    // then match their backup and pass the first check.
    result.exit_code = 1;
    return result;
  }
  if (dry_run) {
    out += "--dry-run: nothing was changed.\n";
    return result;
  }
  std::error_code failed;
  // The state directory lies in the door's directory, so it has to go first, or the rmdir below
  // would find that directory not empty.
  std::filesystem::remove_all(state, failed);
  if (failed) out += "zk-setup: " + state + " could not be removed: " + failed.message() + "\n";
  for (auto it = m.dirs.rbegin(); it != m.dirs.rend(); ++it) {
    if (rmdir(it->c_str()) == 0) {
      out += "removed " + *it + "/\n";
    } else if (errno == ENOTEMPTY || errno == EEXIST) {
      out += "kept " + *it +
             "/: it holds files zk-setup did not make (alerts or notes the door wrote, say): "
             "look through them and remove the directory by hand\n";
    } else if (errno != ENOENT) {
      // A directory that is already gone is passed over in silence; it can also be listed twice,
      // if a later install had to make it again.
      out += "kept " + *it + "/: it cannot be removed: " + std::strerror(errno) + "\n";
    }
  }
  out += "Zarnik is no longer hooked into " + std::string(title) + " at " + context.bbs_dir + ".\n";
  if (int s = stops.Taken()) result.exit_code = 128 + s;
  return result;
}

}  // namespace zk::setup
