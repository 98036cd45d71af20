// Synchronet: the logon alert as an online program run on the Logon event
// (ctrl/xtrn.ini), the logoff alert from Zarnik's logout module (mods/,
// ctrl/main.ini [module] logout, ctrl/modopts.ini [zarnik-logout]). The same
// steps are written as an install-xtrn.ini in the door's directory, for
// sysops who install doors with `jsexec install-xtrn`.
#include <unistd.h>

#include "setup/common.h"

namespace zk::setup {
namespace {

// PlanInstall recognises an existing logon program by this code at the end of its section name.
// With another code, an entry from an earlier install would go unnoticed and a second one would be
// added beside it.
constexpr char kCode[] = "ZKLOGON";
// Serves as the [module] logout value in main.ini and as the section name in modopts.ini. The file
// name zarnik-logout.js is spelled out separately below, so a rename has to cover both forms.
constexpr char kModule[] = "zarnik-logout";
constexpr char kChain[] = "zarnik-chain";  // runs Zarnik's module and the sysop's own
// Measured against the whole of Command(): "/logon.sh" and " %f" take 12 characters, which leaves
// 51 for the door's directory.
constexpr size_t kCommandLimit = 63;       // what Synchronet keeps of a command line

// What Read() learns from main.ini: its directories as resolved paths, the parsed text, which
// PlanInstall edits and writes back, and the node count, which stays 0 when there is no [node_dir]
// section.
struct Layout {
  std::string ctrl, data, mods, exec;
  IniText main;
  int nodes = 0;
};

// Holds no state of its own: PlanInstall and Check each call Read() afresh, and changes go into
// the Plan passed in rather than straight to disk. Command() is shared by the installer and the
// checker, so both mean the same command line.
class Synchronet : public Hookup {
 public:
  std::string_view Name() const override { return "synchronet"; }
  std::string_view Title() const override { return "Synchronet"; }
  std::string DefaultDoorDir(const std::string& bbs_dir) const override {
    return Join(bbs_dir, "xtrn/zarnik");
  }
  // Besides naming the file whose owner counts as the BBS's user, this catches a wrong directory
  // early, with a message that says which one to give.
  std::string OwnerFile(const std::string& bbs_dir) const override {
    const std::string main = Join(bbs_dir, "ctrl/main.ini");
    if (!IsFile(main)) {
      throw SetupError(
          bbs_dir +
          " has no ctrl/main.ini: give Synchronet's directory, the one holding ctrl/ and "
          "data/ (/sbbs in a standard install)");
    }
    return main;
  }

  // Throws when main.ini is missing or lacks a section needed below, so install and check both
  // stop here on a damaged configuration.
  Layout Read(const Context& context) const {
    Layout l{Join(context.bbs_dir, "ctrl"), "", "", "", IniText(""), 0};
    const std::string main_path = Join(l.ctrl, "main.ini");
    l.main = IniText(ReadNeeded(main_path, "it is Synchronet's main configuration"));
    // Arbitrary bytes still parse as an IniText without these sections, so their presence is the
    // test for a real main.ini. The logout hook is set in [module], and the paths come from [dir].
    if (!l.main.Section("module") || !l.main.Section("dir")) {
      throw SetupError(main_path +
                       " cannot be read as Synchronet's main.ini: it has no [module] or [dir] "
                       "section (is it damaged? SCFG writes it anew)");
    }
    // A missing key and an empty value both take the fallback. Relative values start from ctrl/,
    // so "../data/" under /sbbs/ctrl means /sbbs/data.
    auto dir = [&](const char* key, const char* fallback) {
      std::optional<IniKey> k = l.main.Key("dir", key);
      return Resolve(l.ctrl, k && !k->value.empty() ? k->value : fallback);
    };
    l.data = dir("data", "../data/");
    l.mods = dir("mods", "../mods/");
    l.exec = dir("exec", "../exec/");
    // One node is counted per line that holds a '=' and is neither blank nor a ';' comment; the
    // key names are not looked at. Four such lines give 4, which PlanInstall uses unless --nodes
    // is given.
    if (std::optional<size_t> header = l.main.Section("node_dir")) {
      auto [first, last] = l.main.SectionRange(*header);
      for (size_t i = first + 1; i < last; ++i) {
        std::string t = Trim(l.main.lines()[i]);
        if (!t.empty() && t[0] != ';' && t.find('=') != std::string::npos) ++l.nodes;
      }
    }
    return l;
  }

