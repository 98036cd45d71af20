// The session's ends and the sending helpers they use. None of these runs the
// time check, so an end can print without starting another.
#include <string>

#include "doorkit/door.h"

namespace zk {

void Door::DoorTimeExpired() {
  machine_.VideoWrite(tables_.S(18), window_bottom_ + 1, 70, uint8_t(tables_.N(8)));
  DoorBell();
  DoorPrintRaw(tables_.S(19));
  DoorHangUp();
  ReturnBBS();
}

void Door::DoorCarrierLost() {
  if (carrier_loss_job_) {
    // Taken first, so that a carrier check inside the job cannot run it again.
    std::function<void()> job = std::move(carrier_loss_job_);
    carrier_loss_job_ = nullptr;
    job();
  }
  DoorStatusMessage(tables_.S(15));
  machine_.WaitTicks(tables_.N(4));
  ReturnBBS();  // DTR stays: the line is already gone
}

void Door::DoorHangUp() {
  DoorStatusMessage(tables_.S(14));
  if (local_mode_) return;
  port_.SetDtr(0);
  machine_.WaitTicks(tables_.N(1));
  port_.SetDtr(1);
}

void Door::DoorPrintRaw(std::string_view text) {
  port_.Send(text);
  writer_.DoorLocalWrite(text);
}

void Door::DoorSendRemote(std::string_view text) {
  port_.Send(text);
}

void Door::DoorBell() {
  DoorSendRemote("\a");
}

}  // namespace zk
