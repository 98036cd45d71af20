// Making a plan real and undoing it: the differences shown, each changed file
// backed up, and a manifest in the door's directory (.zk-setup/) from which
// `remove` puts every file back byte for byte.
#pragma once

#include <string>

#include "setup/hookup.h"

namespace zk::setup {

// A unified difference of two texts, for `path`; "" when they are equal.
std::string Difference(const std::string& path, const std::optional<std::string>& before,
                       const std::optional<std::string>& after);

struct Outcome {
  int exit_code = 0;
  std::string out;  // what the sysop reads on standard output
};

// Shows every change of `plan`, and unless `dry_run` makes them. `confirm`
// is asked before anything is changed (nullptr: nobody to ask).
Outcome ApplyPlan(const Context& context, const Plan& plan, std::string_view title, bool dry_run,
                  bool (*confirm)());
// Puts back what the installs into this door's directory changed.
Outcome UndoInstall(const Context& context, std::string_view title, bool dry_run);
// The manifest's directory in the door's directory.
std::string StateDir(const Context& context);

}  // namespace zk::setup
