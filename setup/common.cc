#include "setup/common.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "machine/help_and_version.h"

namespace zk::setup {

std::optional<std::string> ReadIfThere(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    // ENOENT alone means "not there". A file that exists but may not be opened throws, so a caller
    // cannot mistake it for a missing one and plan a fresh file over it.
    if (errno == ENOENT) return std::nullopt;
    throw SetupError(path + ": cannot be read: " + std::strerror(errno));
  }
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // A short read ends the loop both at the end of the file and on an error, so ferror tells them
  // apart. On Linux a directory opens for reading and fails here. errno is saved before fclose,
  // which may overwrite it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw SetupError(path + ": cannot be read: " + std::strerror(err));
  return text;
}

std::string ReadNeeded(const std::string& path, std::string_view why) {
  std::optional<std::string> text = ReadIfThere(path);
  if (!text) throw SetupError(path + " does not exist: " + std::string(why));
  return *text;
}

bool IsDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
  // examined for whatever reason answers false.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works on the text alone: the path need not exist and symbolic links are not followed. An empty
// path gives the current directory.
std::string Absolute(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
      throw SetupError("the current directory cannot be read");
    full = std::string(cwd) + "/" + full;
  }
  std::vector<std::string> parts;
  std::stringstream in(full);
  std::string part;
  while (std::getline(in, part, '/')) {
    // Empty parts come from doubled or trailing slashes. With these rules "/bbs/./doors//../data/"
    // becomes "/bbs/data", and a ".." at the root is dropped, so "/../a" becomes "/a".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  // With no parts left the path was the root, the one result that ends in a slash.
  return out.empty() ? "/" : out;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string Resolve(const std::string& base, const std::string& path) {
  // An absolute `path` ignores `base`. With base "/bbs/ctrl", "../data/" is joined to
  // "/bbs/ctrl/../data/" and comes out as "/bbs/data".
  return Absolute(!path.empty() && path[0] == '/' ? path : Join(base, path));
}

bool IsPlainWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    // The cast matters because isalnum is undefined for negative values, which a plain char holds
    // for bytes above 127 on many platforms.
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+=:,@", c) != nullptr;
  });
}

