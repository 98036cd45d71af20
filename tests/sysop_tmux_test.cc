// The built program on a real terminal: tmux is the sysop's terminal (its own
// server on a private socket, 80 x 25), a pseudo-terminal pair the caller's
// modem line. The sysop's keys go in with send-keys; what the sysop sees is
// read back with capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/command_support.h"
#include "tests/file_test_support.h"

namespace zk::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 10s;  // for anything the program should do at once
const std::string kVersionLine = "Zarnik Version 1.20 - Internal Configuration Program.";
const std::string kFirstPrompt = "Path To Semaphore Directory:";
const std::string kSecondPrompt = "Total Number Of Lines/Nodes:";

// Waits until fn holds, checking every 20 ms; false after `patience`.
bool Eventually(const std::function<bool()>& fn, Clock::duration patience = kPatience) {
  for (auto end = Clock::now() + patience;; std::this_thread::sleep_for(20ms)) {
    if (fn()) return true;
    if (Clock::now() > end) return false;
  }
}

// Row `row` (from 1) of a captured screen.
std::string Line(const std::string& screen, int row) {
  size_t start = 0;
  for (int i = 1; i < row && start != std::string::npos; ++i) {
    start = screen.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return {};
  return screen.substr(start, screen.find('\n', start) - start);
}

// One tmux server of our own, with one 80 x 25 pane and no status line.
class Tmux {
 public:
  explicit Tmux(const TempDir& dir)
      : socket_("zk-sysop-" + std::to_string(getpid()) + "-" + std::to_string(next_id_++)),
        config_(dir / "tmux.conf") {
    WriteFile(config_, "set -g status off\nset -g default-size 80x25\nset -g history-limit 0\n");
  }
  ~Tmux() {
    Command({"kill-server"});
    // A server that ended with its last session may leave its socket behind.
    const char* base = std::getenv("TMUX_TMPDIR");
    unlink((std::string(base && *base ? base : "/tmp") + "/tmux-" + std::to_string(getuid()) + "/" +
            socket_)
               .c_str());
  }

  int Command(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", config_});
    return RunCommand(args, out);
  }
  bool Start(const std::string& dir, const std::string& command, int cols = 80, int rows = 25) {
    return Command({"new-session", "-d", "-s", "zk", "-x", std::to_string(cols), "-y",
                    std::to_string(rows), "-c", dir, command}) == 0;
  }
  void Resize(int cols, int rows) {
    Command({"resize-window", "-t", "zk", "-x", std::to_string(cols), "-y", std::to_string(rows)});
  }
  // A second window, behind the first: Screen, Keys and Type stay with the first.
  bool Window(const std::string& dir, const std::string& command) {
    return Command({"new-window", "-d", "-t", "zk:", "-c", dir, command}) == 0;
  }
  std::string Screen() {
    std::string text;
    Command({"capture-pane", "-p", "-t", "zk"}, &text);
    return text;
  }
  bool Shows(const std::string& text, Clock::duration patience = kPatience) {
    return Eventually([&] { return Screen().find(text) != std::string::npos; }, patience);
  }
  void Keys(const std::string& key) { Command({"send-keys", "-t", "zk", key}); }
  void Type(const std::string& text) { Command({"send-keys", "-t", "zk", "-l", text}); }

 private:
  static inline std::atomic<int> next_id_{0};
  std::string socket_;
  std::string config_;
};

// The caller's end of a modem line: the master of a pseudo-terminal pair, its
// output collected by a thread. The test keeps the slave open as well, so the
// line never hangs up before the door opens it.
class CallerLine {
 public:
  CallerLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    device_ = ptsname(master_);
    slave_ = open(device_.c_str(), O_RDWR | O_NOCTTY);
    reader_ = std::thread([this] { Drain(); });
  }
  ~CallerLine() {
    stop_ = true;
    reader_.join();
    close(slave_);
    close(master_);
  }
  const std::string& device() const { return device_; }
  void Type(const std::string& bytes) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    (void)n;
  }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool Receives(const std::string& text) {
    return Eventually([&] { return Received().find(text) != std::string::npos; });
  }

 private:
  void Drain() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      std::lock_guard lock(mutex_);
      received_.append(buf, n);
    }
  }

  int master_ = -1, slave_ = -1;
  std::string device_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
};

