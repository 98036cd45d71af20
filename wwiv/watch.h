// zk-alerts watch: WWIV runs no logoff command for a caller who hangs up, so
// a program beside it looks at data/instance.dat and announces every call
// that the logon program noted and that ended without its logoff alert
// reaching every node, once, and never while the caller is on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alert/posting.h"
#include "machine/report.h"
#include "wwiv/store.h"

namespace zk {

// How long the watch rests between two looks at instance.dat.
inline constexpr int kWatchRestMilliseconds = 2000;

class WwivWatch {
 public:
  // In the door's directory (ZK.CFG, the templates, the calls' notes).
  // IoError when config.json cannot be read.
  WwivWatch(const std::string& root, std::string logoff_message, Reporter& reports,
            std::string logon_message = " has just logged into Node ");

  // One look at every node that has a note. Under the note's lock the
  // node's record is read again, so that note and record are of the same
  // moment: a call that has ended (see WwivCallEnded) and whose logoff was
  // not posted whole is announced to the nodes its note does not mark told,
  // and marked done, so that it is announced once, whoever else watches or
  // posts. A call still on whose logon missed a node that was logging on
  // at the time (its caller had connected before the logon was posted,
  // but WWIV had not marked the node online yet) gets its logon posted
  // there now. Answers how many logoffs were announced.
  int Look();

  // With it on, the watch announces logons too, for a board without
  // LOGON_CMD: a call WWIV shows online that no note covers gets its logon
  // alert from the watch, and its note, as ZK120LI would post and write it.
  // The caller's name is the one the notes of their earlier calls gave that
  // user number (kept in WWIVUSER.LST in the door's directory); a user with
  // no known name yet is reported and not announced. Calls already on at
  // the first look are noted, not announced.
  void AnnounceLogons(bool on);

  std::string instance_file() const { return board_.InstanceFile(); }

 private:
  void ReportOnce(const std::string& key, const std::string& message);
  int LookAt(int16_t node, bool online_before);
  void AnnounceLogon(int16_t node, WwivNote& note, const WwivInstance& now);
  void Learn(const WwivCall& call);
  bool Announce(int16_t node, WwivNote& note);
  void CatchUp(int16_t node, WwivNote& note, const std::vector<std::optional<WwivInstance>>& now);
  // The alert for a caller, or nullopt (reported once under `key`) while
  // ZK.CFG or the template cannot be used; `config` filled.
  std::optional<std::string> AlertFor(const std::string& name, const std::string& message,
                                      int16_t node, const std::string& key, SiteConfig* config);

  std::string root_;
  WwivBoard board_;
  std::string logoff_message_;
  std::string logon_message_;
  Reporter& reports_;
  std::vector<std::string> reported_;  // problems already reported, until they go
  bool logons_ = false;
  bool first_look_ = true;
  std::map<int16_t, std::string> names_;  // by WWIV user number
};

// While it lives, the signals that stop the watch end it at once, exit code
// 0 as between two looks, as a read of WWIV's files or a wait for a note's
// lock may block for good (a FIFO, a hung network mount, a run that hangs).
// Nothing is half done then. On Windows it does nothing.
class StopsLetThrough {
 public:
  StopsLetThrough();
  ~StopsLetThrough();
  StopsLetThrough(const StopsLetThrough&) = delete;
  StopsLetThrough& operator=(const StopsLetThrough&) = delete;

 private:
  struct Saved;
  Saved* saved_;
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
// cannot start (no ZK_WWIV, no config.json). `logons`: AnnounceLogons.
int RunWwivWatch(std::string_view program, const std::string& logoff_message,
                 const std::string& logon_message, bool logons = false);

}  // namespace zk