std::string ShellQuote(std::string_view arg) {
  // Plain words stay unquoted to keep scripts and printed commands readable. An empty argument is
  // not a plain word and becomes '', so it still counts as an argument.
  if (IsPlainWord(arg)) return std::string(arg);
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string SystemdQuote(std::string_view s, bool exec_start) {
  std::string out = "\"";
  for (char c : s) {
    // Backslash and double quote get a backslash in front, while % and $ are doubled instead: 50%
    // becomes "50%%". The $ is doubled for ExecStart= alone, so in an Environment= value it stays
    // single.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || (exec_start && c == '$')) out += c;
    out += c;
  }
  return out + "\"";
}

// Joining the result gives back `text` exactly. "a\nb" yields "a\n" and "b", and an empty text
// yields no lines. No returned line is empty, which the IniText methods rely on when they call
// back() on a line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

void PlanDoorDir(const Context& context, Plan& plan, const std::string& semaphores, int nodes) {
  plan.MakeDir(context.door_dir);
  // `semaphores` is compared as text, so it should be in the same form as the directories in
  // `context`: absolute and without a trailing slash.
  if (semaphores != context.door_dir && semaphores != context.bbs_dir) plan.MakeDir(semaphores);
  const std::string cfg = Join(context.door_dir, "ZK.CFG");
  // Asks the plan rather than the disk, so content planned earlier in the same run is seen too.
  std::optional<std::string> have = plan.Current(cfg);
  if (!have) {
    // `nodes` is used just for a new file. An existing ZK.CFG is edited only when --nodes was
    // given, and then takes its count from the context.
    plan.Write(cfg, semaphores + "\r\n" + std::to_string(nodes) + "\r\n");
  } else if (context.nodes) {
    // A ZK.CFG that is there stays, but for the number of nodes asked for with --nodes.
    std::vector<std::string> lines = SplitLines(*have);
    const std::string count = std::to_string(*context.nodes);
    // A file with fewer than two lines is filled up with blank ones, so that lines[0] and lines[1]
    // exist. A first line without a line end then gets one, or the count would run on behind the
    // directory's name.
    if (lines.size() < 2) lines.resize(2, "\r\n");
    if (lines[0].empty() || lines[0].back() != '\n') lines[0] += "\r\n";
    // Compared without blanks and line end, so a file that already has the right count adds no
    // change to the plan.
    if (Trim(lines[1]) != count) {
      const size_t end = lines[1].find_first_of("\r\n");
      // The line keeps its own ending: with --nodes 8, "4\n" becomes "8\n" and "4\r\n" becomes
      // "8\r\n". Whatever else stood between the number and the line end goes.
      lines[1] = count + (end == std::string::npos ? std::string("\r\n") : lines[1].substr(end));
      std::string text;
      for (const std::string& line : lines) text += line;
      plan.Write(cfg, text);
    }
  }
  for (const char* name : {"ZARNIKT.ANS", "ZARNIKT.ASC"}) {
    const std::string shipped = Join(context.share, std::string("examples/") + name);
    plan.WriteUnlessThere(Join(context.door_dir, name),
                          ReadNeeded(shipped, "Zarnik's default template is not installed"));
  }
}

std::string WrapperScript(const Context& context, std::string_view what, const std::string& program,
                          const std::vector<std::string>& environment, bool chained) {
  // `what` lands unquoted in a shell comment, so it must not contain a line break.
  std::string s = "#!/bin/sh\n# Zarnik's " + std::string(what) +
                  ", written by zk-setup; $1 is the drop file the BBS wrote.\n";
  // The drop file's path is made absolute before the script changes directory. A relative
  // "node1/door32.sys" would otherwise be looked for below the door's directory.
  s += "case $1 in\n  /*) drop=$1 ;;\n  *) drop=$PWD/$1 ;;\nesac\n";
  if (chained) {
    // Called as "script DROP -- cmd args", the first shift drops DROP and the second the "--",
    // leaving the old command in "$@" with its arguments intact. It runs before the cd, in the
    // directory the BBS chose, and its exit status does not stop the script. The count is tested
    // first because a shift with nothing left can end a POSIX shell.
    s += "# The command the BBS ran here before Zarnik was hooked in, run first as it was.\n"
         "[ $# -gt 0 ] && shift\n"
         "if [ \"$1\" = -- ]; then shift; [ $# -gt 0 ] && \"$@\"; fi\n";
  }
  s += "cd " + ShellQuote(context.door_dir) + " || exit 1\n";
  // exec replaces the shell, so the BBS gets the program's own exit status. env adds the settings
  // to the inherited environment.
  s += "exec env";
  for (const std::string& e : environment) s += " " + ShellQuote(e);
  s += " " + ShellQuote(Join(context.programs, program)) + " \"$drop\"\n";
  return s;
}

namespace {

// Runs `program --version` and answers its first line.
std::string VersionOf(const std::string& program) {
  // Standard input is /dev/null so that the program cannot wait on the terminal. A missing program
  // still gives a working pipe, since it is the shell that starts; the empty output then marks the
  // failure.
  std::string command = ShellQuote(program) + " --version 2>/dev/null </dev/null";
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "";
  char line[256] = "";
  if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
  pclose(p);
  return Trim(line);
}

}  // namespace

bool WritableBy(const Context& context, const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // Root passes for whatever exists. For others one class of permission bits decides, as in the
  // kernel: an owner without the write bit is refused even where the group or everyone may write.
  if (context.uid == 0) return true;
  if (st.st_uid == context.uid) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == context.gid) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

void CheckCommon(const Context& context, Findings& findings,
                 const std::optional<std::string>& semaphores) {
  for (const char* name : {"ZK120LI", "ZK120LO", "zk-alerts"}) {
    const std::string path = Join(context.programs, name);
    // The whole line must match, name and version, so programs left over from another release fail
    // as well.
    const std::string want = std::string(name) + " (Zarnik) " + std::string(kVersionText);
    const std::string got = VersionOf(path);
    findings.Expect(
        got == want, path + " runs (" + want + ")",
        got.empty() ? "install Zarnik's programs there, or run this zk-setup from where they are"
                    : "it says \"" + got + "\": install Zarnik " + std::string(kVersionText));
  }
  if (!IsDirectory(context.door_dir)) {
    findings.Fails("the door's directory " + context.door_dir + " is there",
                   "run zk-setup install, or give the right --door-dir");
    // The checks below look at files inside this directory, so without it they would just repeat
    // the same failure.
    return;
  }
  findings.Expect(WritableBy(context, context.door_dir),
                  "the door's directory " + context.door_dir + " is writable for the BBS's user",
                  "chown it to the user the BBS runs as");
  const std::string cfg = Join(context.door_dir, "ZK.CFG");
  std::optional<std::string> text;
  // An unreadable file becomes a finding instead of ending the run, so the templates are still
  // checked.
  try {
    text = ReadIfThere(cfg);
  } catch (const SetupError& e) {
    findings.Fails(cfg + " can be read", e.what());
  }
  if (!text) {
    findings.Fails(cfg + " is there",
                   "run zk-setup install, or ZK120LI --config in " + context.door_dir);
  } else {
    std::vector<std::string> lines = SplitLines(*text);
    std::string sem = lines.size() > 0 ? Trim(lines[0]) : "";
    std::string nodes = lines.size() > 1 ? Trim(lines[1]) : "";
    char* end = nullptr;
    long n = std::strtol(nodes.c_str(), &end, 10);
    // *end must be the terminating zero, which refuses "4x". A number too big for long is clamped
    // by strtol and then fails the upper bound.
    const bool nodes_ok = !nodes.empty() && *end == 0 && n >= 1 && n <= 32767;
    findings.Expect(nodes_ok, cfg + " names the number of nodes (line 2: \"" + nodes + "\")",
                    "write a whole number from 1 to 32767 on line 2");
    const std::string sem_dir = Resolve(context.door_dir, sem);
    findings.Expect(!sem.empty() && IsDirectory(sem_dir) && WritableBy(context, sem_dir),
                    cfg + " names a semaphore directory the BBS's user can write (" + sem + ")",
                    "make the directory, owned by the BBS's user, or correct line 1");
    if (semaphores && nodes_ok && !sem.empty()) {
      // `sem_dir` has been normalised, so `semaphores` must come in the same form; a trailing
      // slash alone would make them differ.
      findings.Expect(sem_dir == *semaphores,
                      cfg + " names " + *semaphores + " as the semaphore directory",
                      "this BBS's alerts are read from " + *semaphores + ": write it on line 1");
    }
    findings.Expect(WritableBy(context, cfg), cfg + " is writable for the BBS's user",
                    "chown it to the user the BBS runs as");
  }
  for (const char* name : {"ZARNIKT.ANS", "ZARNIKT.ASC"}) {
    const std::string path = Join(context.door_dir, name);
    const bool there = IsFile(path);
    findings.Expect(
        there && WritableBy(context, path), path + " is there and writable for the BBS's user",
        there ? "chown it to the user the BBS runs as"
              : "copy it from " + Join(context.share, "examples") + ", or run zk-setup install");
  }
}

void CheckFileIs(Findings& findings, const std::string& path,
                 const std::optional<std::string>& want, std::string_view what) {
  std::optional<std::string> got;
  try {
    got = ReadIfThere(path);
  } catch (const SetupError&) {
  }
  if (!got) {
    findings.Fails(std::string(what) + " (" + path + ") is there", "run zk-setup install");
  } else {
    // Without `want` the file's presence is enough. With it the comparison is byte for byte, line
    // ends included.
    findings.Expect(!want || *got == *want,
                    std::string(what) + " (" + path + ") is the installed version",
                    "it differs from what this Zarnik installs: run zk-setup install again");
  }
}

// --- INI ---

IniText::IniText(const std::string& text) : lines_(SplitLines(text)) {
  // One CRLF anywhere makes CRLF the ending for the lines added or rewritten later; other lines
  // keep theirs.
  if (text.find("\r\n") != std::string::npos) eol_ = "\r\n";
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name of a "[name]" line, or nullopt.
std::optional<std::string> HeaderName(const std::string& line) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[') return std::nullopt;
  // Text after the bracket is ignored, so "[main] ; note" is named "main". A line without a
  // closing bracket is no header.
  size_t close = t.find(']');
  if (close == std::string::npos) return std::nullopt;
  return t.substr(1, close - 1);
}

}  // namespace

std::optional<size_t> IniText::Section(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::optional<std::string> h = HeaderName(lines_[i]);
    // The first of several sections with the same name wins, and Key and Set therefore work on
    // that one too.
    if (h && Lower(*h) == Lower(name)) return i;
  }
  return std::nullopt;
}

