// What zk-setup asks of each BBS's hook-up. Each BBS's folder (synchronet/,
// wwiv/, enigma/, mystic/, ra/) holds one Hookup, registered by name; the
// program in setup/ plans, shows, applies and undoes the file edits and never
// names a BBS itself.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zk::setup {

// A hook-up that cannot go on: the message names the file and the reason.
// Nothing has been changed when it is thrown.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where everything is, as the command line and the installation say.
struct Context {
  std::string bbs_dir;       // absolute, no trailing slash
  std::string door_dir;      // absolute, no trailing slash
  std::string programs;      // the directory holding ZK120LI, ZK120LO, zk-alerts
  std::string share;         // share/zarnik: templates, the plug-in, the logout module
  std::optional<int> nodes;  // --nodes: overrides what the BBS's configuration says
  uid_t uid = 0;             // the user the BBS runs as
  gid_t gid = 0;
  bool systemd = false;  // systemd runs this machine and we may install units
  std::string systemd_dir = "/etc/systemd/system";
};

// One file as the hook-up wants it. `after` nullopt removes the file.
struct FileChange {
  std::string path;
  std::optional<std::string> before;  // read when planned; nullopt: not there
  std::optional<std::string> after;
  mode_t mode = 0644;        // for a new file; an edited file keeps its own
  bool owned_by_bbs = true;  // new files go to the BBS's user
};

// The changes of one run, in order, and what the sysop must still do by hand.
class Plan {
 public:
  // The file at `path` should hold `content` (created with `mode` when new).
  void Write(const std::string& path, std::string content, mode_t mode = 0644);
  // Like Write, but only when the file does not exist yet (the sysop's own stays).
  void WriteUnlessThere(const std::string& path, std::string content, mode_t mode = 0644);
  // A directory that must exist (made with 0755, owned by the BBS's user).
  void MakeDir(const std::string& path);
  // A command to run after the files are in place, and the one that undoes it.
  void Run(std::vector<std::string> command, std::vector<std::string> undo);
  // Steps zk-setup cannot take itself, printed after the changes.
  void Note(std::string text);

  // The current content of a file the plan will change, or of the disk.
  std::optional<std::string> Current(const std::string& path) const;

  const std::vector<FileChange>& files() const { return files_; }
  const std::vector<std::string>& dirs() const { return dirs_; }
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>& runs() const {
    return runs_;
  }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::vector<FileChange> files_;
  std::vector<std::string> dirs_;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs_;
  std::vector<std::string> notes_;
};

// What `check` found about one link of the hook-up.
struct Finding {
  bool holds = false;
  std::string what;  // "ZK.CFG names 4 nodes"
  std::string fix;   // what to do when it does not hold
};

class Findings {
 public:
  void Holds(std::string what) { list_.push_back({true, std::move(what), {}}); }
  void Fails(std::string what, std::string fix) {
    list_.push_back({false, std::move(what), std::move(fix)});
  }
  // Holds when `ok`, else Fails: saves an if at every check.
  void Expect(bool ok, std::string what, std::string fix) {
    ok ? Holds(std::move(what)) : Fails(std::move(what), std::move(fix));
  }
  const std::vector<Finding>& list() const { return list_; }
  bool AllHold() const;

 private:
  std::vector<Finding> list_;
};

// A program run the way the BBS runs it: for --send-test.
struct BbsRun {
  std::vector<std::string> argv;
  std::vector<std::string> environment;  // NAME=VALUE, the whole environment
  std::string directory;
  std::string drop_file;  // its name: made in a directory of its own, its path
                          // the last argument, removed after the run
  std::string drop_file_text;
};

class Hookup {
 public:
  virtual ~Hookup() = default;
  virtual std::string_view Name() const = 0;   // as typed: "synchronet"
  virtual std::string_view Title() const = 0;  // as shown: "Synchronet"
  // Where the door's directory goes without --door-dir.
  virtual std::string DefaultDoorDir(const std::string& bbs_dir) const = 0;
  // The file whose owner is the user the BBS runs as; throws SetupError when
  // `bbs_dir` is not this BBS's directory.
  virtual std::string OwnerFile(const std::string& bbs_dir) const = 0;
  // Adds every change the hook-up needs to `plan`; throws SetupError for a
  // file it cannot parse or a BBS directory that is not what it should be.
  virtual void PlanInstall(const Context& context, Plan& plan) const = 0;
  // Every link of the hook-up, each holding or not.
  virtual void Check(const Context& context, Findings& findings) const = 0;
  // How the BBS would run the logon program for a caller on `from_node`.
  virtual BbsRun LogonRun(const Context& context, int from_node) const = 0;
};

// The table of hook-ups, filled by each BBS's folder as the program starts.
void RegisterHookup(std::unique_ptr<Hookup> hookup);
const Hookup* FindHookup(std::string_view name);
std::vector<const Hookup*> Hookups();

// Registers a Hookup of type T when the program starts: one line at the end
// of each BBS's hookup.cc.
template <typename T>
struct HookupRegistration {
  HookupRegistration() { RegisterHookup(std::make_unique<T>()); }
};

}  // namespace zk::setup
