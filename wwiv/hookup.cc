// WWIV: LOGON_CMD and LOGOFF_CMD in wwiv.ini run Zarnik's wrappers (a
// command already there is chained: the wrapper runs it first), and the
// watch that announces callers who hang up runs beside WWIV.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <regex>

#include "setup/common.h"

namespace zk::setup {
namespace {

// Plans, checks and test-runs the link between a WWIV BBS and Zarnik's door programs. Installing
// reads wwiv.ini and wwivd.json, refuses a setup it cannot change correctly, and collects file
// writes, commands and notes in a plan. The check later rebuilds the same command strings and
// paths from the context and compares them with what is on disk, so both halves must keep using
// the same helpers. The hang-up watch is tied to the door's directory: the service, the command
// typed by hand and the search for a running watch all depend on it.
constexpr char kUnit[] = "zarnik-wwiv-watch.service";

class Wwiv : public Hookup {
 public:
  // The messages below spell this word out in the zk-setup commands they tell the sysop to type,
  // so a change here needs a change there.
  std::string_view Name() const override { return "wwiv"; }
  std::string_view Title() const override { return "WWIV"; }
  std::string DefaultDoorDir(const std::string& bbs_dir) const override {
    return Join(bbs_dir, "zarnik");
  }
  // Doubles as the test that the given directory is WWIV's root: without wwiv.ini it throws before
  // a path is returned.
  std::string OwnerFile(const std::string& bbs_dir) const override {
    const std::string ini = Join(bbs_dir, "wwiv.ini");
    if (!IsFile(ini)) {
      throw SetupError(bbs_dir +
                       " has no wwiv.ini: give WWIV's root directory, the one holding wwiv.ini, "
                       "config.json, data/ and e/");
    }
    return ini;
  }

  std::string Wrapper(const Context& context, const char* name) const {
    return Join(context.door_dir, name);
  }

  // What LOGON_CMD or LOGOFF_CMD holds to run the wrapper: WWIV fills in its %
  // codes and hands the line to bash, so the path is quoted for bash.
  std::string Command(const Context& context, const char* name) const {
    // PlanInstall and Check both recognise an installed hook by this exact text at the start of
    // the key's value. Change its form and hooks already in a wwiv.ini no longer count as
    // Zarnik's.
    return ShellQuote(Wrapper(context, name)) + " %E";
  }

  // The directory of the Zarnik wrapper that `command` runs first, when it is one
  // (an install with another --door-dir), else "".
  static std::string ZarnikDoorOf(const std::string& command, const char* name) {
    // Collects the first shell word with its quotes taken off. For '/bbs/my door/logon.sh' %E the
    // space inside the quotes is kept and the one after them ends the word, which leaves /bbs/my
    // door/logon.sh.
    std::string word;
    bool quoted = false;
    for (char c : command) {
      if (c == '\'') {
        quoted = !quoted;
      } else if (!quoted && c == '\\') {
        continue;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        word += c;
      }
    }
    const std::string tail = std::string("/") + name;
    // A word no longer than the tail is turned down first, which keeps the subtraction from
    // wrapping below zero and means the directory cut out next is never empty.
    if (word.size() <= tail.size() || word.compare(word.size() - tail.size(), tail.size(), tail))
      return "";
    const std::string dir = word.substr(0, word.size() - tail.size());
    // A sysop's own script may also be called logon.sh; only a ZK.CFG beside it marks the
    // directory as a Zarnik door.
    return IsFile(Join(dir, "ZK.CFG")) ? dir : "";
  }

  // Why the sysop's `command` cannot be chained, or "". The wrapper gets the
  // words bash makes of it after "--" and runs them as they are: that is how
  // WWIV runs a single command, but not a line with operators, redirections or
  // settings in front, which bash would apply to Zarnik's wrapper instead.
  static std::string WhyNotChained(const std::string& command) {
    // The search pays no heed to quoting, so a ; inside quotes is refused as well. The message
    // names the first such character found.
    const size_t bad = command.find_first_of(";&|<>()\n\r`");
    if (bad != std::string::npos) return std::string("it holds \"") + command[bad] + "\"";
    const std::string first = command.substr(0, command.find_first_of(" \t"));
    // Matches a first word such as LANG=C or PATH+=:/opt, which bash takes as a variable setting
    // and not as the command to run.
    static const std::regex setting("^[A-Za-z_][A-Za-z0-9_]*\\+?=.*");
    if (std::regex_match(first, setting)) return "it starts with a setting (" + first + ")";
    // These words are compared whole, so time is refused while timeout passes. They have their
    // special meaning only at the start of a command, which the chained text would no longer be.
    for (const char* word : {"if", "for", "while", "until", "case", "{", "!", "[[", "function",
                             "select", "time", "coproc", "exec"}) {
      if (first == word) return "it starts with the shell's word \"" + first + "\"";
    }
    return "";
  }