std::vector<std::string> IniText::Sections() const {
  std::vector<std::string> names;
  for (const std::string& line : lines_) {
    if (std::optional<std::string> h = HeaderName(line)) names.push_back(*h);
  }
  return names;
}

std::pair<size_t, size_t> IniText::SectionRange(size_t header) const {
  // The section runs to the next header or the end of the text. `header` must be the index of a
  // header line, as Section returns it.
  size_t end = header + 1;
  while (end < lines_.size() && !HeaderName(lines_[end])) ++end;
  return {header, end};
}

std::optional<IniKey> IniText::Key(std::string_view section, std::string_view key) const {
  std::optional<size_t> header = Section(section);
  if (!header) return std::nullopt;
  auto [first, last] = SectionRange(*header);
  for (size_t i = first + 1; i < last; ++i) {
    std::string t = Trim(lines_[i]);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (Lower(Trim(t.substr(0, eq))) != Lower(key)) continue;
    std::string value = t.substr(eq + 1);
    // The value ends at its first semicolon, wherever it stands: "cmd = run ; old" gives "run". A
    // # starts a comment only at the beginning of a line.
    size_t comment = value.find(';');
    if (comment != std::string::npos) value = value.substr(0, comment);
    return IniKey{i, Trim(value)};
  }
  return std::nullopt;
}

