#include "alert/posting.h"

#include <functional>

#include "alert/dropfile.h"
#include "synchronet/colors.h"
#include "synchronet/store.h"
#include "wwiv/store.h"
#include "machine/files.h"

namespace zk {

namespace {

// CheckFile, and when it answers 0, what was wrong: the file with its full
// path, missing or empty. Neither is changed: the sysop may be writing it.
bool CheckFileSaying(std::string_view dos_name, std::string* problem) {
  if (CheckFile(dos_name)) return true;
  if (problem) {
    const std::string path = ShownPath(ResolveDosPath(dos_name));
    *problem = path + (DosFileExists(dos_name) ? " is empty" : " does not exist");
  }
  return false;
}

}  // namespace

std::optional<SiteConfig> ReadSiteConfig(std::string* problem) {
  if (!CheckFileSaying("ZK.CFG", problem)) return std::nullopt;
  LineReader reader("ZK.CFG");
  const std::string one_line = ShownPath(reader.path()) +
                               " has one line, it needs two: the semaphore directory and the "
                               "number of nodes";
  if (reader.AtEnd()) {
    if (problem) *problem = one_line;  // a NUL byte or the like, but no line end
    return std::nullopt;
  }
  SiteConfig config;
  config.semaphore_dir = reader.ReadLine();
  if (reader.AtEnd()) {
    if (problem) *problem = one_line;
    return std::nullopt;
  }
  config.node_count_text = reader.ReadLine();
  config.node_count = RoundTo16(config.node_count_text);
  return config;
}

AlertTemplate ReadAlertTemplate() {
  AlertTemplate result;
  // ZARNIKT.ASC is only tested, and only once ZARNIKT.ANS has passed.
  if (!CheckFileSaying("ZARNIKT.ANS", &result.problem) ||
      !CheckFileSaying("ZARNIKT.ASC", &result.problem)) {
    result.status = TemplateCheck::kMissing;
    return result;
  }
  LineReader reader("ZARNIKT.ANS", LineEnds::kCrLfOrLf, kMaxTemplateLineBytes);
  for (int k = 1; k <= 6; ++k) {
    if (reader.AtEnd()) {
      result.status = TemplateCheck::kInvalid;
      result.lines.clear();
      result.problem = ShownPath(reader.path()) + " has " + std::to_string(k - 1) +
                       (k == 2 ? " line" : " lines") + ", an alert template needs 6";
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

namespace {

// `alert` for the NODE files and WWIV, `synchronet_alert` for Synchronet.
void PostBuilt(const SiteConfig& config, int16_t own_node, const std::string& alert,
               const std::string& synchronet_alert, const AlertCall* call) {
  // The store is chosen once for the run: the BBS's own messages where the
  // BBS is Synchronet or WWIV, else the NODE files.
  std::optional<SynchronetStore> synchronet;
  std::optional<SynchronetDirs> dirs = SynchronetDirsFromEnvironment();
  std::optional<std::string> wwiv_root = WwivRootFromEnvironment();
  if (dirs && wwiv_root) {
    throw IoError("ZK_WWIV", "set together with ZK_SYNCHRONET: the alerts can go to one BBS "
                             "only; unset the one that names no BBS of this node");
  }
  // Resolved and read once for all the nodes, not once a node.
  DosDirectory semaphore_dir(config.semaphore_dir);
  std::function<void(int16_t)> post = [&](int16_t node) {
    AppendLocked(semaphore_dir, NodeFileName(config.semaphore_dir, node), alert);
  };
  if (dirs) {
    synchronet.emplace(*dirs, own_node);
    post = [&](int16_t node) { synchronet->Post(node, synchronet_alert); };
  }
  if (wwiv_root) {
    // The call is noted before any node is told, and each node marked as it
    // is: see WwivStore::PostCall.
    WwivStore store(*wwiv_root, own_node);
    if (call) {
      auto earlier_logoff = [own_node](const std::string& name) -> std::optional<std::string> {
        AlertTemplate alert_template = ReadAlertTemplate();
        if (alert_template.status != TemplateCheck::kOk) return std::nullopt;
        return BuildAlert(alert_template.lines, name, kLogoffAlertMessage,
                          std::to_string(own_node));
      };
      store.PostCall(config.node_count, alert, call->caller_name, call->logoff, earlier_logoff);
    } else {
      store.PostEach(config.node_count, alert, nullptr);
    }
    return;
  }
  // The counter is wider than the node count, so that a count of 32767 ends.
  int counter = 0;
  NodeFilesRefused refused;
  for (;;) {
    ++counter;
    if (own_node == counter) ++counter;
    if (config.node_count < counter) break;
    try {
      post(int16_t(counter));
    } catch (const LinkRefused& e) {
      refused.failures.push_back(e);
    } catch (const IoError& e) {
      if (refused.failures.empty()) throw;
      refused.failures.push_back(e);
      break;
    }
  }
  if (!refused.failures.empty()) throw refused;
}

}  // namespace

void PostAlerts(const SiteConfig& config, int16_t own_node, const std::string& alert,
                const AlertCall* call) {
  PostBuilt(config, own_node, alert, alert, call);
}

void PostAlerts(const SiteConfig& config, int16_t own_node, const AlertParts& parts,
                const AlertCall* call) {
  PostBuilt(config, own_node,
            BuildAlert(parts.lines, parts.caller_name, parts.message, parts.node_text),
            BuildAlert(parts.lines, CtrlAShownAsTyped(parts.caller_name), parts.message,
                       parts.node_text),
            call);
}

}  // namespace zk