  // The nodes WWIV runs: wwivd.json's start_node to end_node.
  int Nodes(const Context& context, Plan& plan) const {
    const std::string path = Join(context.bbs_dir, "wwivd.json");
    std::optional<std::string> text = ReadIfThere(path);
    // A count given with --nodes wins before the text is parsed, so a wwivd.json with unusable
    // contents does not stop the install then.
    if (context.nodes) return *context.nodes;
    if (!text) {
      NodeCount n =
          DefaultNodes(context, 4, path + " is not there to say how many nodes WWIV runs");
      plan.Note(n.note);
      return n.nodes;
    }
    std::smatch start, end;
    static const std::regex start_re("\"start_node\"\\s*:\\s*(-?[0-9]+)"),
        end_re("\"end_node\"\\s*:\\s*(-?[0-9]+)");
    // The order of the tests matters: both searches must have matched before std::stoi reads their
    // captures. Each search takes the first match in the file. A range that runs backwards or
    // starts below 1 is refused like a missing one.
    if (!std::regex_search(*text, start, start_re) || !std::regex_search(*text, end, end_re) ||
        std::stoi(end[1]) < std::stoi(start[1]) || std::stoi(start[1]) < 1) {
      throw SetupError(
          path +
          " cannot be read as wwivd's configuration: it names no bbses with start_node "
          "and end_node (is it damaged?); or give --nodes N");
    }
    // This is the highest node number, not the size of the range: start_node 2 with end_node 5
    // gives 5, because node 5 has to be covered.
    return std::stoi(end[1]);
  }

  // wwiv.ini with `key` set to `value`, written where the stock file has its comment.
  static void SetCommand(IniText& ini, const std::string& key, const std::string& value) {
    // A key that is already set is changed where it stands; the search for a commented line below
    // is only for a key that is absent.
    if (ini.Key("WWIV", key)) {
      ini.Set("WWIV", key, value);
      return;
    }
    // The section is dereferenced without a test, so the caller must have made sure that [WWIV]
    // exists, as PlanInstall does. The loop starts one past first to skip the header line.
    auto [first, last] = ini.SectionRange(*ini.Section("WWIV"));
    for (size_t i = first + 1; i < last; ++i) {
      std::string t = Trim(ini.lines()[i]);
      if (t.rfind(";" + key, 0) != 0) continue;
      // Keeps the commented line's own spacing before the equals sign: ";LOGON_CMD   = x" becomes
      // "LOGON_CMD   = " and the new value. The commented line itself stays in the file.
      std::string line = ini.lines()[i].substr(ini.lines()[i].find(';') + 1);
      size_t eq = line.find('=');
      if (eq == std::string::npos) break;
      size_t after = i + 1;
      // Steps over indented comment lines that carry on the explanation, so the new line does not
      // split it. The first test also proves the line is not empty before its character 0 is read.
      while (after < last && Trim(ini.lines()[after]).rfind(';', 0) == 0 &&
             std::isspace(static_cast<unsigned char>(ini.lines()[after][0]))) {
        ++after;
      }
      ini.lines().insert(ini.lines().begin() + static_cast<long>(after),
                         line.substr(0, eq) + "= " + value + ini.LineEnd());
      return;
    }
    // Reached when the section has no commented line for the key, or has one without an equals
    // sign.
    ini.Set("WWIV", key, value);
  }

  // systemd reads its own quoting and % specifiers in these lines; a working
  // directory is taken as it stands but for the specifiers.
  std::string Unit(const Context& context, const std::string& user) const {
    std::string directory;
    // Doubles each % so that systemd reads it as a plain character: /bbs/50% is written as
    // /bbs/50%%.
    for (char c : context.door_dir) directory += c == '%' ? std::string("%%") : std::string(1, c);
    // With Restart=on-failure systemd starts the watch again after a crash or an error exit, but
    // leaves it stopped after an exit with status 0.
    return "[Unit]\nDescription=Zarnik: announce WWIV callers who hang up\nAfter=network.target\n\n"
           "[Service]\nUser=" +
           user + "\nWorkingDirectory=" + directory +
           "\nEnvironment=" + SystemdQuote("ZK_WWIV=" + context.bbs_dir, false) +
           "\nExecStart=" + SystemdQuote(Join(context.programs, "zk-alerts"), true) +
           " watch\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
  }

