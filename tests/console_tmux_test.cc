// The real console inside a real terminal: tmux runs the console probe in an
// 80x25 pane, and the tests read back what the pane shows (glyphs, colours,
// cursor), type keys into it and check the terminal is put back at every end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/cp437.h"
#include "machine/screen.h"
#include "tests/console_pattern.h"

extern char** environ;

namespace zk {
namespace {

namespace fs = std::filesystem;

// The probe may still be writing its status file while tmux takes it down;
// try again until the directory stays gone.
void RemoveWhenQuiet(const fs::path& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec && !fs::exists(dir)) return;
    usleep(10000);
  }
}


const std::string kProbe = std::string(ZK_BINARY_DIR) + "/zk-console-probe";

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a command and returns its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// Real processes take real time: wait for a file, a few seconds at most.
bool WaitFor(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One tmux server of its own per test (a private socket), so tests run in
// parallel without meeting.
// A cell as tmux shows it: the character, palette indexes (-1 default), blink.
struct Shown {
  char32_t ch = U' ';
  int fg = -1, bg = -1;
  bool blink = false;
};

// Reads capture-pane -e output: text with SGR sequences, one line per row.
std::vector<std::vector<Shown>> ParseCapture(const std::string& capture) {
  std::vector<std::vector<Shown>> rows(1);
  Shown pen;
  for (size_t i = 0; i < capture.size();) {
    unsigned char c = capture[i];
    if (c == '\n') {
      rows.emplace_back();
      ++i;
    } else if (c == 0x1b && i + 1 < capture.size() && capture[i + 1] == '[') {
      size_t end = capture.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
      if (end == std::string::npos) break;
      if (capture[end] == 'm') {
        std::vector<int> params;
        std::istringstream in(capture.substr(i + 2, end - i - 2));
        for (std::string p; std::getline(in, p, ';');)
          params.push_back(p.empty() ? 0 : std::stoi(p));
        if (params.empty()) params.push_back(0);
        for (size_t k = 0; k < params.size(); ++k) {
          int p = params[k];
          if (p == 0)
            pen = Shown{};
          else if (p == 5)
            pen.blink = true;
          else if (p == 25)
            pen.blink = false;
          else if (p >= 30 && p <= 37)
            pen.fg = p - 30;
          else if (p >= 90 && p <= 97)
            pen.fg = p - 90 + 8;
          else if (p == 39)
            pen.fg = -1;
          else if (p >= 40 && p <= 47)
            pen.bg = p - 40;
          else if (p >= 100 && p <= 107)
            pen.bg = p - 100 + 8;
          else if (p == 49)
            pen.bg = -1;
          else if ((p == 38 || p == 48) && k + 2 < params.size() && params[k + 1] == 5) {
            (p == 38 ? pen.fg : pen.bg) = params[k + 2];
            k += 2;
          }
        }
      }
      i = end + 1;
    } else {
      int length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t cp = length == 1 ? c : c & (0x7F >> length);
      for (int k = 1; k < length && i + k < capture.size(); ++k)
        cp = (cp << 6) | (capture[i + k] & 0x3F);
      Shown cell = pen;
      cell.ch = cp;
      rows.back().push_back(cell);
      i += length;
    }
  }
  return rows;
}

char32_t GlyphOf(uint8_t byte) {
  std::string_view g = Cp437ToUtf8(byte);
  unsigned char lead = g[0];
  if (lead < 0x80) return lead;
  if (lead < 0xE0) return ((lead & 0x1F) << 6) | (g[1] & 0x3F);
  return ((lead & 0x0F) << 12) | ((g[1] & 0x3F) << 6) | (g[2] & 0x3F);
}

int PaletteIndex(int pc) {
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return (pc & 8) + kAnsi[pc & 7];
}

// Where the screen is in a pane: the pane's size, and for a pane smaller than
// the screen the first text window row and column it shows (the two status
// rows are always its last rows).
struct PaneView {
  int cols = kScreenCols, rows = kScreenRows;
  int top = 1, left = 1;
};

// Empty when the pane shows exactly the cells of screen as the view places
// them, and blanks outside the screen.
std::string CompareWithPane(const std::vector<std::vector<Shown>>& pane, const Screen& screen,
                            const PaneView& view = {}) {
  const int rows = std::min(view.rows, kScreenRows), cols = std::min(view.cols, kScreenCols);
  if (pane.size() < size_t(view.rows)) return "only " + std::to_string(pane.size()) + " rows";
  for (int row = 1; row <= view.rows; ++row) {
    const auto& shown = pane[row - 1];
    for (int col = 1; col <= view.cols; ++col) {
      if (row > rows || col > cols) {
        if (size_t(col) <= shown.size() && shown[col - 1].ch != U' ') {
          return "cell " + std::to_string(row) + "," + std::to_string(col) + " is not blank";
        }
        continue;
      }
      if (shown.size() < size_t(col)) {
        return "row " + std::to_string(row) + " has " + std::to_string(shown.size()) + " cells";
      }
      const int screen_row = view.rows >= kScreenRows ? row
                             : row > rows - 2         ? kScreenRows - (rows - row)
                                                      : view.top + row - 1;
      const Cell& want = screen.At(screen_row, view.left + col - 1);
      const Shown& got = shown[col - 1];
      if (got.ch != GlyphOf(want.ch) || got.fg != PaletteIndex(want.attr & 15) ||
          got.bg != PaletteIndex((want.attr >> 4) & 7) || got.blink != bool(want.attr & 0x80)) {
        std::ostringstream why;
        why << "cell " << row << "," << col << ": byte " << int(want.ch) << " attr "
            << int(want.attr) << " shown as U+" << std::hex << uint32_t(got.ch) << std::dec
            << " fg " << got.fg << " bg " << got.bg << " blink " << got.blink;
        return why.str();
      }
    }
  }
  return "";
}

class TmuxProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/zk-console-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "tmux.conf") << "set -g status off\n";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    Output(Tmux("kill-server") + " 2>/dev/null");
    RemoveWhenQuiet(dir_);
  }

  std::string Tmux(const std::string& args) {
    return "tmux -u -S " + Quote((dir_ / "sock").string()) + " -f " +
           Quote((dir_ / "tmux.conf").string()) + " " + args;
  }

  // Starts the probe in a pane (80x25 unless told), between two readings of
  // the terminal's settings, and waits until it has drawn its screen.
  void Start(const std::string& environment = "", int cols = 80, int rows = 25) {
    std::string d = Quote(dir_.string());
    std::string script = "stty -g > " + d + "/before; " + environment + " " + Quote(kProbe) + " " +
                         d + "; echo $? > " + d + "/status.tmp; stty -g > " + d + "/after; mv " +
                         d + "/status.tmp " + d + "/status; exec sleep 60";
    ASSERT_EQ(system((Tmux("new-session -d -x " + std::to_string(cols) + " -y " +
                           std::to_string(rows) + " ") +
                      Quote(script))
                         .c_str()),
              0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "ready"); })) << "the probe did not start";
    pid_ = std::stoi(ReadWhole(dir_ / "pid"));
  }

  std::vector<std::string> KeyLines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadWhole(dir_ / "keys"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Types one key and waits until the probe has read it.
  std::string Type(const std::string& key) {
    size_t before = KeyLines().size();
    Output(Tmux("send-keys -t 0 " + Quote(key)));
    if (!WaitFor([&] { return KeyLines().size() > before; })) return "(nothing)";
    return KeyLines()[before];
  }

  std::string Format(const std::string& format) {
    std::string out = Output(Tmux("display-message -p -t 0 " + Quote(format)));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  bool Ended() { return fs::exists(dir_ / "status"); }
  // Empty once the pane shows the screen as the view places it; tmux may
  // still be taking in the last bytes the probe wrote.
  std::string Shows(const Screen& screen, const PaneView& view = {}) {
    std::string why;
    WaitFor([&] {
      why = CompareWithPane(ParseCapture(Output(Tmux("capture-pane -p -e -N -t 0"))), screen, view);
      return why.empty();
    });
    return why;
  }

  fs::path dir_;
  int pid_ = 0;
};

TEST_F(TmuxProbe, ThePaneShowsTheCellBufferAndItsChanges) {
  Start();
  EXPECT_EQ(ReadWhole(dir_ / "ready"), "terminal\n");
  Screen expected;
  DrawProbePattern(expected);
  EXPECT_EQ(Shows(expected), "");
  EXPECT_EQ(Format("#{cursor_x},#{cursor_y} #{alternate_on} #{cursor_flag}"), "39,11 1 1");

  // Only the changed cells go out now; the pane must still match exactly.
  EXPECT_EQ(Type("c"), "99 -");
  expected.VideoWrite(kProbeChange, kProbeChangeRow, kProbeChangeCol, kProbeChangeAttr);
  expected.SetCursor(0, 0);
  ASSERT_TRUE(WaitFor([&] { return Format("#{cursor_x},#{cursor_y}") == "0,0"; }));
  EXPECT_EQ(Shows(expected), "");
  EXPECT_EQ(Type("q"), "113 -");
}

// Each size as the pane opens at it, with the cursor at the probe's (row 12,
// column 40) and then on the text window's last cell (row 23, column 80).
struct SizeCase {
  const char* name;
  PaneView at_start, at_window_end;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class PaneSize : public TmuxProbe, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(PaneSize, ThePaneShowsTheScreenFittedToItsSize) {
  const SizeCase& c = GetParam();
  Start("", c.at_start.cols, c.at_start.rows);
  Screen expected;
  DrawProbePattern(expected);
  EXPECT_EQ(Shows(expected, c.at_start), "");
  EXPECT_EQ(Format("#{cursor_x},#{cursor_y}"), std::to_string(39 - (c.at_start.left - 1)) + "," +
                                                   std::to_string(11 - (c.at_start.top - 1)));

  EXPECT_EQ(Type("b"), "98 -");
  expected.SetCursor(22, 79);
  const PaneView& end = c.at_window_end;
  EXPECT_EQ(Shows(expected, end), "");
  ASSERT_TRUE(WaitFor([&] {
    return Format("#{cursor_x},#{cursor_y} #{cursor_flag}") ==
           std::to_string(79 - (end.left - 1)) + "," + std::to_string(22 - (end.top - 1)) + " 1";
  })) << Format("#{cursor_x},#{cursor_y} #{cursor_flag}");
  EXPECT_EQ(Type("q"), "113 -");
}

INSTANTIATE_TEST_SUITE_P(Sizes, PaneSize,
                         ::testing::Values(SizeCase{"80x25", {80, 25, 1, 1}, {80, 25, 1, 1}},
                                           SizeCase{"80x24", {80, 24, 1, 1}, {80, 24, 2, 1}},
                                           SizeCase{"132x50", {132, 50, 1, 1}, {132, 50, 1, 1}},
                                           SizeCase{"70x20", {70, 20, 1, 1}, {70, 20, 6, 11}}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), 'x', '_');
                           return "Cols" + name;
                         });