  // The %f is filled in by Synchronet with the drop file's path. Changing this text makes entries
  // from earlier installs differ from the wanted section, and PlanInstall then refuses them.
  std::string Command(const Context& context) const {
    return Join(context.door_dir, "logon.sh") + " %f";
  }

  // The data directory is passed on only when main.ini moves it away from <bbs>/data; in the usual
  // layout the BBS directory alone is enough.
  std::vector<std::string> Environment(const Context& context, const Layout& l) const {
    std::vector<std::string> env = {"ZK_SYNCHRONET=" + context.bbs_dir};
    if (l.data != Join(context.bbs_dir, "data")) env.push_back("ZK_SYNCHRONET_DATA=" + l.data);
    return env;
  }

  // PlanInstall compares this text with the section already in xtrn.ini, so key order, tabs and
  // values all matter: after a change here, an entry written earlier no longer counts as
  // zk-setup's own. The line ending comes from the caller so that it matches the file.
  std::string ProgramSection(const Context& context, const std::string& section,
                             const std::string& eol) const {
    std::string s = "[prog:" + section + ":" + kCode + "]" + eol;
    // InstallXtrn describes the same program with named constants for type, settings and event, so
    // a change to those here belongs there too.
    for (std::string kv :
         {std::string("name=Zarnik logon"), std::string("ars="), std::string("execution_ars="),
          std::string("type=12"), std::string("settings=0x4021"), std::string("event=1"),
          std::string("cost=0"), "cmd=" + Command(context), std::string("clean_cmd="),
          "startup_dir=" + context.door_dir, std::string("textra=0"), std::string("max_time=0"),
          std::string("max_inactivity=0")}) {
      s += "\t" + kv + eol;
    }
    return s;
  }

  // A JavaScript string, as install-xtrn.js evaluates the values of an [ini:] section.
  static std::string JsString(const std::string& s) {
    // Backslashes and single quotes get a backslash in front, so that a quote inside a value
    // cannot end the string: it's becomes 'it\'s'.
    std::string out = "'";
    for (char c : s) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  }

  // `chained`: the logout module is zarnik-chain.js (copied from the door's
  // directory too), which runs the sysop's own after Zarnik's.
  std::string InstallXtrn(const Context& context, const std::string& mods, bool chained) const {
    // The two values that depend on chaining are settled first: the module main.ini is to name,
    // and a copy step for the chain file, which stays empty when there is nothing to chain.
    const std::string logout = chained ? kChain : kModule;
    std::string chain_copy;
    if (chained) {
      chain_copy =
          "[copy:" + std::string(kChain) + ".js]\ndest = " + mods + "/\noverwrite = true\n\n";
    }
    return "; Zarnik for `jsexec install-xtrn " + context.door_dir +
           "`, written by zk-setup,\n"
           "; which takes these steps itself as well (zk-setup install synchronet). The logout\n"
           "; module the BBS had when this file was written is kept: " +
           (chained ? std::string(kChain) + ".js runs it after Zarnik's.\n"
                    : std::string("there was none.\n")) +
           "Name = Zarnik\n"
           "Desc = Logon and logoff alerts to the callers on the other nodes\n"
           "By = Zarnik developers\n"
           "Cats = Main\n\n"
           "[prog:" +
           std::string(kCode) +
           "]\n"
           "name = Zarnik logon\n"
           "cmd = " +
           Command(context) +
           "\n"
           "settings = XTRN_MULTIUSER | XTRN_EVENTONLY | XTRN_NATIVE\n"
           "type = XTRN_DOOR32\n"
           "event = EVENT_LOGON\n"
           "startup_dir = " +
           context.door_dir +
           "\n\n"
           "[copy:zarnik-logout.js]\n"
           "dest = " +
           mods +
           "/\n"
           "overwrite = true\n\n" +
           chain_copy +
           "[ini:main.ini:module]\n"
           "keys = logout\n"
           "values = " +
           JsString(logout) +
           "\n\n"
           "[ini:modopts.ini:" +
           kModule +
           "]\n"
           "keys = door_dir,programs\n"
           "values = " +
           JsString(context.door_dir) + "," + JsString(context.programs) + "\n";
  }

