#include "alert/posting.h"

#include "alert/dropfile.h"
#include "alert/synchronet_store.h"
#include "machine/files.h"

namespace zk {

std::optional<SiteConfig> ReadSiteConfig() {
  if (!CheckFile("ZK.CFG")) return std::nullopt;
  LineReader reader("ZK.CFG");
  if (reader.AtEnd()) return std::nullopt;
  SiteConfig config;
  config.semaphore_dir = reader.ReadLine();
  if (reader.AtEnd()) return std::nullopt;
  config.node_count = RoundTo16(reader.ReadLine());
  return config;
}

AlertTemplate ReadAlertTemplate() {
  AlertTemplate result;
  // ZARNIKT.ASC is only tested, and only once ZARNIKT.ANS has passed.
  if (!CheckFile("ZARNIKT.ANS") || !CheckFile("ZARNIKT.ASC")) {
    result.status = TemplateCheck::kMissing;
    return result;
  }
  LineReader reader("ZARNIKT.ANS");
  for (int k = 1; k <= 6; ++k) {
    if (reader.AtEnd()) {
      result.status = TemplateCheck::kInvalid;
      result.lines.clear();
      return result;
    }
    result.lines.push_back(reader.ReadLine());
  }
  return result;
}

std::string BuildAlert(const std::vector<std::string>& lines, const std::string& caller_name,
                       const std::string& alert_message, const std::string& node_text) {
  std::string alert;
  for (size_t k = 0; k < lines.size(); ++k) {
    alert += lines[k];
    if (k == 2) alert += caller_name + alert_message + node_text;
    alert += "\r\n";
  }
  return alert;
}

std::string NodeFileName(const std::string& semaphore_dir, int16_t node) {
  return semaphore_dir + "\\NODE" + std::to_string(node) + ".RA";
}

void PostAlerts(const SiteConfig& config, int16_t own_node, const std::string& alert) {
  // The store is chosen once for the run: Synchronet's node messages where
  // the BBS is Synchronet, else the NODE files.
  std::optional<SynchronetStore> synchronet;
  if (std::optional<SynchronetDirs> dirs = SynchronetDirsFromEnvironment())
    synchronet.emplace(*dirs);
  // The counter is wider than the node count, so that a count of 32767 ends.
  int counter = 0;
  // Resolved and read once for all the nodes, not once a node.
  DosDirectory semaphore_dir(config.semaphore_dir);
  for (;;) {
    ++counter;
    if (own_node == counter) ++counter;
    if (config.node_count < counter) return;
    if (synchronet) {
      synchronet->Post(int16_t(counter), alert);
    } else {
      AppendLocked(semaphore_dir, NodeFileName(config.semaphore_dir, int16_t(counter)), alert);
    }
  }
}

}  // namespace zk
