// The alert job: the configuration, the template and the posting loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "machine/files.h"

namespace zk {

struct SiteConfig {
  std::string semaphore_dir;         // line 1 of ZK.CFG, used exactly as written
  int16_t node_count = 0;            // line 2, numeric value rounded half to even
  std::string node_count_text = "";  // line 2 as written
};

// ZK.CFG in the current directory; nullopt when it is missing, empty or
// shorter than two lines (the configuration program runs then), with what
// is wrong in *problem ("/bbs/zarnik/ZK.CFG does not exist").
std::optional<SiteConfig> ReadSiteConfig(std::string* problem = nullptr);

enum class TemplateCheck { kOk, kMissing, kInvalid };
struct AlertTemplate {
  TemplateCheck status = TemplateCheck::kOk;
  std::vector<std::string> lines;  // six when kOk
  std::string problem;             // otherwise: the file with its full path, and what is wrong
};
// Checks ZARNIKT.ANS and ZARNIKT.ASC and reads the six template lines.
AlertTemplate ReadAlertTemplate();

// The six alert lines, each with CR LF; line 3 gets name, message and node.
std::string BuildAlert(const std::vector<std::string>& lines, const std::string& caller_name,
                       const std::string& alert_message, const std::string& node_text);

// DOS name of a node's message file: dir + "\NODE" + n + ".RA".
std::string NodeFileName(const std::string& semaphore_dir, int16_t node);

// What ended a posting in which node files were refused as links: each
// refusal, and the failure that ended the loop early, if one did.
struct NodeFilesRefused {
  std::vector<IoError> failures;
};

// Who an alert is about, for a store that follows the calls (WWIV's notes
// the call, so that a caller who hangs up is still announced).
// The logoff build's message (ZK_LOGOFF_MESSAGE in CMakeLists.txt), for a
// hang-up that a later run on the node announces.
inline constexpr const char* kLogoffAlertMessage = " has just logged off Node ";

struct AlertCall {
  std::string caller_name;
  bool logoff = false;
};

// What an alert is built from (BuildAlert), for a store to build it with the
// caller's name as its BBS shows it as typed.
struct AlertParts {
  std::vector<std::string> lines;
  std::string caller_name, message, node_text;
};

// Appends the alert to NODE1..NODEn except own_node, ascending, or gives it
// to the store of the BBS the settings name (alert/stores.h), which may note
// the call when `call` is given. A node file that is a link is refused and
// the others still get their alert; after the last node, NodeFilesRefused
// lists the refusals. Otherwise throws IoError at the first node that cannot
// be written; nodes before it keep their alert.
void PostAlerts(const SiteConfig& config, int16_t own_node, const std::string& alert,
                const AlertCall* call = nullptr);
// The same with the alert built from its parts by the store, which shows
// the caller's name as its BBS shows what was typed, while the template
// keeps its codes.
void PostAlerts(const SiteConfig& config, int16_t own_node, const AlertParts& parts,
                const AlertCall* call = nullptr);

// The loop of PostAlerts for a store that posts node by node: `post` for
// nodes 1..node count but own_node, ascending, with the refusals of links
// gathered as PostAlerts says.
void PostEachNode(const SiteConfig& config, int16_t own_node,
                  const std::function<void(int16_t)>& post);

}  // namespace zk
