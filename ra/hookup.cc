// RemoteAccess-style BBSes (EleBBS, DOS BBSes under an emulator) show
// NODE<n>.RA themselves: the hook-up is the door's directory alone, with
// ZK.CFG naming the directory the nodes read.
#include <unistd.h>

#include "setup/common.h"

namespace zk::setup {
namespace {

class RemoteAccess : public Hookup {
 public:
  std::string_view Name() const override { return "ra"; }
  std::string_view Title() const override { return "the RemoteAccess-style BBS"; }
  std::string DefaultDoorDir(const std::string& bbs_dir) const override {
    return Absolute(bbs_dir + "/../zarnik");
  }
  std::string OwnerFile(const std::string& bbs_dir) const override { return bbs_dir; }

  void PlanInstall(const Context& context, Plan& plan) const override {
    if (context.door_dir == context.bbs_dir) {
      throw SetupError("the door's directory and the semaphore directory are both " +
                       context.bbs_dir + ": give the door a directory of its own with --door-dir");
    }
    NodeCount n =
        DefaultNodes(context, 8, "the BBS keeps its node count where zk-setup does not read it");
    PlanDoorDir(context, plan, context.bbs_dir, n.nodes);
    plan.Write(Join(context.door_dir, "logon.sh"),
               WrapperScript(context, "logon alert", "ZK120LI", {}), 0755);
    plan.Write(Join(context.door_dir, "logoff.sh"),
               WrapperScript(context, "logoff alert", "ZK120LO", {}), 0755);
    if (!n.note.empty()) plan.Note(n.note);
    plan.Note("In the BBS, run " + Join(context.door_dir, "logon.sh") +
              " with the full path of the caller's drop file as a logon event, and " +
              Join(context.door_dir, "logoff.sh") +
              " the same way at logoff\n"
              "(these steps are the BBS's own: zk-setup does not edit its configuration).\n");
  }

  void Check(const Context& context, Findings& findings) const override {
    CheckCommon(context, findings, context.bbs_dir);
    for (const char* name : {"logon.sh", "logoff.sh"}) {
      const std::string path = Join(context.door_dir, name);
      findings.Expect(access(path.c_str(), X_OK) == 0, path + " is there and may be run",
                      "run zk-setup install");
    }
  }

  BbsRun LogonRun(const Context& context, int from_node) const override {
    return TestRun(context, {Join(context.door_dir, "logon.sh")}, from_node, {}, context.bbs_dir);
  }
};

const HookupRegistration<RemoteAccess> registration;

}  // namespace
}  // namespace zk::setup
