#include "machine/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "machine/machine.h"

#if ZK_HAVE_VTERM
#include <vterm.h>
#endif

namespace zk {
namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buffer[512];
  size_t n;
  while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (p) pclose(p);
  return out;
}

// A pseudo-terminal as the sysop's terminal: the console gets the slave by
// name (as ZK_CONSOLE names it), the test plays the terminal on the master.
class ConsoleOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    settings_.device = ptsname(master_);
    // Hold the slave open so a closed console does not hang the pty up.
    slave_ = open(settings_.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // Everything the console has written so far.
  std::string Drain() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
    }
    return out;
  }
  void Type(std::string_view keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  ConsoleSettings settings_;
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(ConsoleOnPty, EachFlushIsOneWriteOfWhatChanged) {
  Console console(settings_);
  ASSERT_TRUE(console.HasTerminal()) << console.console_error();
  console.screen().VideoWrite("Zarnik", 1, 1, 0x1E);
  console.Flush();
  EXPECT_EQ(console.counters().writes, 1u);
  std::string first = Drain();
  EXPECT_EQ(first.substr(0, Presenter::kEnter.size()), Presenter::kEnter);
  EXPECT_NE(first.find("Zarnik"), std::string::npos);

  console.Flush();
  EXPECT_EQ(console.counters().writes, 1u) << "nothing changed, nothing written";

  // A whole screen of changes still goes out in one write.
  for (int row = 1; row <= kScreenRows; ++row) {
    console.screen().VideoWrite(std::string(80, char(0xB0 + row % 3)), row, 1, uint8_t(row));
  }
  console.Flush();
  EXPECT_EQ(console.counters().writes, 2u);
  EXPECT_GT(Drain().size(), 2000u);
}

TEST_F(ConsoleOnPty, KeysComeFromTheTerminalWithTheAltState) {
  Console console(settings_);
  Machine machine(console);
  EXPECT_EQ(machine.ReadKey(), 0);
  EXPECT_EQ(machine.AltKeyUp(), -1);
  Type(
      "\x1bOP\x1bx"
      "a");
  int waiting = 0;
  machine.KeyAvailable(waiting);
  EXPECT_EQ(waiting, -1);
  EXPECT_EQ(machine.AltKeyUp(), -1) << "F1 comes first, not an Alt key";
  EXPECT_EQ(machine.ReadKey(), -59);
  EXPECT_EQ(machine.AltKeyUp(), 0) << "Alt+X waits next";
  EXPECT_EQ(machine.ReadKey(), -45);
  EXPECT_EQ(machine.AltKeyUp(), -1);
  EXPECT_EQ(machine.ReadKey(), 'a');
  EXPECT_EQ(machine.ReadKey(), 0);
}

TEST_F(ConsoleOnPty, ACharacterThatGivesNoKeyRingsTheBell) {
  Console console(settings_);
  console.Flush();
  Drain();
  Type("\u00a7x\u2190");  // section sign and left arrow: PC bytes 21 and 27
  EXPECT_EQ(console.ReadKey(), 'x');
  EXPECT_EQ(console.ReadKey(), 0);
  console.Flush();
  EXPECT_EQ(Drain(), "\a");
  Type("\u00e9");
  EXPECT_EQ(console.ReadKey(), 130);
  console.Flush();
  EXPECT_EQ(Drain(), "") << "a key rings nothing";
}

TEST_F(ConsoleOnPty, ALoneEscapeEndsAKeyWait) {
  Console console(settings_);
  Type("\x1b");
  // The wait sees the ESC, waits out its delay, and ends on the Escape key.
  EXPECT_TRUE(console.WaitTicksOrKey(18));
  EXPECT_EQ(console.ReadKey(), 27);
}

TEST_F(ConsoleOnPty, WaitTicksEndsAtTheTickBoundary) {
  Console console(settings_);
  Machine machine(console);
  uint32_t start = machine.TickCount();
  machine.WaitTicks(0);
  machine.WaitTicks(-2);
  uint32_t after = machine.TickCount();
  EXPECT_GE((after + kTicksPerDay - start) % kTicksPerDay, 2u);
  // A key does not end WaitTicks, but does end WaitTicksOrKey.
  Type("k");
  EXPECT_TRUE(console.WaitTicksOrKey(100));
  EXPECT_EQ(console.ReadKey(), 'k');
  EXPECT_FALSE(console.WaitTicksOrKey(1));
}

TEST_F(ConsoleOnPty, IdleEndsOnLineInputAndOnKeys) {
  Console console(settings_);
  int line[2];
  ASSERT_EQ(pipe(line), 0);
  ASSERT_EQ(write(line[1], "x", 1), 1);
  // Idle returns at once while the line has input: 200 rounds take no
  // 200 ticks (11 s) but next to nothing.
  uint32_t start = console.TickCount();
  for (int i = 0; i < 200; ++i) console.Idle(line[0]);
  EXPECT_LT((console.TickCount() + kTicksPerDay - start) % kTicksPerDay, 40u);
  close(line[0]);
  close(line[1]);

  start = console.TickCount();
  Type("z");
  for (int i = 0; i < 200 && console.KeyWaiting() == false; ++i) console.Idle(-1);
  EXPECT_EQ(console.ReadKey(), 'z');
  EXPECT_LT((console.TickCount() + kTicksPerDay - start) % kTicksPerDay, 40u);

  // Nobody reads the key but the idle itself: it takes it and ends at once.
  start = console.TickCount();
  Type("y");
  for (int i = 0; i < 200; ++i) console.Idle(-1);
  EXPECT_EQ(console.ReadKey(), 'y');
  EXPECT_LT((console.TickCount() + kTicksPerDay - start) % kTicksPerDay, 40u);
}

TEST_F(ConsoleOnPty, OutputBetweenWaitsReachesTheScreenOnceATick) {
  Console console(settings_);
  console.Flush();
  Drain();
  uint64_t flushes = console.counters().flushes;
  console.screen().VideoWrite("between waits", 3, 1, 7);
  console.TickCount();
  console.TickCount();
  EXPECT_LE(console.counters().flushes, flushes + 1) << "at most one flush in a tick";
  console.WaitTicks(1);  // no flush of its own
  console.TickCount();   // a new tick: the change goes out
  EXPECT_NE(Drain().find("between waits"), std::string::npos);
}

// The pty is no process's controlling terminal, so the test sends the
// SIGWINCH that the kernel sends a terminal's foreground group on a resize.
TEST_F(ConsoleOnPty, AResizeInAWaitRedrawsOnceForTheNewSize) {
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  Console console(settings_);
  console.screen().VideoWrite("the status row", 25, 1, 0x1F);
  console.Flush();
  EXPECT_NE(Drain().find("\x1b[25;1H"), std::string::npos);

  size.ws_row = 24;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  ASSERT_EQ(raise(SIGWINCH), 0);
  const ConsoleCounters before = console.counters();
  console.WaitTicks(3);  // a wait that draws nothing of its own
  const std::string redrawn = Drain();
  EXPECT_NE(redrawn.find("\x1b[2J"), std::string::npos) << "the whole screen again";
  EXPECT_NE(redrawn.find("\x1b[24;1H\x1b[0;97;44mthe status row"), std::string::npos)
      << "the status row on the terminal's last row";
  EXPECT_EQ(redrawn.find("\x1b[25;"), std::string::npos) << "nothing below the terminal";
  // Once: a resize that woke the wait does not keep waking it.
  EXPECT_EQ(console.counters().flushes, before.flushes + 1);
  EXPECT_EQ(console.counters().writes, before.writes + 1);

  // A terminal that ZK_CONSOLE names belongs to another program, and its
  // resizes signal that program only: the console still follows within a tick.
  size.ws_row = 50;
  size.ws_col = 132;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  console.WaitTicks(1);
  console.TickCount();  // a new tick: the flush of that tick
  const std::string bigger = Drain();
  EXPECT_NE(bigger.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(bigger.find("\x1b[25;1H\x1b[0;97;44mthe status row"), std::string::npos);
}

TEST_F(ConsoleOnPty, TheTerminalIsPutBackAsItWas) {
  termios before;
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  {
    Console console(settings_);
    termios raw;
    ASSERT_EQ(tcgetattr(slave_, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    console.Flush();
  }
  termios after;
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  std::string out = Drain();
  EXPECT_EQ(out.substr(out.size() - strlen(Presenter::kLeave)), Presenter::kLeave);
}

TEST_F(ConsoleOnPty, ATerminalThatGoesAwayLeavesTheDoorHeadless) {
  Console console(settings_);
  console.Flush();
  close(master_);
  master_ = -1;
  console.Idle(-1);
  console.KeyWaiting();
  EXPECT_FALSE(console.HasTerminal());
  EXPECT_NE(console.console_error(), "");
  // From now on a wait is a wait, not a spin: ten idles take ten ticks.
  uint32_t start = console.TickCount();
  for (int i = 0; i < 10; ++i) console.Idle(-1);
  EXPECT_GE((console.TickCount() + kTicksPerDay - start) % kTicksPerDay, 9u);
}

TEST_F(ConsoleOnPty, TheShellRunsInNormalModeAndTheScreenIsDrawnAgain) {
  char tmpl[] = "/tmp/zk-shell-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string script = dir + "/shell.sh";
  FILE* f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\nstty -g > %s/stty\necho in the shell\n", dir.c_str());
  fclose(f);
  chmod(script.c_str(), 0755);
  termios before;
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  std::string cooked = Output("stty -g < " + settings_.device);

  settings_.shell = script;
  Console console(settings_);
  console.screen().VideoWrite("door screen", 1, 1, 0x1F);
  console.Flush();
  Drain();
  EXPECT_TRUE(console.RunShell(24));
  EXPECT_EQ(Output("cat " + dir + "/stty"), cooked) << "the shell gets the terminal as it was";
  std::string out = Drain();
  size_t shell_at = out.find("in the shell");
  ASSERT_NE(shell_at, std::string::npos);
  EXPECT_NE(out.substr(0, shell_at).find("\x1b[24;1H"), std::string::npos) << "from row 24";
  EXPECT_NE(out.find("door screen", shell_at), std::string::npos) << "drawn again afterwards";
  termios raw;
  ASSERT_EQ(tcgetattr(slave_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u) << "raw again for the door";
  Output("rm -r " + dir);
}

TEST_F(ConsoleOnPty, AShellThatCannotStartIsReported) {
  settings_.shell = "/nonexistent/shell";
  Console console(settings_);
  console.Flush();
  EXPECT_FALSE(console.RunShell(24));
  termios raw;
  ASSERT_EQ(tcgetattr(slave_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
  Type("x");
  EXPECT_EQ(console.ReadKey(), 'x') << "the keyboard still works";
}

#if ZK_HAVE_VTERM
// A sysop's terminal that stops reading (a stalled connection) must not stop
// the door, and once it reads again it must show the screen as it is.
TEST_F(ConsoleOnPty, AStalledTerminalHoldsNothingUpAndCatchesUp) {
  Console console(settings_);
  for (int round = 0; round < 300; ++round) {
    for (int row = 1; row <= kScreenRows; ++row) {
      console.screen().VideoWrite(std::string(80, char('A' + (round + row) % 26)), row, 1,
                                  uint8_t(round + row));
    }
    console.screen().SetCursor(round % 25, round % 80);
    console.Flush();  // never blocks, though nobody reads
  }
  VTerm* vt = vterm_new(kScreenRows, kScreenCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* vs = vterm_obtain_screen(vt);
  vterm_screen_reset(vs, 1);
  // The terminal reads again; each flush sends what is left as it is taken.
  for (int quiet = 0; quiet < 3;) {
    std::string out = Drain();
    vterm_input_write(vt, out.data(), out.size());
    console.Flush();
    if (!out.empty()) {
      quiet = 0;
      continue;
    }
    ++quiet;
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, 20);
  }
  for (int row0 = 0; row0 < kScreenRows; ++row0) {
    for (int col0 = 0; col0 < kScreenCols; ++col0) {
      VTermScreenCell cell;
      vterm_screen_get_cell(vs, VTermPos{row0, col0}, &cell);
      ASSERT_EQ(cell.chars[0], console.screen().At(row0 + 1, col0 + 1).ch) << row0 << "," << col0;
    }
  }
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
  EXPECT_EQ(cursor.row, console.screen().cursor_row0());
  EXPECT_EQ(cursor.col, console.screen().cursor_col0());
  vterm_free(vt);
}
#endif

TEST(ConsoleHeadless, WithoutATerminalEverythingWorksAndNothingIsShown) {
  ConsoleSettings settings;
  settings.stdio_is_line = true;  // the caller is on standard input/output
  Console console(settings);
  Machine machine(console);
  EXPECT_FALSE(console.HasTerminal());
  EXPECT_EQ(console.console_error(), "");
  EXPECT_EQ(machine.ReadKey(), 0);
  EXPECT_EQ(machine.AltKeyUp(), -1);
  EXPECT_FALSE(console.RunShell(24));
  machine.VideoWrite("kept in memory", 1, 1, 7);
  machine.DetectMultitasker();
  machine.ReleaseTimeSlice();
  EXPECT_EQ(console.counters().writes, 0u);
  EXPECT_EQ(console.screen().At(1, 1).ch, 'k');
  uint32_t start = machine.TickCount();
  EXPECT_FALSE(console.WaitTicksOrKey(1));
  EXPECT_NE(machine.TickCount(), start);
}

TEST(ConsoleHeadless, ANamedConsoleThatIsNoTerminalIsReported) {
  ConsoleSettings settings;
  settings.device = "/nonexistent/pts/9";
  Console missing(settings);
  EXPECT_FALSE(missing.HasTerminal());
  EXPECT_NE(missing.console_error().find("/nonexistent/pts/9"), std::string::npos);
  settings.device = "/dev/null";
  Console not_a_terminal(settings);
  EXPECT_FALSE(not_a_terminal.HasTerminal());
  EXPECT_NE(not_a_terminal.console_error().find("/dev/null"), std::string::npos);
}

TEST(ConsoleSettings, ComeFromTheEnvironment) {
  setenv("ZK_CONSOLE", "/dev/pts/7", 1);
  setenv("ZK_MONO", "1", 1);
  setenv("ZK_ESC_DELAY_MS", "60", 1);
  setenv("SHELL", "/bin/bash", 1);
  setenv("ZK_FOSSIL", "stdio", 1);
  ConsoleSettings s = ConsoleSettingsFromEnvironment();
  EXPECT_EQ(s.device, "/dev/pts/7");
  EXPECT_TRUE(s.mono);
  EXPECT_EQ(s.esc_delay_ms, 60);
  EXPECT_EQ(s.shell, "/bin/bash");
  EXPECT_TRUE(s.stdio_is_line);

  setenv("ZK_MONO", "0", 1);
  setenv("ZK_ESC_DELAY_MS", "soon", 1);
  setenv("ZK_FOSSIL", "fd:5", 1);
  unsetenv("SHELL");
  s = ConsoleSettingsFromEnvironment();
  EXPECT_FALSE(s.mono);
  EXPECT_EQ(s.esc_delay_ms, 25);
  EXPECT_EQ(s.shell, "/bin/sh");
  EXPECT_FALSE(s.stdio_is_line);
  for (const char* name : {"ZK_CONSOLE", "ZK_MONO", "ZK_ESC_DELAY_MS", "ZK_FOSSIL"}) unsetenv(name);
}

}  // namespace
}  // namespace zk
