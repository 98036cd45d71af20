#include "alert/wwiv_watch.h"

#include <algorithm>
#include <optional>

#include "alert/posting.h"
#include "machine/files.h"

namespace zk {

WwivWatch::WwivWatch(const std::string& root, std::string logoff_message, Reporter& reports)
    : root_(root), board_(root), logoff_message_(std::move(logoff_message)), reports_(reports) {}

void WwivWatch::ReportOnce(const std::string& key, const std::string& message) {
  if (std::find(reported_.begin(), reported_.end(), key) != reported_.end()) return;
  reported_.push_back(key);
  reports_.Report(message);
}

int WwivWatch::Look() {
  std::vector<std::optional<WwivInstance>> nodes;
  try {
    nodes = board_.ReadInstances();
  } catch (const IoError& e) {
    ReportOnce("instance.dat", std::string(e.what()) + "; looking again every " +
                                   std::to_string(kWatchRestMilliseconds / 1000) + " seconds");
    return 0;
  }
  std::erase(reported_, std::string("instance.dat"));
  if (seen_started_.size() < nodes.size()) seen_started_.resize(nodes.size(), 0);
  int announced = 0;
  for (size_t n = 1; n < nodes.size() && n <= 32767; ++n) {
    const int16_t node = int16_t(n);
    std::optional<WwivCall> call;
    try {
      call = ReadWwivCall(node);
    } catch (const IoError& e) {
      ReportOnce(WwivCallFileName(node), e.what());
      continue;
    }
    if (!call || call->logged_off || !nodes[n]) continue;
    const WwivInstance& now = *nodes[n];
    // One process of WWIV's per call: its start time tells the calls apart.
    const bool same_call = now.started == call->started;
    if (same_call && now.online) {
      seen_started_[n] = now.started;
      continue;
    }
    // A note made before WWIV marked the call online may carry what the
    // record said of the call before: it counts once the call was seen on.
    if (!call->seen_online && seen_started_[n] != call->started) continue;
    if (Announce(node, *call)) ++announced;
  }
  return announced;
}

bool WwivWatch::Announce(int16_t node, const WwivCall& call) {
  const std::string key = WwivCallFileName(node) + " " + std::to_string(call.started);
  std::string problem;
  std::optional<SiteConfig> config = ReadSiteConfig(&problem);
  if (!config) {
    ReportOnce(key, problem + "; " + call.name + "'s logoff from node " + std::to_string(node) +
                        " waits: run ZK120LI --config in " + CurrentDirectory());
    return false;
  }
  AlertTemplate alert_template = ReadAlertTemplate();
  if (alert_template.status != TemplateCheck::kOk) {
    ReportOnce(key, alert_template.problem + "; " + call.name + "'s logoff from node " +
                        std::to_string(node) + " waits for a usable template");
    return false;
  }
  const std::string alert =
      BuildAlert(alert_template.lines, call.name, logoff_message_, std::to_string(node));
  bool posted = false;
  std::optional<IoError> failure;
  try {
    // Nothing is posted when WWIV's files cannot be read: tried again later.
    WwivStore check(root_, node);
    // Taken under the lock and emptied once posted: a second watch finds
    // the note empty. A node that cannot be written does not bring the
    // alert back to the nodes before it at the next look: it is reported.
    // The bytes under the lock, never the file opened again: closing another
    // descriptor of it would let the lock go.
    TakeLocked(WwivCallFileName(node), [&](std::string_view bytes) {
      std::optional<WwivCall> again = ParseWwivCall(bytes);
      if (!again || again->logged_off || again->started != call.started) {
        return false;
      }
      try {
        PostAlerts(*config, node, alert);
      } catch (const IoError& e) {
        failure = e;
      }
      posted = true;
      return true;
    });
  } catch (const IoError& e) {
    ReportOnce(key, std::string(e.what()) + "; " + call.name + "'s logoff from node " +
                        std::to_string(node) + " is tried again");
    return false;
  }
  if (failure) reports_.Report(failure->what());
  if (posted) {
    std::erase(reported_, key);
    reports_.Report("announced that " + call.name + " left node " + std::to_string(node) +
                    " without logging off");
  }
  return posted;
}

int RunWwivWatch(std::string_view program, const std::string& logoff_message) {
  Reporter reports(program, ReportSettingsFromEnvironment());
  std::optional<std::string> root = WwivRootFromEnvironment();
  if (!root) {
    reports.Report("watch needs ZK_WWIV, the WWIV BBS's directory (the one with config.json)");
    return 1;
  }
  StopRequests stop;
  try {
    WwivWatch watch(*root, logoff_message, reports);
    reports.Report("watching " + watch.instance_file() + " for callers who hang up");
    // Said at the start, not only at the first hang-up.
    std::string problem;
    if (!ReadSiteConfig(&problem)) {
      reports.Report(problem + "; no hang-up can be announced until ZK120LI --config is run in " +
                     CurrentDirectory());
    }
    do {
      watch.Look();
    } while (!stop.Rest(kWatchRestMilliseconds));
  } catch (const IoError& e) {
    reports.Report(e.what());
    return 1;
  }
  return 0;
}

}  // namespace zk