// One run of the built ZK120LI in a tmux pane, in a directory of its own. The
// wrapper script records the terminal settings before and after and the exit
// code.
class SysopTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RunCommand({"tmux", "-V"}), 0) << "tmux is needed for these tests";
  }

  void Launch(const std::string& environment, const std::string& arguments = "", int cols = 80,
              int rows = 25) {
    ASSERT_TRUE(tmux.Start(dir.path(), RunScript(environment, arguments), cols, rows));
  }
  // The command that runs the program in a tmux window.
  std::string RunScript(const std::string& environment, const std::string& arguments) {
    WriteFile(
        dir / "run.sh",
        "cd \"$(dirname \"$0\")\"\n"
        "for v in $(env | sed -n 's/^\\(ZK_[A-Za-z0-9_]*\\)=.*/\\1/p'); do unset \"$v\"; done\n"
        "stty -g > stty.before\n"
        "env SHELL=/bin/sh " +
            environment + " '" ZK_BINARY_DIR "/ZK120LI' " + arguments +
            "\n"
            "rc=$?\n"
            "stty -g > stty.after\n"
            "echo $rc > rc.tmp && mv rc.tmp rc\n"
            "exec sleep 600\n");  // the pane stays, to be read after the program
    return "sh " + (dir / "run.sh");
  }
  // Waits for the program to end; its exit code, or -1 if it did not end.
  int ExitCode() {
    if (!Eventually([&] { return FileExists(dir / "rc"); })) return -1;
    return std::atoi(ReadFile(dir / "rc").c_str());
  }
  void ExpectTerminalRestored() {
    const std::string before = ReadFile(dir / "stty.before");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(ReadFile(dir / "stty.after"), before);
  }

  TempDir dir;
  Tmux tmux{dir};
};

// Answers that cannot work are refused on the next line and asked again;
// once ZK.CFG is written, the sysop reads where and what on the terminal the
// door gives back.
TEST_F(SysopTerminalTest, ConfigurationProgramRefusesWhatCannotWorkAndWritesTheRest) {
  mkdir((dir / "sem").c_str(), 0755);
  Launch("");
  ASSERT_TRUE(tmux.Shows(kFirstPrompt)) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find(kVersionLine), std::string::npos) << tmux.Screen();

  struct Refused {
    std::string keys;
    bool typed;  // text typed, or a key by its tmux name
    std::string reason;
    const std::string& prompt;
  } refused[] = {
      {"C-c", false, "That holds control characters: type the path of a directory.", kFirstPrompt},
      {"/bbs/sema", true,
       "/bbs/sema does not exist: give a directory that exists and may be written in.",
       kFirstPrompt},
  };
  int row = 3;  // the first prompt's row
  for (const Refused& r : refused) {
    r.typed ? tmux.Type(r.keys) : tmux.Keys(r.keys);
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.Shows(r.reason)) << tmux.Screen();
    EXPECT_EQ(Line(tmux.Screen(), row + 1).substr(0, r.reason.size()), r.reason) << tmux.Screen();
    EXPECT_EQ(Line(tmux.Screen(), row + 2).substr(0, r.prompt.size()), r.prompt) << tmux.Screen();
    row += 2;
  }
  tmux.Type("sem");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.Shows(kSecondPrompt)) << tmux.Screen();
  tmux.Type("four");
  tmux.Keys("Enter");
  ASSERT_TRUE(
      tmux.Shows("\"four\" is not a whole number from 1 to 32767: type the number of nodes."))
      << tmux.Screen();
  tmux.Type("4");
  tmux.Keys("Enter");

  EXPECT_EQ(ExitCode(), 0) << tmux.Screen();
  EXPECT_EQ(ReadFile(dir / "ZK.CFG"), "sem\r\n4\r\n");
  ExpectTerminalRestored();
  const std::string written =
      "ZK120LI: ZK.CFG written in " + dir.path() + ": semaphore directory sem, 4 nodes";
  EXPECT_TRUE(Eventually([&] {
    std::string joined;
    tmux.Command({"capture-pane", "-p", "-J", "-t", "zk"}, &joined);
    return joined.find(written) != std::string::npos;
  })) << tmux.Screen();
}

