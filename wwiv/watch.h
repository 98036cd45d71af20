// zk-alerts watch: WWIV runs no logoff command for a caller who hangs up, so
// a program beside it looks at data/instance.dat and announces every call
// that the logon program noted and that ended without a logoff alert.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alert/wwiv_store.h"
#include "machine/report.h"

namespace zk {

// How long the watch rests between two looks at instance.dat.
inline constexpr int kWatchRestMilliseconds = 2000;

class WwivWatch {
 public:
  // In the door's directory (ZK.CFG, the templates, the calls' notes).
  // IoError when config.json cannot be read.
  WwivWatch(const std::string& root, std::string logoff_message, Reporter& reports);

  // One look: every noted call that has ended (its node offline, or a new
  // call on it, after the call was seen online) and whose logoff was not posted
  // is announced, and its note removed under the lock, so that it is
  // announced once, whoever else watches. Answers how many were announced.
  int Look();

  std::string instance_file() const { return board_.InstanceFile(); }

 private:
  void ReportOnce(const std::string& key, const std::string& message);
  bool Announce(int16_t node, const WwivCall& call);

  std::string root_;
  WwivBoard board_;
  std::string logoff_message_;
  Reporter& reports_;
  std::vector<uint32_t> seen_started_;  // by node: the call last seen online
  std::vector<std::string> reported_;  // problems already reported, until they go
};

// The signals that stop the watch (SIGTERM, SIGINT, SIGHUP; the console's
// close and break events on Windows) are held for its whole life, and taken
// only while it rests, so that an announcement is never cut in half.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
  // Rests up to `milliseconds`; true when a stop was asked for.
  bool Rest(int milliseconds);

 private:
  struct Saved;
  Saved* saved_;
};

// The whole program: looks, rests, until stopped (exit code 0); 1 when it
// cannot start (no ZK_WWIV, no config.json).
int RunWwivWatch(std::string_view program, const std::string& logoff_message);

}  // namespace zk