  // The command that starts the watch by hand, for sh.
  static std::string WatchCommand(const Context& context) {
    // The cd is not optional: the watch works from the door's directory, and WatchRuns finds it by
    // that directory. The && keeps it from starting elsewhere when the cd fails.
    return "cd " + ShellQuote(context.door_dir) + " && " +
           ShellQuote("ZK_WWIV=" + context.bbs_dir) + " " +
           ShellQuote(Join(context.programs, "zk-alerts")) + " watch";
  }

  // Works on a copy of wwiv.ini in memory and hands each change to the plan. A refusal is thrown
  // as SetupError, and the new wwiv.ini text enters the plan only after both commands have been
  // accepted.
  void PlanInstall(const Context& context, Plan& plan) const override {
    const std::string ini_path = Join(context.bbs_dir, "wwiv.ini");
    IniText ini(ReadNeeded(ini_path, "it is WWIV's configuration"));
    if (!ini.Section("WWIV")) {
      throw SetupError(
          ini_path +
          " cannot be read as WWIV's wwiv.ini: it has no [WWIV] section (is it damaged?)");
    }
    // WWIV reads % in these commands as its own codes, and ; would end the
    // value for a reader of wwiv.ini.
    if (context.door_dir.find_first_of("%;\r\n") != std::string::npos) {
      throw SetupError("the door's directory " + context.door_dir +
                       " holds a %, ; or line end, which a command in wwiv.ini cannot hold (WWIV "
                       "reads % as its own codes): give another --door-dir");
    }
    const int nodes = Nodes(context, plan);
    PlanDoorDir(context, plan, context.door_dir, nodes);
    const std::vector<std::string> env = {"ZK_WWIV=" + context.bbs_dir};
    plan.Write(Wrapper(context, "logon.sh"),
               WrapperScript(context, "logon alert on WWIV", "ZK120LI", env, true), 0755);
    plan.Write(Wrapper(context, "logoff.sh"),
               WrapperScript(context, "logoff alert on WWIV", "ZK120LO", env, true), 0755);
    for (auto [key, name] :
         {std::pair{"LOGON_CMD", "logon.sh"}, std::pair{"LOGOFF_CMD", "logoff.sh"}}) {
      const std::string ours = Command(context, name);
      std::optional<IniKey> have = ini.Key("WWIV", key);
      // Skipping here lets an install be repeated: without it the second run would chain the
      // wrapper behind itself.
      if (have && have->value.rfind(ours, 0) == 0) continue;  // ours, chained or not
      // A key that is present with an empty value counts as free and is simply set, with nothing
      // to chain.
      if (have && !have->value.empty()) {
        const std::string other = ZarnikDoorOf(have->value, name);
        if (!other.empty()) {
          throw SetupError(ini_path + ": " + key + " already runs Zarnik from " + other +
                           ": chaining it would announce every caller twice. Run zk-setup "
                           "remove wwiv " +
                           context.bbs_dir + " --door-dir " + other + " first, then this install");
        }
        if (std::string why = WhyNotChained(have->value); !why.empty()) {
          throw SetupError(
              ini_path + ": " + key + " \"" + have->value + "\" cannot be chained: " + why +
              ", and bash would apply that to Zarnik's wrapper too. Put the "
              "command in a script of its own, set " +
              key + " to that script with the same codes, then run zk-setup install again");
        }
        // The old command follows "--" unchanged, its % codes included, so WWIV still fills them
        // in. An old value of /bbs/greet.sh %E ends up as the wrapper, %E, --, /bbs/greet.sh %E.
        SetCommand(ini, key, ours + " -- " + have->value);
        plan.Note(std::string("Your ") + key + " \"" + have->value + "\" is kept: " + name +
                  " runs it first, then Zarnik's program.\n");
      } else {
        SetCommand(ini, key, ours);
      }
    }
    plan.Write(ini_path, ini.Text());
    const std::string watch = WatchCommand(context);
    if (context.systemd) {
      struct passwd* pw = getpwuid(context.uid);
      // A uid without a passwd entry is written as its number.
      const std::string user = pw != nullptr ? pw->pw_name : std::to_string(context.uid);
      plan.Write(Join(context.systemd_dir, kUnit), Unit(context, user));
      // systemd has to reread its unit files before enable can work with the one just written, so
      // the reload is planned between the two.
      plan.Run({"systemctl", "daemon-reload"}, {"systemctl", "daemon-reload"});
      plan.Run({"systemctl", "enable", "--now", kUnit}, {"systemctl", "disable", "--now", kUnit});
    } else {
      plan.Note(
          "systemd does not run here (or zk-setup is not root), so the watch that announces "
          "callers who\n"
          "hang up is not installed as a service. Start it as the BBS's user, beside WWIV, and at "
          "every\n"
          "boot:\n  " +
          watch + "\n");
    }
  }

