// Where a run's alerts go. Zarnik's own store is NODE<n>.RA in the
// semaphore directory. A BBS whose callers read a store of its own (its node
// messages) keeps that store in its own folder and registers it here with
// the setting that chooses it, so that posting names no BBS: supporting
// another BBS is adding its folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/files.h"

namespace zk {

struct SiteConfig;
struct AlertCall;
struct AlertParts;

class AlertStore {
 public:
  virtual ~AlertStore() = default;

  // The alert's bytes as this store's BBS should be given them: the
  // template's lines with the caller's name, message and node on line 3
  // (BuildAlert), the name shown as the caller typed it.
  virtual std::string Built(const AlertParts& parts) const;

  // Gives the alert to nodes 1..node count of the configuration but
  // own_node; `call`, when given, is the call it announces. Throws as
  // PostAlerts says.
  virtual void PostAll(const SiteConfig& config, int16_t own_node, const std::string& alert,
                       const AlertCall* call) = 0;
};

struct StoreKind {
  // The setting that chooses the store ("ZK_SYNCHRONET"), for reports.
  std::string_view setting;
  // Whether this run's settings choose the store; IoError when they are
  // set but cannot be used.
  bool (*chosen)();
  // The store of a run on own_node; IoError when the BBS's files that say
  // who is on cannot be read.
  std::unique_ptr<AlertStore> (*open)(int16_t own_node);
  // A failure of the store with what the sysop can do about the BBS's own
  // directories it names; nullptr, or e as it is, when there is nothing to add.
  IoError (*advised)(const IoError& e) = nullptr;
  // False where the BBS runs the programs around screens of its own, which
  // are left as the BBS drew them.
  bool clears_callers_screen = true;
};

// Adds a BBS's store: each BBS's folder holding a store.cc defines
// zk::<folder>::RegisterStore(), which calls this, and the build lists every
// such folder (RegisterBbsStores), so that adding the folder is all it takes.
void AddStore(const StoreKind& kind);
void RegisterBbsStores();

// A command of zk-alerts that a BBS's folder adds (WWIV's watch), so that
// zk-alerts names no BBS either.
struct AlertsCommand {
  std::string_view name;       // "watch"
  std::string_view arguments;  // as the usage shows them: "[--logons]"
  std::string_view help;       // its lines of the usage text, each ending in a line end
  // Runs it with the arguments after its name; nullopt when they are not
  // its arguments (the usage is shown). The two messages are the logoff
  // and the logon builds' (" has just logged off Node ").
  std::optional<int> (*run)(std::string_view program, const std::vector<std::string>& arguments,
                            const std::string& logoff_message, const std::string& logon_message);
};
// Adds a command; a BBS's RegisterStore() calls it.
void AddAlertsCommand(const AlertsCommand& command);
// Every command added, in the order of their names.
const std::vector<AlertsCommand>& AlertsCommands();

// The store this run's settings choose; nullptr when they choose none and
// the alerts go to the NODE files. IoError when they choose more than one
// (the alerts can go to one BBS only) or one of them is set wrong.
const StoreKind* ChosenStore();

}  // namespace zk