  // The module that runs Zarnik's logout module, then the one the sysop had.
  std::string ChainModule(const Layout& l, const std::string& theirs) const {
    // Builds the one line that runs the sysop's module. It differs by kind, because load() takes
    // JavaScript while a compiled .bin goes through bbs.exec_bin().
    std::string run;
    // The length test comes first because size() - 3 would wrap around for a shorter name.
    // "bye.js" is loaded as it stands, while "mylogout" gets .js added below.
    const bool named_js = theirs.size() > 3 && theirs.compare(theirs.size() - 3, 3, ".js") == 0;
    const bool js =
        IsFile(Join(l.mods, theirs + ".js")) || IsFile(Join(l.exec, theirs + ".js")) || named_js;
    const bool bin = IsFile(Join(l.mods, theirs + ".bin")) || IsFile(Join(l.exec, theirs + ".bin"));
    // JavaScript is tried first, so a module present as both .js and .bin is run as .js.
    if (js) {
      std::string file = named_js ? theirs : theirs + ".js";
      run = "load({}, \"" + file + "\");";
    } else if (bin) {
      run = "bbs.exec_bin(\"" + theirs + "\");";
    } else {
      // Thrown while the install is still being planned, so the BBS keeps its configuration
      // unchanged.
      throw SetupError(Join(l.ctrl, "main.ini") + ": the logout module \"" + theirs +
                       "\" is neither " + Join(l.mods, theirs + ".js") + " nor a .js or .bin in " +
                       l.exec + ": zk-setup cannot chain a module it cannot find");
    }
    return "// zarnik-chain.js, written by zk-setup: Synchronet has one logout module,\n"
           "// so this one runs Zarnik's logoff alert first (it is quick), then the\n"
           "// logout module this BBS had before, \"" +
           theirs +
           "\".\n"
           "load({}, \"zarnik-logout.js\");\n" +
           run + "\n";
  }

