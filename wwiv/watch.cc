#include "wwiv/watch.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "alert/posting.h"
#include "machine/files.h"
#include "machine/signals.h"

namespace zk {

WwivWatch::WwivWatch(const std::string& root, std::string logoff_message, Reporter& reports,
                     std::string logon_message)
    : root_(root),
      board_(root),
      logoff_message_(std::move(logoff_message)),
      logon_message_(std::move(logon_message)),
      reports_(reports) {}

void WwivWatch::ReportOnce(const std::string& key, const std::string& message) {
  if (std::find(reported_.begin(), reported_.end(), key) != reported_.end()) return;
  reported_.push_back(key);
  reports_.Report(message);
}

namespace {

constexpr char kNamesFile[] = "WWIVUSER.LST";

// WWIVUSER.LST as it is now: empty when there is none. IoError when it
// cannot be read.
std::map<int16_t, std::string> ReadNames() {
  std::map<int16_t, std::string> names;
  if (!DosFileExists(kNamesFile)) return names;
  LineReader reader(kNamesFile);
  while (!reader.AtEnd()) {
    const std::string line = reader.ReadLine();
    const size_t space = line.find(' ');
    const int user = std::atoi(line.substr(0, space).c_str());
    if (space != std::string::npos && user > 0 && user <= 32767) {
      names[int16_t(user)] = line.substr(space + 1);
    }
  }
  return names;
}

}  // namespace

void WwivWatch::AnnounceLogons(bool on) {
  logons_ = on;
  if (on) names_ = ReadNames();
}

void WwivWatch::Learn(const WwivCall& call) {
  // A note the watch bound to a record may be of an earlier caller.
  if (!logons_ || call.user <= 0 || !call.seen_online || call.bound || call.name.empty()) return;
  auto known = names_.find(call.user);
  if (known != names_.end() && known->second == call.name) return;
  try {
    // What another watch learned since is kept: the file as it is now, with
    // the names only this watch knows and the one just learned.
    std::map<int16_t, std::string> names = ReadNames();
    names.merge(names_);
    names[call.user] = call.name;
    names_ = std::move(names);
    std::string text;
    for (const auto& [user, name] : names_) text += std::to_string(user) + " " + name + "\r\n";
    ReplaceFile(kNamesFile, text);
  } catch (const IoError& e) {
    names_[call.user] = call.name;
    ReportOnce(kNamesFile, e.what());
  }
}

int WwivWatch::Look() {
  std::vector<std::optional<WwivInstance>> first;
  try {
    StopsLetThrough reading;
    first = board_.ReadInstances();
  } catch (const IoError& e) {
    ReportOnce("instance.dat", std::string(e.what()) + "; looking again every " +
                                   std::to_string(kWatchRestMilliseconds / 1000) + " seconds");
    return 0;
  }
  std::erase(reported_, std::string("instance.dat"));
  int announced = 0;
  for (size_t n = 1; n < first.size() && n <= 32767; ++n) {
    const int16_t node = int16_t(n);
    try {
      announced += LookAt(node, first[n] && first[n]->online);
    } catch (const IoError& e) {
      ReportOnce(WwivCallFileName(node), e.what());
    }
  }
  first_look_ = false;
  return announced;
}

int WwivWatch::LookAt(int16_t node, bool online_before) {
  const bool make = logons_ && online_before;
  if (!make && !DosFileExists(WwivCallFileName(node))) return 0;
  std::optional<WwivNote> note;
  {
    StopsLetThrough waiting;  // for a run that holds the lock
    note = WwivNote::Open(node, make);
  }
  std::erase(reported_, WwivCallFileName(node));
  if (!note) return 0;
  if (note->call()) Learn(*note->call());
  if (!note->call() || note->call()->logged_off()) {
    if (!make) return 0;
    // A call with no note of its own (or none yet): its logon is the watch's.
    std::vector<std::optional<WwivInstance>> now;
    {
      StopsLetThrough reading;
      now = board_.ReadInstances();
    }
    if (size_t(node) >= now.size() || !now[size_t(node)] || !now[size_t(node)]->online) return 0;
    const WwivInstance& on = *now[size_t(node)];
    const std::optional<WwivCall>& done = note->call();
    // ZK120LO has posted this very call's logoff, and WWIV has not marked
    // it offline yet.
    if (done && done->seen_online && done->started == on.started && done->user == on.user) {
      return 0;
    }
    AnnounceLogon(node, *note, on);
    return 0;
  }
  // The records read again under the note's lock: a call that began since
  // the first read is in both the note and the record, or in neither.
  std::vector<std::optional<WwivInstance>> now;
  try {
    StopsLetThrough reading;
    now = board_.ReadInstances();
  } catch (const IoError& e) {
    ReportOnce("instance.dat", std::string(e.what()) + "; looking again every " +
                                   std::to_string(kWatchRestMilliseconds / 1000) + " seconds");
    return 0;
  }
  if (size_t(node) >= now.size() || !now[size_t(node)]) return 0;
  bool bind = false;
  if (WwivCallEnded(*note->call(), *now[size_t(node)], &bind)) {
    return Announce(node, *note) ? 1 : 0;
  }
  if (bind) {
    // Noted before WWIV marked the call online: this is its call.
    WwivCall call = *note->call();
    call.started = now[size_t(node)]->started;
    call.user = now[size_t(node)]->user;
    call.seen_online = true;
    call.bound = true;
    note->Write(call);
  }
  if (note->call()->phase == kCallOn) CatchUp(node, *note, now);
  return 0;
}

std::optional<std::string> WwivWatch::AlertFor(const std::string& name, const std::string& message,
                                               int16_t node, const std::string& key,
                                               SiteConfig* config) {
  std::string problem;
  std::optional<SiteConfig> read = ReadSiteConfig(&problem);
  if (!read) {
    ReportOnce(key, problem + "; " + name + "'s logoff from node " + std::to_string(node) +
                        " waits: run ZK120LI --config in " + CurrentDirectory());
    return std::nullopt;
  }
  AlertTemplate alert_template = ReadAlertTemplate();
  if (alert_template.status != TemplateCheck::kOk) {
    ReportOnce(key, alert_template.problem + "; " + name + "'s logoff from node " +
                        std::to_string(node) + " waits for a usable template");
    return std::nullopt;
  }
  *config = *read;
  return BuildAlert(alert_template.lines, name, message, std::to_string(node));
}

bool WwivWatch::Announce(int16_t node, WwivNote& note) {
  WwivCall call = *note.call();
  const std::string key = WwivCallFileName(node) + " " + std::to_string(call.started);
  SiteConfig config;
  std::optional<std::string> alert = AlertFor(call.name, logoff_message_, node, key, &config);
  if (!alert) return false;
  try {
    // From the note's caller, whoever is on the node now.
    WwivStore store(root_, node, call.user);
    const size_t nodes = size_t(std::max<int16_t>(config.node_count, 0));
    if (call.phase == kCallOn) {
      call.phase = kCallLeaving;
      call.told.assign(nodes, kNodePending);
      note.Write(call);
    } else if (call.told.size() < nodes) {
      call.told.resize(nodes, kNodePending);  // more nodes since: they are told too
      note.Write(call);
    }
    // A node that cannot be written is reported and left: it does not bring
    // the alert back to the nodes already told.
    store.PostEach(config.node_count, *alert, &note,
                   [&](const IoError& e) { reports_.Report(e.what()); });
    note.SetPhase(kCallDone);
  } catch (const IoError& e) {
    ReportOnce(key, std::string(e.what()) + "; " + call.name + "'s logoff from node " +
                        std::to_string(node) + " is tried again");
    return false;
  }
  std::erase(reported_, key);
  reports_.Report("announced that " + call.name + " left node " + std::to_string(node) +
                  " without logging off");
  return true;
}

void WwivWatch::AnnounceLogon(int16_t node, WwivNote& note, const WwivInstance& now) {
  auto known = names_.find(now.user);
  if (known == names_.end()) {
    ReportOnce("user " + std::to_string(now.user),
               "no name known yet for WWIV user " + std::to_string(now.user) + " (on node " +
                   std::to_string(node) +
                   "): their logon and hang-up are not announced; a "
                   "name is learned from the first run of ZK120LO or ZK120LI for them");
    return;
  }
  WwivCall call;
  call.user = now.user;
  call.started = now.started;
  call.seen_online = true;
  call.phase = kCallOn;
  call.posted_at = first_look_ ? 0 : int64_t(std::time(nullptr));  // 0: no logon posted
  call.name = known->second;
  const std::string key = WwivCallFileName(node) + " logon";
  SiteConfig config;
  std::optional<std::string> alert = AlertFor(call.name, logon_message_, node, key, &config);
  if (!alert) return;
  // On before the watch's first look: noted for its hang-up, not announced.
  call.told.assign(size_t(std::max<int16_t>(config.node_count, 0)),
                   first_look_ ? kNodeSkipped : kNodePending);
  note.Write(call);
  if (first_look_) return;
  WwivStore store(root_, node, call.user);
  store.PostEach(config.node_count, *alert, &note,
                 [&](const IoError& e) { reports_.Report(e.what()); });
  std::erase(reported_, key);
}

void WwivWatch::CatchUp(int16_t node, WwivNote& note,
                        const std::vector<std::optional<WwivInstance>>& now) {
  const WwivCall& call = *note.call();
  if (!call.seen_online || call.posted_at <= 0) return;
  std::optional<std::string> alert;
  std::optional<WwivStore> store;
  SiteConfig config;
  for (size_t n = 1; n < now.size() && n <= call.told.size(); ++n) {
    const char mark = call.Mark(int16_t(n));
    if (int16_t(n) == node || (mark != kNodePending && mark != kNodeSkipped)) continue;
    const std::optional<WwivInstance>& there = now[n];
    // On now, and connected before the logon was posted: it was logging on.
    if (!there || !there->online || there->started > uint64_t(call.posted_at) ||
        (call.user > 0 && there->user == call.user)) {
      continue;
    }
    const std::string key = WwivCallFileName(node) + " logon";
    if (!alert) alert = AlertFor(call.name, logon_message_, node, key, &config);
    if (!alert) return;
    if (!store) store.emplace(root_, node, call.user);
    EndingSignalsHeld held;  // posted and marked as one step
    try {
      if (store->Post(int16_t(n), *alert)) note.Mark(int16_t(n), kNodeTold);
    } catch (const IoError& e) {
      note.Mark(int16_t(n), kNodeFailed);
      reports_.Report(e.what());
    }
  }
}

int RunWwivWatch(std::string_view program, const std::string& logoff_message,
                 const std::string& logon_message, bool logons) {
  Reporter reports(program, ReportSettingsFromEnvironment());
  std::optional<std::string> root = WwivRootFromEnvironment();
  if (!root) {
    reports.Report("watch needs ZK_WWIV, the WWIV BBS's directory (the one with config.json)");
    return 1;
  }
  StopRequests stop;
  try {
    WwivWatch watch(*root, logoff_message, reports, logon_message);
    watch.AnnounceLogons(logons);
    reports.Report(
        "watching " + watch.instance_file() +
        (logons ? " for callers who log on and who hang up" : " for callers who hang up"));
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