// A terminal that opened at 80 x 24 shows the title and status rows as its
// last two rows and the prompt with the cursor above them; every resize
// redraws the screen for the new size.
TEST_F(SysopTerminalTest, TheStatusAreaAndThePromptStayInViewAtAnySize) {
  mkdir((dir / "sem").c_str(), 0755);
  Launch("", "", 80, 24);
  ASSERT_TRUE(tmux.Shows(kFirstPrompt)) << tmux.Screen();
  auto status_rows_are = [&](int title_row, int status_row) {
    return Eventually([&] {
      const std::string screen = tmux.Screen();
      return Line(screen, title_row).find("Zarnik Door Kit 1.20 for Linux") == 1 &&
             Line(screen, status_row).find("Local Mode") == 41;
    });
  };
  EXPECT_TRUE(status_rows_are(23, 24)) << tmux.Screen();

  tmux.Resize(132, 50);
  EXPECT_TRUE(status_rows_are(24, 25)) << tmux.Screen();
  tmux.Resize(80, 25);
  EXPECT_TRUE(status_rows_are(24, 25)) << tmux.Screen();
  // A terminal too small for the whole window: the prompt's row stays in
  // view, the cursor on it, and the status rows below.
  tmux.Type("sem");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.Shows(kSecondPrompt)) << tmux.Screen();
  tmux.Resize(80, 6);
  EXPECT_TRUE(status_rows_are(5, 6)) << tmux.Screen();
  EXPECT_TRUE(tmux.Shows(kSecondPrompt)) << tmux.Screen();
  tmux.Type("4");
  EXPECT_TRUE(tmux.Shows(kSecondPrompt + " 4")) << tmux.Screen();
  std::string cursor;
  tmux.Command({"display-message", "-p", "-t", "zk", "#{cursor_y}"}, &cursor);
  EXPECT_NE(Line(tmux.Screen(), std::atoi(cursor.c_str()) + 1).find(kSecondPrompt + " 4"),
            std::string::npos)
      << "the cursor stands on the prompt's row: " << tmux.Screen();
  tmux.Keys("Enter");

  EXPECT_EQ(ExitCode(), 0) << tmux.Screen();
  EXPECT_EQ(ReadFile(dir / "ZK.CFG"), "sem\r\n4\r\n");
  ExpectTerminalRestored();
}

TEST_F(SysopTerminalTest, ChatShellAndHangUpFromTheLocalKeyboard) {
  Launch("");
  ASSERT_TRUE(tmux.Shows(kFirstPrompt)) << tmux.Screen();

  tmux.Keys("M-c");
  ASSERT_TRUE(tmux.Shows("Sysop Chat Mode Entered...")) << tmux.Screen();
  EXPECT_TRUE(tmux.Shows("ESC to End Chat Mode")) << tmux.Screen();
  ASSERT_TRUE(tmux.Shows("I'm the SysOp, I've come to have a chat...")) << tmux.Screen();
  std::this_thread::sleep_for(200ms);  // past the chat's purge of waiting keys
  tmux.Type("hello caller");
  EXPECT_TRUE(tmux.Shows("hello caller")) << tmux.Screen();
  tmux.Keys("Escape");
  ASSERT_TRUE(tmux.Shows("Sysop Chat Mode Ended.")) << tmux.Screen();

  tmux.Keys("M-j");
  ASSERT_TRUE(tmux.Shows("Type EXIT to return to door")) << tmux.Screen();
  // The shell runs with the terminal as the program found it.
  tmux.Type("stty -g > stty.shell; echo zk-shell-$((6*7))");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.Shows("zk-shell-42")) << tmux.Screen();
  const std::string shell_screen = tmux.Screen();
  EXPECT_NE(shell_screen.find("Type EXIT to return to door"), std::string::npos)
      << "the hint stays above the shell: " << shell_screen;
  EXPECT_NE(Line(shell_screen, 5).find("echo zk-shell-"), std::string::npos)
      << "the shell starts on row 5: " << shell_screen;
  EXPECT_EQ(ReadFile(dir / "stty.shell"), ReadFile(dir / "stty.before"));
  tmux.Type("exit");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.Shows("The Sysop has Returned from DOS, Thanks for Waiting!")) << tmux.Screen();
  EXPECT_TRUE(tmux.Shows("Local Mode")) << "the status area is back: " << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("zk-shell-42"), std::string::npos)
      << "the door's screen is redrawn over the shell's: " << tmux.Screen();

  tmux.Keys("M-h");
  EXPECT_EQ(ExitCode(), 0) << tmux.Screen();
  EXPECT_FALSE(FileExists(dir / "ZK.CFG")) << "an interrupted configuration writes nothing";
  ExpectTerminalRestored();
}