// Every resize redraws the whole screen for the new size at once, with no
// key and no change of the screen to make it.
TEST_F(PaneSize, EveryResizeRedrawsTheScreenForTheNewSize) {
  Start();
  Screen expected;
  DrawProbePattern(expected);
  expected.SetCursor(22, 79);
  EXPECT_EQ(Type("b"), "98 -");
  const PaneView steps[] = {{80, 24, 2, 1}, {132, 50, 1, 1}, {70, 20, 6, 11},
                            {80, 25, 1, 1}, {80, 24, 2, 1},  {100, 30, 1, 1}};
  for (const PaneView& view : steps) {
    Output(Tmux("resize-window -t 0 -x " + std::to_string(view.cols) + " -y " +
                std::to_string(view.rows)));
    EXPECT_EQ(Shows(expected, view), "") << view.cols << "x" << view.rows;
  }
  EXPECT_EQ(Type("q"), "113 -");
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_EQ(ReadWhole(dir_ / "status"), "0\n");
}

TEST_F(TmuxProbe, KeysArriveAsBiosCodes) {
  Start();
  struct Case {
    const char* key;  // as tmux send-keys names it
    const char* logged;
  } cases[] = {
      {"F1", "-59 -"},    {"F5", "-63 -"},     {"F10", "-68 -"},    {"F11", "-133 -"},
      {"F12", "-134 -"},  {"Up", "-72 -"},     {"Down", "-80 -"},   {"Left", "-75 -"},
      {"Right", "-77 -"}, {"Home", "-71 -"},   {"End", "-79 -"},    {"PPage", "-73 -"},
      {"NPage", "-81 -"}, {"IC", "-82 -"},     {"DC", "-83 -"},     {"M-x", "-45 alt"},
      {"M-X", "-45 alt"}, {"M-j", "-36 alt"},  {"M-h", "-35 alt"},  {"M-c", "-46 alt"},
      {"M-r", "-19 alt"}, {"M--", "-130 alt"}, {"M-=", "-131 alt"}, {"M-1", "-120 alt"},
      {"Escape", "27 -"}, {"é", "130 -"},      {"░", "176 -"},      {"BSpace", "8 -"},
      {"Enter", "13 -"},  {"Tab", "9 -"},      {"a", "97 -"},       {"C-a", "1 -"},
  };
  for (const Case& c : cases) EXPECT_EQ(Type(c.key), c.logged) << c.key;
  EXPECT_EQ(Type("q"), "113 -");
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_EQ(ReadWhole(dir_ / "status"), "0\n");
}