void IniText::Set(std::string_view section, std::string_view key, std::string_view value) {
  std::optional<size_t> header = Section(section);
  if (!header) {
    AppendSection("[" + std::string(section) + "]" + eol_ + std::string(key) + " = " +
                  std::string(value) + eol_);
    return;
  }
  if (std::optional<IniKey> k = Key(section, key)) {
    std::string& line = lines_[k->line];
    size_t eq = line.find('=');
    // The blanks after = are kept and the value after them is replaced. Setting 2 in "a = 1 ; x"
    // gives "a = 2 ; x"; the comment brings along its own line end, which is why eol_ is added
    // only when there is none.
    size_t start = eq + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    size_t end = line.find(';', start);
    std::string rest = end == std::string::npos ? eol_ : " " + line.substr(end);
    if (end == std::string::npos) {
      line = line.substr(0, start) + std::string(value) + eol_;
    } else {
      line = line.substr(0, start) + std::string(value) + rest;
    }
    return;
  }
  auto [first, last] = SectionRange(*header);
  // The new line goes after the section's last key line, or right below the header if there is
  // none, so trailing blank lines stay between the sections. Indent and separator are copied from
  // that last key line.
  size_t after = first + 1;
  std::string indent, separator = " = ";
  for (size_t i = first + 1; i < last; ++i) {
    std::string t = Trim(lines_[i]);
    if (t.empty() || t[0] == ';') continue;
    size_t eq = lines_[i].find('=');
    if (eq == std::string::npos) continue;
    after = i + 1;
    indent = lines_[i].substr(0, lines_[i].find_first_not_of(" \t"));
    separator = lines_[i].find(" = ") != std::string::npos ? " = " : "=";
  }
  // A last line of the file without a line end would otherwise swallow the inserted one. The
  // insertion also moves later lines down, so indexes taken earlier from Section or Key may no
  // longer fit.
  if (lines_[after - 1].back() != '\n') lines_[after - 1] += eol_;
  lines_.insert(lines_.begin() + static_cast<long>(after),
                indent + std::string(key) + separator + std::string(value) + eol_);
}

void IniText::AppendSection(const std::string& text) {
  // Closes an unfinished last line, then adds a blank line unless the text already ends with one
  // or is empty.
  if (!lines_.empty() && lines_.back().back() != '\n') lines_.back() += eol_;
  if (!lines_.empty() && Trim(lines_.back()) != "") lines_.push_back(eol_);
  for (const std::string& line : SplitLines(text)) lines_.push_back(line);
}

std::string IniText::Text() const {
  std::string out;
  for (const std::string& line : lines_) out += line;
  return out;
}

}  // namespace zk::setup

namespace zk::setup {

std::string TestDoor32(int node) {
  return "0\r\n-1\r\n0\r\nZarnik\r\n1\r\nZarnik Test\r\nZarnik Test\r\n10\r\n60\r\n1\r\n" +
         std::to_string(node) + "\r\n";
}

NodeCount DefaultNodes(const Context& context, int fallback, std::string_view why) {
  if (context.nodes) return {*context.nodes, ""};
  return {fallback,
          "ZK.CFG names " + std::to_string(fallback) + " nodes: " + std::string(why) +
              ". Give --nodes N, or change line 2 of ZK.CFG, if the BBS runs another number.\n"};
}

BbsRun TestRun(const Context&, std::vector<std::string> argv, int node,
               std::vector<std::string> environment, std::string directory) {
  BbsRun run;
  run.drop_file = "DOOR32.SYS";  // in a directory of the test's own, after argv
  run.drop_file_text = TestDoor32(node);
  run.argv = std::move(argv);
  // The list becomes the program's whole environment, so PATH has to be supplied here.
  environment.insert(environment.begin(), "PATH=/usr/local/bin:/usr/bin:/bin");
  run.environment = std::move(environment);
  run.directory = std::move(directory);
  return run;
}

}  // namespace zk::setup