TEST_F(SysopTerminalTest, CallersBytesNeverCommandTheDoorNorAnswerThePrompts) {
  CallerLine caller;
  WriteFile(dir / "DORINFO1.DEF",
            "EXAMPLE BBS\r\nJOE\r\nSYSOP\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\nJADE\r\nWILLOWS\r\n"
            "OTTAWA, ON\r\n1\r\n50\r\n60\r\n");
  Launch("ZK_COM1='" + caller.device() + "'", "'" + (dir / "DORINFO1.DEF") + "'");
  ASSERT_TRUE(caller.Receives(kFirstPrompt)) << caller.Received();
  ASSERT_TRUE(tmux.Shows(kFirstPrompt)) << tmux.Screen();
  EXPECT_NE(caller.Received().find(kVersionLine), std::string::npos);

  // ESC and a letter is what a terminal sends for Alt: hang-up, shell, chat,
  // exit, return. Then an answer to the prompt.
  caller.Type(
      "\x1bh\x1bj\x1b"
      "c\x1bx\x1br/evil\r3\r");
  std::this_thread::sleep_for(300ms);
  tmux.Type("x");  // the sysop's key comes after the caller's bytes
  ASSERT_TRUE(tmux.Shows(kFirstPrompt + " x")) << tmux.Screen();
  std::string screen = tmux.Screen();
  EXPECT_EQ(screen.find("evil"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(kSecondPrompt), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Hanging Up"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Chat Mode"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("DOS Shell"), std::string::npos) << screen;
  EXPECT_FALSE(FileExists(dir / "rc")) << "the session goes on";
  tmux.Keys("BSpace");

  // In the chat the door reads the caller's bytes: still no commands.
  tmux.Keys("M-c");
  ASSERT_TRUE(caller.Receives("I'm the SysOp, I've come to have a chat...")) << caller.Received();
  std::this_thread::sleep_for(200ms);  // past the chat's purge of waiting keys
  tmux.Type("sysop-ready ");
  ASSERT_TRUE(caller.Receives("sysop-ready ")) << caller.Received();
  caller.Type(
      "\x1bh\x1bj\x1b"
      "c caller here");
  ASSERT_TRUE(tmux.Shows("sysop-ready hjc caller here")) << tmux.Screen();
  EXPECT_TRUE(caller.Receives("sysop-ready hjc caller here"));
  screen = tmux.Screen();
  EXPECT_EQ(screen.find("Hanging Up"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("DOS Shell"), std::string::npos) << screen;
  tmux.Keys("Escape");
  ASSERT_TRUE(tmux.Shows("Sysop Chat Mode Ended.")) << tmux.Screen();

  // The sysop's Alt+H hangs up: the message stays while DTR is low.
  tmux.Keys("M-h");
  EXPECT_TRUE(tmux.Shows(" Hanging Up...")) << tmux.Screen();
  EXPECT_EQ(ExitCode(), 0) << tmux.Screen();
  EXPECT_FALSE(FileExists(dir / "ZK.CFG"));
  ExpectTerminalRestored();
}

// The foreground process group of the terminal that `pid` runs on.
pid_t TerminalForeground(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 8 && fields >> field; ++i) {
  }
  return pid_t(std::atoi(field.c_str()));
}

std::string TerminalModes(const std::string& device) {
  int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  termios t{};
  tcgetattr(fd, &t);
  close(fd);
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// The sysop's terminal named by ZK_CONSOLE is another window, which runs
// `sleep` as the guide tells the sysop; the door runs in a window of its own.
TEST_F(SysopTerminalTest, ShellOnAnotherWindowHasJobControlAndLeavesThatWindowsJobAlone) {
  WriteFile(dir / "window.sh", "tty > window.tmp && mv window.tmp window.tty\nexec sleep 100000\n");
  ASSERT_TRUE(tmux.Start(dir.path(), "sh " + (dir / "window.sh")));
  ASSERT_TRUE(Eventually([&] { return FileExists(dir / "window.tty"); }));
  std::string window = ReadFile(dir / "window.tty");
  window.erase(window.find_last_not_of("\n") + 1);
  std::string pane_pid;
  tmux.Command({"display-message", "-p", "-t", "zk", "#{pane_pid}"}, &pane_pid);
  const pid_t sleeper = std::atoi(pane_pid.c_str());
  ASSERT_GT(sleeper, 0);
  const pid_t foreground = TerminalForeground(sleeper);
  const std::string modes = TerminalModes(window);
  ASSERT_TRUE(tmux.Window(dir.path(), RunScript("ZK_CONSOLE='" + window + "'", "")));
  ASSERT_TRUE(tmux.Shows(kFirstPrompt)) << tmux.Screen();

  tmux.Keys("M-j");
  ASSERT_TRUE(tmux.Shows("Type EXIT to return to door")) << tmux.Screen();
  tmux.Type("case $- in *m*) echo job-control-$((6*7));; esac; sleep 1000");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.Shows("job-control-42")) << tmux.Screen();
  tmux.Keys("C-c");  // ends the shell's sleep, not the window's
  tmux.Type("echo back-$((6*7))");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.Shows("back-42")) << tmux.Screen();
  EXPECT_EQ(kill(sleeper, 0), 0) << "Ctrl+C ended the window's own job";
  EXPECT_EQ(TerminalForeground(sleeper), foreground);

  tmux.Type("exit");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.Shows("The Sysop has Returned from DOS, Thanks for Waiting!")) << tmux.Screen();
  EXPECT_TRUE(tmux.Shows("Local Mode")) << "the status area is back: " << tmux.Screen();
  tmux.Keys("M-h");
  EXPECT_EQ(ExitCode(), 0) << tmux.Screen();
  EXPECT_EQ(kill(sleeper, 0), 0);
  EXPECT_EQ(TerminalForeground(sleeper), foreground) << "the window's foreground job changed";
  EXPECT_EQ(TerminalModes(window), modes) << "the window's terminal is not restored";
}

}  // namespace
}  // namespace zk::testing
