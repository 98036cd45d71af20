#include "alert/stores.h"

#include <algorithm>
#include <vector>

#include "alert/posting.h"

namespace zk {
namespace {

std::vector<StoreKind>& Kinds() {
  static std::vector<StoreKind> kinds;
  return kinds;
}

std::vector<AlertsCommand>& Commands() {
  static std::vector<AlertsCommand> commands;
  return commands;
}

// Each BBS's folder registers its store and commands once, at first need.
void Registered() {
  static const bool registered = (RegisterBbsStores(), true);
  (void)registered;
}

}  // namespace

std::string AlertStore::Built(const AlertParts& parts) const {
  return BuildAlert(parts.lines, parts.caller_name, parts.message, parts.node_text);
}

void AddStore(const StoreKind& kind) {
  std::vector<StoreKind>& kinds = Kinds();
  kinds.push_back(kind);
  // In the order of their settings, whatever order the program was linked
  // in: the report of two chosen at once is always the same.
  std::sort(kinds.begin(), kinds.end(),
            [](const StoreKind& a, const StoreKind& b) { return a.setting < b.setting; });
}

void AddAlertsCommand(const AlertsCommand& command) {
  std::vector<AlertsCommand>& commands = Commands();
  commands.push_back(command);
  std::sort(commands.begin(), commands.end(),
            [](const AlertsCommand& a, const AlertsCommand& b) { return a.name < b.name; });
}

const std::vector<AlertsCommand>& AlertsCommands() {
  Registered();
  return Commands();
}

const StoreKind* ChosenStore() {
  const StoreKind* chosen = nullptr;
  Registered();
  for (const StoreKind& kind : Kinds()) {
    if (!kind.chosen()) continue;
    if (chosen) {
      throw IoError(std::string(kind.setting),
                    "set together with " + std::string(chosen->setting) +
                        ": the alerts can go to one BBS only; unset the one that names no BBS "
                        "of this node");
    }
    chosen = &kind;
  }
  return chosen;
}

}  // namespace zk
