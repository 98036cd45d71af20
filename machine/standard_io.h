// Standard input, output and error as a program started by a BBS (or a
// BBS's plug-in) finds them.
#pragma once

#include <string>
#include <string_view>

namespace zk {

// Points each of the three that the caller left closed at the null device,
// so that no file opened later takes its place and gets output meant for
// it. stdout_closed tells whether standard output was one of them. False
// when one could not be opened.
bool OpenClosedStandardStreams(bool& stdout_closed);

// Writes every byte to standard output as it is (no line-end translation);
// empty when all went out, else the reason.
std::string WriteStandardOutput(std::string_view bytes);

}  // namespace zk