  // A zk-alerts watch running in the door's directory.
  static bool WatchRuns(const Context& context) {
    // Looks through /proc for a process whose arguments name zk-alerts and watch and whose working
    // directory is this door's. A watch serving another door directory does not count.
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(proc)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const std::string base = std::string("/proc/") + e->d_name;
      std::string cmd = ReadIfThereQuiet(base + "/cmdline");
      // Arguments in cmdline are separated by NUL bytes, so this finds an argument that begins
      // with watch. The explicit length 6 is needed because a string built from the bare literal
      // would end at its leading NUL.
      if (cmd.find("zk-alerts") == std::string::npos ||
          cmd.find(std::string("\0watch", 6)) == std::string::npos)
        continue;
      char cwd[4096];
      ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
      // readlink adds no terminating NUL, so the text is built from the returned length. A result
      // of 0 or less, as for a process that has just ended, is passed over.
      if (n > 0 && std::string(cwd, static_cast<size_t>(n)) == context.door_dir) found = true;
    }
    closedir(proc);
    return found;
  }
  // Makes an absent file and one that cannot be read look alike, as empty text. Check can then go
  // on to its other findings, and WatchRuns survives a process that vanishes during the scan.
  static std::string ReadIfThereQuiet(const std::string& path) {
    try {
      return ReadIfThere(path).value_or("");
    } catch (const SetupError&) {
      return "";
    }
  }

  // Changes nothing; each expectation is recorded with the advice to give the sysop, and an unmet
  // one does not keep the later ones from being looked at.
  void Check(const Context& context, Findings& findings) const override {
    CheckCommon(context, findings, std::nullopt);
    IniText ini(ReadIfThereQuiet(Join(context.bbs_dir, "wwiv.ini")));
    for (auto [key, name, program] : {std::tuple{"LOGON_CMD", "logon.sh", "ZK120LI"},
                                      std::tuple{"LOGOFF_CMD", "logoff.sh", "ZK120LO"}}) {
      const std::string ours = Command(context, name);
      std::optional<IniKey> have = ini.Key("WWIV", key);
      findings.Expect(have && have->value.rfind(ours, 0) == 0,
                      std::string("wwiv.ini's ") + key + " runs " + ours,
                      "run zk-setup install wwiv again");
      const std::string script = ReadIfThereQuiet(Wrapper(context, name));
      // Being executable is not enough: the script must also hold this BBS's ZK_WWIV setting and
      // the program meant for its key, so a wrapper left from another BBS directory is noticed.
      findings.Expect(
          access(Wrapper(context, name).c_str(), X_OK) == 0 &&
              script.find(ShellQuote("ZK_WWIV=" + context.bbs_dir)) != std::string::npos &&
              script.find(std::string("/") + program) != std::string::npos,
          Wrapper(context, name) + " runs " + program + " with ZK_WWIV=" + context.bbs_dir,
          "run zk-setup install wwiv again");
    }
    const std::string config = Join(context.bbs_dir, "config.json");
    findings.Expect(
        IsFile(config), config + " (where the door finds the scratch directories) is there",
        "give WWIV's root directory, the one WWIV's configuration program writes config.json in");
    const std::string instance = Join(context.bbs_dir, "data/instance.dat");
    findings.Expect(IsFile(instance), instance + " (who is on which node) is there",
                    "WWIV writes it when a node runs: start WWIV once");
    // Asks about the BBS's user from the context, who may differ from the user running the check.
    findings.Expect(WritableBy(context, Join(context.bbs_dir, "e")),
                    Join(context.bbs_dir, "e") +
                        " (the nodes' scratch directories) is writable for the BBS's user",
                    "WWIV makes it when a node runs: start WWIV once, or chown it");
    // The advice depends on whether the unit file exists: the service if so, else the command to
    // type. The service name is spelled out here, so it must be changed together with kUnit.
    findings.Expect(WatchRuns(context), "zk-alerts watch runs in " + context.door_dir,
                    IsFile(Join(context.systemd_dir, kUnit))
                        ? std::string("systemctl start zarnik-wwiv-watch")
                        : "start it: " + WatchCommand(context));
  }

  BbsRun LogonRun(const Context& context, int from_node) const override {
    // Goes through the installed wrapper, not the program itself, so the script's own settings are
    // tried too. No "--" part is passed, so a chained command is not handed over.
    return TestRun(context, {Wrapper(context, "logon.sh")}, from_node, {}, context.bbs_dir);
  }
};

// Constructed during static initialisation; nothing else in this code refers to it, but without it
// Wwiv would not be registered.
const HookupRegistration<Wwiv> registration;

}  // namespace
}  // namespace zk::setup
