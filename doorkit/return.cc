// The one way out of a session: plain colours on both sides, the return
// message, the port handed back to the BBS.
#include "doorkit/door.h"

namespace zk {

void Door::ResetColours() {
  // Sent as ANSI to an AVATAR caller too: AVATAR terminals understand it.
  if (emulation_ == 0) return;
  port_.Send("\x1b[0m");
  writer_.DoorLocalWrite("\x1b[0m");
}

void Door::ReturnBBS() {
  if (!closed_) {
    closed_ = true;
    ResetColours();
    if (local_mode_) {
      machine_.SetCursor(0, 0);
      machine_.screen().Clear();
    } else {
      DoorStatusMessage(tables_.S(17));
    }
    // Closing puts the line back as the BBS left it; DTR stays up.
    if (port_mode_ == 0 || port_mode_ == 1) port_.Close();
    machine_.platform().Flush();  // the sysop sees the last state
  }
  throw SessionEnded{0};
}

void Door::Close() {
  if (closed_) return;
  closed_ = true;
  ResetColours();
  if (port_mode_ == 0 || port_mode_ == 1) port_.Close();
  machine_.platform().Flush();
}

}  // namespace zk