struct EndCase {
  const char* name;
  int signal;  // 0: the probe's own end, by the key q
  const char* status;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminalRestore : public TmuxProbe, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TerminalRestore, TheTerminalIsBackAsItWas) {
  const EndCase& end = GetParam();
  Start();
  ASSERT_EQ(Format("#{alternate_on}"), "1");
  if (end.signal == 0) {
    Type("q");
  } else {
    ASSERT_EQ(kill(pid_, end.signal), 0);
  }
  ASSERT_TRUE(WaitFor([&] { return Ended(); })) << end.name;
  EXPECT_EQ(ReadWhole(dir_ / "status"), end.status);
  std::string before = ReadWhole(dir_ / "before");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(ReadWhole(dir_ / "after"), before) << "stty -g differs after " << end.name;
  EXPECT_EQ(Format("#{alternate_on} #{cursor_flag}"), "0 1") << end.name;
  if (end.signal == SIGHUP) {
    EXPECT_TRUE(fs::exists(dir_ / "hangup"));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, TerminalRestore,
                         ::testing::Values(EndCase{"normal", 0, "0\n"},
                                           EndCase{"SIGHUP", SIGHUP, "0\n"},
                                           EndCase{"SIGTERM", SIGTERM, "143\n"},
                                           EndCase{"SIGINT", SIGINT, "130\n"},
                                           EndCase{"SIGQUIT", SIGQUIT, "131\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TmuxProbe, TheShellGetsANormalTerminalAndTheScreenComesBack) {
  // The sysop's "shell": notes the terminal settings it got, interrupts the
  // door (which must ignore it while a shell runs), prints and leaves.
  fs::path shell = dir_ / "shell.sh";
  std::ofstream(shell) << "#!/bin/sh\nstty -g > " << (dir_ / "shell-stty").string()
                       << "\nkill -INT $PPID\necho from the shell\nprintf '\\033[?1049l'\nexit 0\n";
  fs::permissions(shell, fs::perms::owner_all);
  Start("SHELL=" + Quote(shell.string()));
  EXPECT_EQ(Type("j"), "106 -");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "shell"); }));
  EXPECT_EQ(ReadWhole(dir_ / "shell"), "ran\n");
  EXPECT_EQ(ReadWhole(dir_ / "shell-stty"), ReadWhole(dir_ / "before"));
  // The shell left the alternate screen; the door takes it again and redraws.
  Screen expected;
  DrawProbePattern(expected);
  ASSERT_TRUE(
      WaitFor([&] { return Format("#{alternate_on} #{cursor_x},#{cursor_y}") == "1 39,11"; }));
  EXPECT_EQ(Shows(expected), "");
  // Raw mode again: keys still decode.
  EXPECT_EQ(Type("M-x"), "-45 alt");
  EXPECT_EQ(Type("q"), "113 -");
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  EXPECT_EQ(ReadWhole(dir_ / "after"), ReadWhole(dir_ / "before"));
}

// Without a terminal (a BBS running the door with no screen) the probe runs
// headless: nothing is written to its output, and a hang-up ends it normally.
TEST(ConsoleHeadless, DrawsNothingAndEndsOnHangup) {
  char tmpl[] = "/tmp/zk-console-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT, 0644);
  std::string dir_arg = dir.string();
  char* argv[] = {const_cast<char*>(kProbe.c_str()), dir_arg.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, kProbe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(dir / "ready"); }));
  EXPECT_EQ(ReadWhole(dir / "ready"), "headless\n");
  kill(pid, SIGHUP);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(dir / "hangup"));
  EXPECT_EQ(ReadWhole(dir / "out"), "");
  RemoveWhenQuiet(dir);
}

}  // namespace
}  // namespace zk
