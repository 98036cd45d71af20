#include "synchronet/store.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "alert/posting.h"
#include "alert/stores.h"
#include "synchronet/colors.h"

namespace zk {
namespace {

const char* Setting(const char* value) {
  return value && *value ? value : nullptr;
}

// A directory as given, less the slash it may end in ("/sbbs/ctrl/").
std::string Directory(const char* value) {
  std::string dir = value;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

uint16_t Word(const std::string& record, size_t at) {
  return uint16_t(uint8_t(record[at]) | uint8_t(record[at + 1]) << 8);
}
uint16_t Misc(const std::string& record) {
  return Word(record, kNodeMiscAt);
}

bool InUse(const std::string& record) {
  const uint8_t status = uint8_t(record[kNodeStatusAt]);
  return status == kNodeInUse || status == kNodeInUseQuiet;
}

// A caller is on the node and wants logon and logoff notices.
bool WantsAlerts(const std::string& record) {
  return InUse(record) && !(Misc(record) & kNodeAlertsOff);
}

}  // namespace

std::optional<SynchronetDirs> SynchronetDirsFrom(const char* dir, const char* ctrl,
                                                 const char* data) {
  dir = Setting(dir);
  ctrl = Setting(ctrl);
  data = Setting(data);
  if (!dir && !ctrl && !data) return std::nullopt;
  if (!dir && !(ctrl && data)) {
    throw IoError(ctrl ? "ZK_SYNCHRONET_CTRL" : "ZK_SYNCHRONET_DATA",
                  std::string("set without ZK_SYNCHRONET or ") +
                      (ctrl ? "ZK_SYNCHRONET_DATA" : "ZK_SYNCHRONET_CTRL") +
                      ": the Synchronet directories are not known");
  }
  SynchronetDirs dirs;
  dirs.ctrl = ctrl ? Directory(ctrl) : Directory(dir) + "/ctrl";
  dirs.data = data ? Directory(data) : Directory(dir) + "/data";
  return dirs;
}

std::optional<SynchronetDirs> SynchronetDirsFromEnvironment() {
  return SynchronetDirsFrom(std::getenv("ZK_SYNCHRONET"), std::getenv("ZK_SYNCHRONET_CTRL"),
                            std::getenv("ZK_SYNCHRONET_DATA"));
}

SynchronetStore::SynchronetStore(const SynchronetDirs& dirs, int16_t own_node)
    : msgs_dir_(dirs.data + "/msgs"), msgs_(msgs_dir_), nodes_(dirs.ctrl + "/node.dab") {
  if (own_node < 1) return;  // local mode: nobody to leave out
  const std::string own =
      nodes_.Read(off_t(own_node - 1) * off_t(kNodeRecordSize), kNodeRecordSize);
  if (own.size() < kNodeRecordSize) return;
  // During the logon event the node is in use, quiet or not; at logout it
  // is already "logging out", and the logout module leaves quiet callers out.
  quiet_ = uint8_t(own[kNodeStatusAt]) == kNodeInUseQuiet;
  caller_user_ = Word(own, kNodeUserAt);
}

std::string SynchronetStore::MessageFileName(const std::string& msgs_dir, int16_t node) {
  char name[16];
  std::snprintf(name, sizeof name, "n%03d.msg", int(node));
  return msgs_dir + "/" + name;
}

void SynchronetStore::Post(int16_t node, const std::string& alert) {
  if (quiet_) return;
  const off_t at = off_t(node - 1) * off_t(kNodeRecordSize);
  std::string record = nodes_.Read(at, kNodeRecordSize);
  // A node beyond the table is no node of this BBS.
  if (record.size() < kNodeRecordSize || !WantsAlerts(record)) return;
  if (caller_user_ != 0 && Word(record, kNodeUserAt) == caller_user_) return;
  Reached(Step::kRecordRead);
  // As Synchronet's own writer does: the message first, under a lock on the
  // whole file, then the flag, decided from the record as it is once the
  // message is in. Synchronet's reader clears the flag before it empties
  // the file, so a flag still set now will show this message too; a flag
  // read before the append might have been cleared since, with the file
  // emptied, leaving this message in a file no one looks at.
  const std::string name = MessageFileName(msgs_dir_, node);
  nodes_.CreateWithSameMode(msgs_.Resolve(name));
  AppendLocked(msgs_, name, AnsiToCtrlA(alert));
  Reached(Step::kMessageWritten);
  record = nodes_.Read(at, kNodeRecordSize);
  if (record.size() < kNodeRecordSize || !InUse(record) || (Misc(record) & kNodeMessageWaiting))
    return;
  Reached(Step::kRecordReadAgain);
  nodes_.Update(at, kNodeRecordSize, [](std::string& locked) {
    // Read again under the lock: the caller may have left meanwhile.
    if (!InUse(locked)) return;
    const uint16_t misc = Misc(locked) | kNodeMessageWaiting;
    locked[kNodeMiscAt] = char(misc & 0xff);
    locked[kNodeMiscAt + 1] = char(misc >> 8);
  });
}

void SynchronetStore::Reached(Step step) {
  if (step_hook_) step_hook_(step);
}

namespace {

// The store as posting uses it, chosen by the settings of Synchronet's
// directories.
class SynchronetAlerts : public AlertStore {
 public:
  SynchronetAlerts(const SynchronetDirs& dirs, int16_t own_node) : store_(dirs, own_node) {}

  // Synchronet reads Ctrl-A codes in a node message: the caller's name
  // keeps none of its own.
  std::string Built(const AlertParts& parts) const override {
    return BuildAlert(parts.lines, CtrlAShownAsTyped(parts.caller_name), parts.message,
                      parts.node_text);
  }

  void PostAll(const SiteConfig& config, int16_t own_node, const std::string& alert,
               const AlertCall*) override {
    PostEachNode(config, own_node, [&](int16_t node) { store_.Post(node, alert); });
  }

 private:
  SynchronetStore store_;
};

// A failed node message, with what to do when the Synchronet directory it
// lies in is the trouble: ZK.CFG's semaphore directory has nothing to do
// with it.
IoError Advised(const IoError& e) {
  std::optional<SynchronetDirs> dirs;
  try {
    dirs = SynchronetDirsFromEnvironment();
  } catch (const IoError&) {
    return e;  // the settings themselves are what e names
  }
  if (!dirs) return e;
  const struct {
    std::string dir;
    const char* what;
    const char* setting;
  } places[] = {{dirs->data + "/msgs", "message directory", "ZK_SYNCHRONET_DATA"},
                {dirs->ctrl, "control directory", "ZK_SYNCHRONET_CTRL"}};
  for (const auto& place : places) {
    std::string problem = DirectoryProblem(place.dir);
    if (problem.empty() || e.file().find(place.dir) == std::string::npos) continue;
    return IoError(e.action(), e.file(),
                   e.reason() + "; Synchronet's " + place.what + " " + place.dir + " " + problem +
                       ": set ZK_SYNCHRONET to the directory Synchronet is installed in (or " +
                       place.setting + " to that directory)");
  }
  return e;
}

}  // namespace

namespace synchronet {

void RegisterStore() {
  AddStore({
      .setting = "ZK_SYNCHRONET",
      .chosen = [] { return SynchronetDirsFromEnvironment().has_value(); },
      .open = [](int16_t own_node) -> std::unique_ptr<AlertStore> {
        return std::make_unique<SynchronetAlerts>(*SynchronetDirsFromEnvironment(), own_node);
      },
      .advised = Advised,
  });
}

}  // namespace synchronet

}  // namespace zk