  // Collects writes in the plan and throws on whatever it cannot hook into. Because a refusal can
  // come after some writes are queued, nothing here may touch the BBS's files directly.
  void PlanInstall(const Context& context, Plan& plan) const override {
    Layout l = Read(context);
    const std::string xtrn_path = Join(l.ctrl, "xtrn.ini");
    IniText xtrn(ReadNeeded(xtrn_path, "it is Synchronet's list of external programs"));
    std::optional<std::string> section, ours;
    for (const std::string& name : xtrn.Sections()) {
      // The first [sec:...] is the default and MAIN replaces it wherever it stands: with GAMES,
      // MAIN, CHAT the choice goes from GAMES to MAIN and stays there.
      if (name.rfind("sec:", 0) == 0 && (!section || name.substr(4) == "MAIN"))
        section = name.substr(4);
      // Looks for ":ZKLOGON" (8 characters) at the end, whatever section the program is in. In
      // "prog:GAMES:ZKLOGON", 18 long, the comparison starts at 10; the size test keeps that
      // position from wrapping below zero.
      if (name.rfind("prog:", 0) == 0 && name.size() > 8 &&
          name.compare(name.size() - std::string(kCode).size() - 1, std::string::npos,
                       std::string(":") + kCode) == 0) {
        ours = name;
      }
    }
    if (!section) {
      throw SetupError(xtrn_path +
                       " has no program section ([sec:...]): is it damaged? SCFG writes it anew");
    }
    // Synchronet hands a command holding <>|;" to the shell, splits any other at
    // blanks (quotes are not read), and fills in its own % codes: only a plain
    // path runs as written.
    if (!IsPlainWord(context.door_dir)) {
      throw SetupError("the door's directory " + context.door_dir +
                       " holds a blank or a character Synchronet reads in a command line (it "
                       "splits the line at blanks and fills in % codes): give a --door-dir of "
                       "letters, digits and / . _ - only");
    }
    if (Command(context).size() > kCommandLimit) {
      throw SetupError("the command line " + Command(context) + " is longer than the " +
                       std::to_string(kCommandLimit) +
                       " characters Synchronet keeps: give a shorter --door-dir");
    }
    // A count given with --nodes wins over the one from main.ini, and either is refused below 1.
    const int nodes = context.nodes ? *context.nodes : l.nodes;
    if (nodes < 1) {
      throw SetupError(Join(l.ctrl, "main.ini") +
                       " lists no node directories ([node_dir]): give --nodes N");
    }
    PlanDoorDir(context, plan, context.door_dir, nodes);
    // The wrapper carries the environment settings, since the command line has room for little
    // more than a path. It needs mode 0755 because Synchronet runs it directly and Check tests
    // that it is executable.
    plan.Write(
        Join(context.door_dir, "logon.sh"),
        WrapperScript(context, "logon alert on Synchronet", "ZK120LI", Environment(context, l)),
        0755);
    // Read once and written twice: beside the door for install-xtrn to copy, and into the mods
    // directory, where Synchronet loads it.
    const std::string module = ReadNeeded(Join(context.share, "synchronet/zarnik-logout.js"),
                                          "Zarnik's logout module is not installed");
    plan.Write(Join(context.door_dir, "zarnik-logout.js"), module);

    // The logon event.
    const std::string wanted = ProgramSection(
        context, ours ? ours->substr(5, ours->find(':', 5) - 5) : *section, xtrn.LineEnd());
    // The wanted text was built with the section this entry is already in (MAIN from
    // "prog:MAIN:ZKLOGON"), so an entry of ours that sits elsewhere than the default still
    // compares equal. When it does, xtrn.ini is left out of the plan.
    if (ours) {
      auto [first, last] = xtrn.SectionRange(*xtrn.Section(*ours));
      std::string have;
      // Starts at the header line, so the name is compared as well; Trim() then makes blank lines
      // around the section irrelevant.
      for (size_t i = first; i < last; ++i) have += xtrn.lines()[i];
      std::optional<IniKey> dir = xtrn.Key(*ours, "startup_dir");
      // A manifest in the other directory shows that zk-setup installed there, so the sysop is
      // sent to remove that install. This has to come before the general refusal, which would call
      // the entry foreign.
      if (Trim(have) != Trim(wanted) && dir && dir->value != context.door_dir &&
          IsFile(Join(dir->value, ".zk-setup/manifest"))) {
        throw SetupError(xtrn_path + " already runs Zarnik from " + dir->value +
                         ": run zk-setup remove synchronet " + context.bbs_dir + " --door-dir " +
                         dir->value + " first, then this install");
      }
      if (Trim(have) != Trim(wanted)) {
        throw SetupError(xtrn_path + " already has a program [" + *ours +
                         "] that zk-setup did not write (a set-up "
                         "by hand?): remove it in SCFG, then run zk-setup install again");
      }
    } else {
      // The new entry goes after the last program section, or at the end of the file when there
      // are no programs yet.
      size_t after = xtrn.lines().size();
      for (const std::string& name : xtrn.Sections()) {
        if (name.rfind("prog:", 0) == 0) after = xtrn.SectionRange(*xtrn.Section(name)).second;
      }
      std::vector<std::string> add = SplitLines(wanted);
      // Without a line end on the preceding line, the new [prog:...] header would be glued to it
      // and not be read as a header.
      if (after > 0 && xtrn.lines()[after - 1].back() != '\n')
        xtrn.lines()[after - 1] += xtrn.LineEnd();
      xtrn.lines().insert(xtrn.lines().begin() + static_cast<long>(after), add.begin(), add.end());
      plan.Write(xtrn_path, xtrn.Text());
    }

    // The logout module, chained to the sysop's own.
    plan.Write(Join(l.mods, "zarnik-logout.js"), module);
    // A missing key and an empty one both mean that the sysop has no logout module.
    std::optional<IniKey> logout = l.main.Key("module", "logout");
    const std::string theirs = logout ? logout->value : "";
    // After an earlier chained install main.ini names zarnik-chain, and the sysop's own module
    // name stands only inside that file. It is therefore kept as it is, not written again.
    bool chained = theirs == kChain;
    if (theirs.empty()) {
      l.main.Set("module", "logout", kModule);
    } else if (theirs != kModule && theirs != kChain) {
      const std::string chain = ChainModule(l, theirs);
      plan.Write(Join(l.mods, std::string(kChain) + ".js"), chain);
      // Beside the door too, for install-xtrn.ini to copy.
      plan.Write(Join(context.door_dir, std::string(kChain) + ".js"), chain);
      l.main.Set("module", "logout", kChain);
      chained = true;
      plan.Note("Your logout module \"" + theirs +
                "\" is kept: " + Join(l.mods, "zarnik-chain.js") + " runs Zarnik's, then yours.\n");
    }
    plan.Write(Join(l.ctrl, "main.ini"), l.main.Text());
    // Has to follow the logout decision above, because the file names either Zarnik's module or
    // the chain.
    plan.Write(Join(context.door_dir, "install-xtrn.ini"), InstallXtrn(context, l.mods, chained));

    const std::string modopts_path = Join(l.ctrl, "modopts.ini");
    // Unlike main.ini and xtrn.ini, this file may be absent; it then starts out empty and gets
    // just our section.
    IniText modopts(ReadIfThere(modopts_path).value_or(""));
    modopts.Set(kModule, "door_dir", context.door_dir);
    modopts.Set(kModule, "programs", context.programs);
    plan.Write(modopts_path, modopts.Text());
    plan.Note(
        "Synchronet reads the changed files when it recycles: restart it, or recycle from its "
        "control "
        "panel.\nSynchronet's own one-line logon and logoff notices stay on; the sysop's guide "
        "says how to blank them (\"Synchronet's own notices\" in sysop-guide.md, installed in "
        "share/doc/zarnik/docs/ under the installation prefix).\n");
  }

