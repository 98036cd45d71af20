// Pieces every BBS's hook-up uses: reading files, the door's directory,
// wrapper scripts, INI-style text edits and the checks common to all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/hookup.h"

namespace zk::setup {

// The whole file, or nullopt when it is not there; any other failure throws
// SetupError naming the file.
std::optional<std::string> ReadIfThere(const std::string& path);
// The whole file; a file that is not there throws SetupError naming it and `why`.
std::string ReadNeeded(const std::string& path, std::string_view why);
bool IsDirectory(const std::string& path);
bool IsFile(const std::string& path);
// `path` made absolute against the current directory, without a trailing slash
// and without "." or ".." parts.
std::string Absolute(const std::string& path);
std::string Join(const std::string& dir, const std::string& name);
// `path` with `dir` (relative in the BBS's own files: "../data/") resolved.
std::string Resolve(const std::string& base, const std::string& path);
// One argument quoted for /bin/sh (and bash).
std::string ShellQuote(std::string_view arg);
// True when `s` is not empty and holds only letters, digits and / . _ - + , : @ =,
// which no BBS's command line reads as its own (no blank, quote, % or $).
bool IsPlainWord(std::string_view s);
// One value quoted for a systemd unit's ExecStart= or Environment=: in double
// quotes, \ and " escaped, % doubled (systemd's specifiers) and, for ExecStart=,
// $ doubled (its variables).
std::string SystemdQuote(std::string_view s, bool exec_start);
std::vector<std::string> SplitLines(const std::string& text);  // each with its line end
std::string Trim(std::string_view s);

// The door's directory: made, with ZK.CFG (semaphore directory `semaphores`,
// `nodes` nodes) and the default templates unless the sysop's exist.
void PlanDoorDir(const Context& context, Plan& plan, const std::string& semaphores, int nodes);
// A wrapper that runs `program` in the door's directory with the settings
// `environment` (NAME=VALUE) and the drop file $1; `chained` is a command the
// BBS ran before Zarnik, run first with the arguments after "--".
std::string WrapperScript(const Context& context, std::string_view what, const std::string& program,
                          const std::vector<std::string>& environment, bool chained = false);

// The programs answer --version; the door's directory, ZK.CFG and the
// templates are there, valid and writable for the BBS's user.
void CheckCommon(const Context& context, Findings& findings,
                 const std::optional<std::string>& semaphores);
// `path` is the file zk-setup wrote there for this hook-up.
void CheckFileIs(Findings& findings, const std::string& path,
                 const std::optional<std::string>& want, std::string_view what);
// The BBS's user may write `path` (a file or a directory).
bool WritableBy(const Context& context, const std::string& path);

// INI files as Synchronet and WWIV write them: "[section]", "key = value"
// or "key=value", ";" comments. Lines keep their line ends.
struct IniKey {
  size_t line = 0;    // index into the lines
  std::string value;  // trimmed, comment removed
};
class IniText {
 public:
  explicit IniText(const std::string& text);
  // Index of the "[name]" line (case-blind), or nullopt.
  std::optional<size_t> Section(std::string_view name) const;
  std::optional<IniKey> Key(std::string_view section, std::string_view key) const;
  // All "[prefix...]" section names.
  std::vector<std::string> Sections() const;
  // Sets `key` in `section`: replaces its line (keeping its indent and
  // separator style) or adds one after the section's last key line.
  void Set(std::string_view section, std::string_view key, std::string_view value);
  // Adds a whole section (its text, lines with their ends) at the end.
  void AppendSection(const std::string& text);
  std::string Text() const;
  std::string LineEnd() const { return eol_; }
  const std::vector<std::string>& lines() const { return lines_; }
  std::vector<std::string>& lines() { return lines_; }
  // The range [first, last) of a section's lines, its header included.
  std::pair<size_t, size_t> SectionRange(size_t header) const;

 private:
  std::vector<std::string> lines_;
  std::string eol_ = "\n";
};

}  // namespace zk::setup

namespace zk::setup {
// A DOOR32.SYS for a local session of the test caller on `node`.
std::string TestDoor32(int node);
// The settled number of nodes and, when it is a default, why.
struct NodeCount {
  int nodes = 0;
  std::string note;  // empty when read from the BBS or given with --nodes
};
NodeCount DefaultNodes(const Context& context, int fallback, std::string_view why);
// A BbsRun of `argv` and then the path of a test DOOR32.SYS for a caller on `node`.
BbsRun TestRun(const Context& context, std::vector<std::string> argv_before_drop, int node,
               std::vector<std::string> environment, std::string directory);
}  // namespace zk::setup
