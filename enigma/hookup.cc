// ENiGMA½: the plug-in copied into mods/zarnik and its block added to
// config/config.hjson. The block goes in as marked lines before the file's
// closing brace, so the sysop's comments and layout stay as they are and
// `remove` takes out exactly those lines.
#include "setup/common.h"

namespace zk::setup {
namespace {

constexpr char kBegin[] =
    "// Zarnik's plug-in (mods/zarnik), added by zk-setup: zk-setup remove takes it out";
constexpr char kEnd[] = "// end of Zarnik's block";

std::string HjsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class Enigma : public Hookup {
 public:
  std::string_view Name() const override { return "enigma"; }
  std::string_view Title() const override { return "ENiGMA½"; }
  std::string DefaultDoorDir(const std::string& bbs_dir) const override {
    return Join(bbs_dir, "zarnik");
  }
  std::string OwnerFile(const std::string& bbs_dir) const override {
    const std::string config = Join(bbs_dir, "config/config.hjson");
    if (!IsFile(config) || !IsDirectory(Join(bbs_dir, "core"))) {
      throw SetupError(bbs_dir +
                       " has no config/config.hjson and core/: give ENiGMA½'s directory (the one "
                       "holding core/, config/ and mods/)");
    }
    return config;
  }

  std::string Semaphores(const Context& context) const { return Join(context.door_dir, "nodes"); }

  std::string Block(const Context& context, const std::string& indent) const {
    return indent + kBegin + "\n" + indent + "zarnik: {\n" + indent +
           "    doorDirectory: " + HjsonString(context.door_dir) + "\n" + indent +
           "    programs: " + HjsonString(context.programs) + "\n" + indent + "}\n" + indent +
           kEnd + "\n";
  }

  // config.hjson with Zarnik's block; throws for a file it cannot place it in.
  std::string WithBlock(const Context& context, const std::string& path,
                        const std::string& text) const {
    if (const size_t ours = text.find(kBegin); ours != std::string::npos) {
      const size_t end = text.find(kEnd, ours);
      const std::string block = text.substr(ours, end == std::string::npos ? end : end - ours);
      const std::string door = "doorDirectory: " + HjsonString(context.door_dir);
      if (block.find(door) != std::string::npos) return text;
      const size_t named = block.find("doorDirectory: \"");
      const std::string other =
          named == std::string::npos
              ? std::string("the directory it names")
              : block.substr(named + 16, block.find('"', named + 16) - named - 16);
      throw SetupError(path + " already has Zarnik's block for another door's directory: run " +
                       "zk-setup remove enigma " + context.bbs_dir + " --door-dir " + other +
                       " first, then this install");
    }
    // A zarnik key the sysop wrote by hand: two blocks would fight.
    for (const std::string& line : SplitLines(text)) {
      std::string t = Trim(line);
      if (t.rfind("zarnik:", 0) == 0 || t.rfind("zarnik :", 0) == 0 ||
          t.rfind("\"zarnik\"", 0) == 0) {
        throw SetupError(
            path +
            " already has a zarnik block that zk-setup did not write (a set-up by hand?): "
            "remove it, then run zk-setup install again");
      }
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    while (first != std::string::npos && text.compare(first, 2, "//") == 0) {
      first = text.find_first_not_of(" \t\r\n", text.find('\n', first));
    }
    size_t last = text.find_last_not_of(" \t\r\n");
    // Comment lines after the closing brace stay after it.
    while (last != std::string::npos && last > 0) {
      const size_t line =
          text.rfind('\n', last) == std::string::npos ? 0 : text.rfind('\n', last) + 1;
      const std::string t = Trim(text.substr(line, last + 1 - line));
      if (t.rfind("//", 0) != 0 && t.rfind("#", 0) != 0) break;
      last = line == 0 ? std::string::npos : text.find_last_not_of(" \t\r\n", line - 1);
    }
    if (first == std::string::npos || last == std::string::npos || text[first] != '{' ||
        text[last] != '}') {
      throw SetupError(
          path +
          " cannot be read as ENiGMA½'s configuration: it does not start with { and end "
          "with } (is it damaged?)");
    }
    const size_t line_start =
        text.rfind('\n', last) == std::string::npos ? 0 : text.rfind('\n', last) + 1;
    const bool alone = Trim(text.substr(line_start, last - line_start)).empty();
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string block = Block(context, "    ");
    if (eol == "\r\n") {
      std::string crlf;
      for (char c : block) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      block = crlf;
    }
    if (alone) return text.substr(0, line_start) + block + text.substr(line_start);
    return text.substr(0, last) + eol + block + text.substr(last);
  }

  void PlanInstall(const Context& context, Plan& plan) const override {
    const std::string config = Join(context.bbs_dir, "config/config.hjson");
    const std::string text = ReadNeeded(config, "it is ENiGMA½'s configuration");
    NodeCount n = DefaultNodes(
        context, 16,
        "ENiGMA½ gives each connection the next free node and keeps no node count to read");
    PlanDoorDir(context, plan, Semaphores(context), n.nodes);
    plan.MakeDir(Join(context.bbs_dir, "mods"));
    plan.MakeDir(Join(context.bbs_dir, "mods/zarnik"));
    for (const char* file : {"index.js", "run_program.js"}) {
      plan.Write(Join(context.bbs_dir, std::string("mods/zarnik/") + file),
                 ReadNeeded(Join(context.share, std::string("enigma/zarnik/") + file),
                            "Zarnik's ENiGMA½ plug-in is not installed"));
    }
    plan.Write(config, WithBlock(context, config, text));
    if (!n.note.empty()) plan.Note(n.note);
    plan.Note("Restart ENiGMA½: its log then has \"Zarnik: active\".\n");
  }

  void Check(const Context& context, Findings& findings) const override {
    CheckCommon(context, findings, Semaphores(context));
    for (const char* file : {"index.js", "run_program.js"}) {
      CheckFileIs(findings, Join(context.bbs_dir, std::string("mods/zarnik/") + file),
                  ReadIfThere(Join(context.share, std::string("enigma/zarnik/") + file)),
                  "the plug-in");
    }
    std::string text;
    try {
      text = ReadIfThere(Join(context.bbs_dir, "config/config.hjson")).value_or("");
    } catch (const SetupError&) {
    }
    findings.Expect(
        text.find(Block(context, "    ")) != std::string::npos ||
            text.find("doorDirectory: " + HjsonString(context.door_dir)) != std::string::npos,
        "config/config.hjson has the zarnik block naming " + context.door_dir,
        "run zk-setup install enigma again");
  }

  BbsRun LogonRun(const Context& context, int from_node) const override {
    // The plug-in runs ZK120LI itself, in the door's directory, with a local DOOR32.SYS.
    return TestRun(context, {Join(context.programs, "ZK120LI")}, from_node, {}, context.door_dir);
  }
};

const HookupRegistration<Enigma> registration;

}  // namespace
}  // namespace zk::setup
