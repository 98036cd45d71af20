// Messages for the sysop outside a door session: the drop-file error screen
// and the one report of an input/output failure.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// The drop-file error end: on the local console (the terminal `device`
// names, else standard output, or standard error when standard output is the
// caller's line, who must see none of it), a terminal cleared first, then an
// empty line and `line`.
void ShowOnLocalConsole(const std::string& device, bool stdout_is_line, std::string_view line);

// "PROGRAM: message" as one line on standard error.
void ReportFailure(std::string_view program, std::string_view message);

}  // namespace zk