  // Holds the files on disk against what PlanInstall would have set up, with a separate finding
  // for each link, so the sysop sees which one is broken.
  void Check(const Context& context, Findings& findings) const override {
    CheckCommon(context, findings, std::nullopt);
    Layout l = Read(context);
    std::optional<std::string> xtrn = ReadIfThere(Join(l.ctrl, "xtrn.ini"));
    bool event = false;
    // A missing xtrn.ini leaves event false and shows up as a failed finding, so the remaining
    // checks still run.
    if (xtrn) {
      IniText x(*xtrn);
      for (const std::string& name : x.Sections()) {
        if (name.rfind("prog:", 0) != 0 || name.find(std::string(":") + kCode) == std::string::npos)
          continue;
        std::optional<IniKey> cmd = x.Key(name, "cmd"), dir = x.Key(name, "startup_dir"),
                              ev = x.Key(name, "event");
        // Just the keys that make the alert run are compared, so a sysop may change the program's
        // title or time limits without failing the check.
        event = cmd && cmd->value == Command(context) && dir && dir->value == context.door_dir &&
                ev && ev->value == "1";
      }
    }
    findings.Expect(
        event, "ctrl/xtrn.ini runs " + Command(context) + " on the Logon event",
        "run zk-setup install synchronet again (or set it in SCFG as docs/sysop-guide.md says)");
    const std::string logon = Join(context.door_dir, "logon.sh");
    // The setting is looked for in its shell-quoted form because logon.sh is a shell script. A
    // wrapper made for another BBS directory fails here even though it is executable.
    findings.Expect(access(logon.c_str(), X_OK) == 0 &&
                        ReadIfThere(logon).value_or("").find(
                            ShellQuote("ZK_SYNCHRONET=" + context.bbs_dir)) != std::string::npos,
                    logon + " runs ZK120LI with ZK_SYNCHRONET=" + context.bbs_dir,
                    "run zk-setup install again");
    std::optional<IniKey> logout = l.main.Key("module", "logout");
    const std::string module = logout ? logout->value : "";
    findings.Expect(
        module == kModule || module == kChain,
        "ctrl/main.ini names the logout module (" + module + ")",
        "set [module] logout = zarnik-logout in ctrl/main.ini, or run zk-setup install again");
    CheckFileIs(findings, Join(l.mods, "zarnik-logout.js"),
                ReadIfThere(Join(context.share, "synchronet/zarnik-logout.js")),
                "the logout module");
    // A missing file reads as empty, so both keys are absent and the finding fails without an
    // exception.
    IniText modopts(ReadIfThere(Join(l.ctrl, "modopts.ini")).value_or(""));
    std::optional<IniKey> door = modopts.Key(kModule, "door_dir"),
                          programs = modopts.Key(kModule, "programs");
    findings.Expect(
        door && door->value == context.door_dir && programs && programs->value == context.programs,
        "ctrl/modopts.ini [zarnik-logout] names " + context.door_dir + " and " + context.programs,
        "run zk-setup install again");
    // The alerts are written to the node messages, under the data directory main.ini names.
    // Writability is asked for the BBS's user, as zk-setup itself may be run by root.
    const std::string msgs = Join(l.data, "msgs"), node_dab = Join(l.ctrl, "node.dab");
    findings.Expect(WritableBy(context, msgs),
                    msgs + " (the node messages) is writable for the BBS's user",
                    "Synchronet makes it when it first runs: start Synchronet once, or chown it");
    findings.Expect(WritableBy(context, node_dab), node_dab + " is writable for the BBS's user",
                    "Synchronet makes it when it first runs: start Synchronet once, or chown it");
  }

  // Runs the same wrapper in the same directory as the Logon event does, so a test alert also
  // exercises the wrapper's environment settings.
  BbsRun LogonRun(const Context& context, int from_node) const override {
    return TestRun(context, {Join(context.door_dir, "logon.sh")}, from_node, {}, context.door_dir);
  }
};

// Nothing refers to this object by name; constructing it at program start is its whole purpose.
const HookupRegistration<Synchronet> registration;

}  // namespace
}  // namespace zk::setup
