// Mystic 1.10: menus are edited in Mystic's own menu editor, so zk-setup
// writes the door's directory and the wrappers and prints the menu steps
// exactly; they follow what a run on Mystic 1.10 showed.
#include <unistd.h>

#include "setup/common.h"

namespace zk::setup {
namespace {

class Mystic : public Hookup {
 public:
  std::string_view Name() const override { return "mystic"; }
  std::string_view Title() const override { return "Mystic"; }
  std::string DefaultDoorDir(const std::string& bbs_dir) const override {
    return Join(bbs_dir, "zarnik");
  }
  std::string OwnerFile(const std::string& bbs_dir) const override {
    const std::string dat = Join(bbs_dir, "mystic.dat");
    if (!IsFile(dat)) {
      throw SetupError(bbs_dir +
                       " has no mystic.dat: give Mystic's directory, the one holding mystic.dat");
    }
    return dat;
  }

  std::string Semaphores(const Context& context) const { return Join(context.door_dir, "nodes"); }

  void PlanInstall(const Context& context, Plan& plan) const override {
    NodeCount n = DefaultNodes(
        context, 8, "Mystic keeps its node count in mystic.dat, which zk-setup does not read");
    PlanDoorDir(context, plan, Semaphores(context), n.nodes);
    // Reports go to a file: on a machine without /dev/log, those sent to syslog were lost.
    const std::vector<std::string> env = {"ZK_LOG=" + Join(context.door_dir, "zarnik.log")};
    const std::string logon = Join(context.door_dir, "logon.sh"),
                      logoff = Join(context.door_dir, "logoff.sh"),
                      alerts = Join(context.door_dir, "alerts.sh");
    plan.Write(logon, WrapperScript(context, "logon alert on Mystic", "ZK120LI", env), 0755);
    plan.Write(logoff, WrapperScript(context, "logoff alert on Mystic", "ZK120LO", env), 0755);
    std::string show = WrapperScript(context, "alerts at a Mystic menu", "zk-alerts", env);
    show.replace(show.rfind(" \"$drop\""), 8, " show \"$drop\"");
    plan.Write(alerts, show, 0755);
    if (!n.note.empty()) plan.Note(n.note);
    plan.Note(
        "Mystic's menus are edited in its menu editor (mystic -cfg, Menu Editor); zk-setup does "
        "not\n"
        "write them. Make these items there (D3 is the door command that writes door32.sys; DG "
        "writes\n"
        "DOOR.SYS and DD writes DORINFO1.DEF, not DOOR.SYS):\n"
        "  1. The logon alert: a start menu that each call passes once (Mystic's first menu after "
        "the\n"
        "     logon; not the main menu: FIRSTCMD runs every time its menu is loaded, so a logon "
        "door\n"
        "     there announces the caller again after each trip to a sub-menu). In that menu:\n"
        "       Hot key FIRSTCMD, command D3, data: " +
        logon +
        " %PDOOR32.SYS\n"
        "       Hot key FIRSTCMD, command GO (goto menu), data: main\n"
        "  2. The logoff alert: in the menu with the goodbye item, just before it:\n"
        "       the same hot key as the goodbye item, command D3, data: " +
        logoff +
        " %PDOOR32.SYS\n"
        "     (Mystic runs nothing for a caller who hangs up: such a logoff is not announced.)\n"
        "  3. Showing the alerts: in the main menu (and other menus callers wait at):\n"
        "       Hot key EVERY, Redraw on, command D3, data: " +
        alerts +
        " %PDOOR32.SYS\n"
        "       Hot key TIMER, seconds 5, Redraw off, command D3, data: " +
        alerts +
        " %PDOOR32.SYS\n"
        "     (EVERY with Redraw off would never draw the menu; TIMER reaches idle callers.)\n"
        "Reports of the door go to " +
        Join(context.door_dir, "zarnik.log") + ".\n");
  }

  void Check(const Context& context, Findings& findings) const override {
    CheckCommon(context, findings, Semaphores(context));
    for (const char* name : {"logon.sh", "logoff.sh", "alerts.sh"}) {
      const std::string path = Join(context.door_dir, name);
      findings.Expect(access(path.c_str(), X_OK) == 0, path + " is there and may be run",
                      "run zk-setup install");
    }
    findings.Holds(
        "(not checked) the menu items: zk-setup cannot read Mystic's menus; run the test alert "
        "(--send-test) and watch");
  }

  BbsRun LogonRun(const Context& context, int from_node) const override {
    return TestRun(context, {Join(context.door_dir, "logon.sh")}, from_node, {}, context.bbs_dir);
  }
};

const HookupRegistration<Mystic> registration;

}  // namespace
}  // namespace zk::setup
