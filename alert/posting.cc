#include "alert/posting.h"

#include <functional>
#include <memory>
#include <type_traits>

#include "alert/dropfile.h"
#include "alert/stores.h"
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

void PostEachNode(const SiteConfig& config, int16_t own_node,
                  const std::function<void(int16_t)>& post) {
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

namespace {

// Zarnik's own store: NODE<n>.RA in the semaphore directory.
class NodeFiles : public AlertStore {
 public:
  void PostAll(const SiteConfig& config, int16_t own_node, const std::string& alert,
               const AlertCall*) override {
    // Resolved and read once for all the nodes, not once a node.
    DosDirectory semaphore_dir(config.semaphore_dir);
    PostEachNode(config, own_node, [&](int16_t node) {
      AppendLocked(semaphore_dir, NodeFileName(config.semaphore_dir, node), alert);
    });
  }
};

// The store is chosen once for the run: the BBS's own where the settings
// name one, else the NODE files.
template <typename Alert>
void PostTo(const SiteConfig& config, int16_t own_node, const Alert& alert,
            const AlertCall* call) {
  const StoreKind* kind = ChosenStore();
  std::unique_ptr<AlertStore> store;
  try {
    store = kind ? kind->open(own_node) : std::make_unique<NodeFiles>();
    if constexpr (std::is_same_v<Alert, AlertParts>) {
      store->PostAll(config, own_node, store->Built(alert), call);
    } else {
      store->PostAll(config, own_node, alert, call);
    }
  } catch (const IoError& e) {
    if (!kind || !kind->advised) throw;
    throw kind->advised(e);
  }
}

}  // namespace

void PostAlerts(const SiteConfig& config, int16_t own_node, const std::string& alert,
                const AlertCall* call) {
  PostTo(config, own_node, alert, call);
}

void PostAlerts(const SiteConfig& config, int16_t own_node, const AlertParts& parts,
                const AlertCall* call) {
  PostTo(config, own_node, parts, call);
}

}  // namespace zk
