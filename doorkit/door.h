// The door session: start-up, the output path, the status area, the session
// monitor, keys and sysop commands, chat, shell, line input and the return to
// the BBS. One object per run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "doorkit/local_writer.h"
#include "doorkit/tables.h"
#include "machine/machine.h"
#include "serial/serial_port.h"

namespace zk {

// Thrown by ReturnBBS once the session is closed; main returns its code.
// Unwinding the stack restores the terminal on the way out.
struct SessionEnded {
  int exit_code = 0;
};

class Door {
 public:
  Door(Machine& machine, SerialPort& port);

  // Opens the session; it ends by clearing the caller's screen unless
  // clear_screen is false (a door that only adds to what the BBS shows).
  void DoorStart(const DoorTables& tables, int& port_mode, int flow_control, int& port_irq,
                 bool clear_screen = true);
  void DoorPurgeInput();

  // Output path.
  void DoorPrint(std::string_view text);
  void DoorPrintLine(std::string_view text);
  void DoorClearScreen();
  void DoorSetColor(int foreground, int background);
  void DoorBlankLines(int count);
  void DoorBackspaces(int count);
  // DoorPrint without the time check, answering whether every byte went out
  // on the line: false once the line is lost or a send stalled past its
  // time-out, and in a session without a line. Whoever sends this way runs
  // the time check (DoorUpdateStatus(0)) once the answer is taken.
  bool DoorSend(std::string_view text);

  // Status area.
  void DoorUpdateStatus(int mode);
  void DoorStatusMessage(std::string_view text);

  // Session monitor.
  [[noreturn]] void DoorTimeExpired();
  [[noreturn]] void DoorCarrierLost();
  void DoorHangUp();
  void DoorPrintRaw(std::string_view text);
  void DoorSendRemote(std::string_view text);
  void DoorBell();

  // Keys.
  int DoorKeyWaiting();
  void DoorWaitKey();
  std::string DoorPollKey();
  std::string DoorGetKey();
  void DoorSysopKeys();
  void DoorChat();

  // Line input. Keys beyond the maximum are dropped; with `cut`, it tells
  // whether any was since the field was last empty (so the answer is not
  // what was typed).
  void DoorInputLine(std::string_view prompt, std::string& result, int foreground, int background,
                     int maximum, bool* cut = nullptr);

  [[noreturn]] void ReturnBBS();
  // Closes the session without ending the run (the program's way out after an
  // input/output failure): colours reset on both sides, the port handed back,
  // the screen flushed. Later calls, and ReturnBBS after it, do nothing more.
  void Close();

  // A plain wait of n ticks that a local key ends early (the program's pauses).
  // A hang-up ends it too, and a lost carrier then takes its end. A pause is
  // there for someone to read what was shown: with no local screen and no
  // line to a caller (a local session, or a port that would not open) there is
  // nobody, and it does not wait.
  void Pause(int ticks);

  // When false, keys are taken from the local keyboard only (the caller's
  // bytes are left unread); the configuration prompts use this in a session
  // with a caller, so that only the sysop can answer them.
  void set_caller_keys(bool allowed) { caller_keys_ = allowed; }

  // Work that must still be done when the caller's line is found gone:
  // DoorCarrierLost runs it once, before its own end.
  void set_carrier_loss_job(std::function<void()> job) { carrier_loss_job_ = std::move(job); }

  // Session state, read by tests and the program.
  const DoorTables& tables() const { return tables_; }
  LocalScreenWriter& writer() { return writer_; }
  int emulation() const { return emulation_; }
  bool local_mode() const { return local_mode_; }
  int port_mode() const { return port_mode_; }
  int32_t time_allowed() const { return time_allowed_; }
  int32_t session_start() const { return session_start_; }
  int32_t TimeLeft();

 private:
  int32_t SessionCount();
  // Session-clock units from start to reading, across midnight.
  static int32_t UnitsSince(int32_t start, int32_t reading);
  // The time check of DoorUpdateStatus(0) and its time field (status.cc).
  void DrawTimeField(int32_t time_left);
  void CheckTime();
  // The colour reset that ReturnBBS and Close send to both sides.
  void ResetColours();
  // The carrier check: the line is gone, or a local session's terminal hung up.
  bool CarrierGone();
  // Sysop commands (keys.cc).
  void DosShell();
  void GiveMinute();

  Machine& machine_;
  SerialPort& port_;
  LocalScreenWriter writer_;
  DoorTables tables_;
  int16_t emulation_ = 0;
  int16_t port_number_ = 0;
  bool local_mode_ = true;
  int port_mode_ = -1;
  int16_t window_bottom_ = 23;
  int16_t idle_limit_ = 0;
  int32_t time_allowed_ = 0;
  int32_t session_start_ = 0;
  bool low_time_warned_ = false;
  bool in_shell_ = false;
  int attended_ = 0;  // chats and shells run: a key wait counts afresh after one
  bool caller_keys_ = true;
  bool closed_ = false;  // ReturnBBS or Close has run
  std::function<void()> carrier_loss_job_;
};

// Integer to text without blanks; the text in proper case.
std::string NumText(int value);
std::string ProperCase(std::string& text);

}  // namespace zk
