// Windows keeps no start of a process that outlives its handle the way the
// logon and show could both name it: no ancestry, so nothing is ever dropped
// as older than the call.
#include "machine/process_ancestry.h"

namespace zk {

std::optional<Ancestry> ThisProcessAncestry() { return std::nullopt; }

}  // namespace zk
