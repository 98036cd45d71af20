// A door in miniature for the console tests: it takes the local console as
// the door does, draws a known screen, and logs every local key it reads.
//   zk-console-probe DIR
// Writes DIR/pid, then DIR/ready once the screen is drawn, and appends one
// line "code alt" per key to DIR/keys. Keys: "q" ends the run, "c" changes
// part of the screen, "b" puts the cursor on the text window's last cell,
// "j" runs the sysop's shell from row 24. A hang-up
// (SIGHUP) ends the run normally, as a lost carrier ends a session.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "machine/console.h"
#include "machine/machine.h"
#include "machine/signals.h"
#include "tests/console_pattern.h"

namespace {

void WriteFile(const std::string& path, const std::string& text, bool append = false) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  auto console = zk::OpenConsole(zk::ConsoleSettingsFromEnvironment());
  zk::Machine machine(*console);
  machine.DetectMultitasker();
  zk::DrawProbePattern(console->screen());
  console->Flush();
  WriteFile(dir + "/pid", std::to_string(getpid()) + "\n");
  WriteFile(dir + "/ready", console->HasTerminal() ? "terminal\n" : "headless\n");
  for (;;) {
    if (zk::HangupSignalled()) {
      WriteFile(dir + "/hangup", "1\n");
      break;
    }
    bool alt = machine.AltKeyUp() == 0;
    int code = machine.ReadKey();
    if (code == 0) {
      machine.ReleaseTimeSlice();
      continue;
    }
    WriteFile(dir + "/keys", std::to_string(code) + (alt ? " alt\n" : " -\n"), true);
    if (code == 'q') break;
    if (code == 'c') {
      machine.VideoWrite(zk::kProbeChange, zk::kProbeChangeRow, zk::kProbeChangeCol,
                         zk::kProbeChangeAttr);
      machine.SetCursor(0, 0);
    }
    if (code == 'b') machine.SetCursor(22, 79);
    if (code == 'j') WriteFile(dir + "/shell", console->RunShell(24) ? "ran\n" : "failed\n");
  }
  return 0;
}
