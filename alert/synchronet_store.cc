#include "alert/synchronet_store.h"

#include <cstdio>
#include <cstdlib>

namespace zk {
namespace {

const char* Setting(const char* value) {
  return value && *value ? value : nullptr;
}

uint16_t Misc(const std::string& record) {
  return uint16_t(uint8_t(record[kNodeMiscAt]) | uint8_t(record[kNodeMiscAt + 1]) << 8);
}

// A caller is on the node and wants logon and logoff notices.
bool WantsAlerts(const std::string& record) {
  const uint8_t status = uint8_t(record[kNodeStatusAt]);
  return (status == kNodeInUse || status == kNodeInUseQuiet) && !(Misc(record) & kNodeAlertsOff);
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
  dirs.ctrl = ctrl ? ctrl : std::string(dir) + "/ctrl";
  dirs.data = data ? data : std::string(dir) + "/data";
  return dirs;
}

std::optional<SynchronetDirs> SynchronetDirsFromEnvironment() {
  return SynchronetDirsFrom(std::getenv("ZK_SYNCHRONET"), std::getenv("ZK_SYNCHRONET_CTRL"),
                            std::getenv("ZK_SYNCHRONET_DATA"));
}

SynchronetStore::SynchronetStore(const SynchronetDirs& dirs)
    : msgs_dir_(dirs.data + "/msgs"), msgs_(msgs_dir_), nodes_(dirs.ctrl + "/node.dab") {}

std::string SynchronetStore::MessageFileName(const std::string& msgs_dir, int16_t node) {
  char name[16];
  std::snprintf(name, sizeof name, "n%03d.msg", int(node));
  return msgs_dir + "/" + name;
}

void SynchronetStore::Post(int16_t node, const std::string& alert) {
  const off_t at = off_t(node - 1) * off_t(kNodeRecordSize);
  std::string record = nodes_.Read(at, kNodeRecordSize);
  // A node beyond the table is no node of this BBS.
  if (record.size() < kNodeRecordSize || !WantsAlerts(record)) return;
  // As Synchronet's own writer does: the message first, under a lock on the
  // whole file, then the flag, so that a reader clearing the flag and
  // emptying the file never loses a message it has not shown.
  AppendLocked(msgs_, MessageFileName(msgs_dir_, node), alert);
  if (Misc(record) & kNodeMessageWaiting) return;
  nodes_.Update(at, kNodeRecordSize, [](std::string& locked) {
    // Read again under the lock: the caller may have left meanwhile.
    if (!WantsAlerts(locked)) return;
    const uint16_t misc = Misc(locked) | kNodeMessageWaiting;
    locked[kNodeMiscAt] = char(misc & 0xff);
    locked[kNodeMiscAt + 1] = char(misc >> 8);
  });
}

}  // namespace zk
