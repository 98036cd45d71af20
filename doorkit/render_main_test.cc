// zk-render run as the sysop runs it: the built executable on files and
// standard input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("zk-render-") + info->name() + "-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ASSERT_TRUE(fs::exists(kRender)) << kRender << " is not built";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& bytes) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  static std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs zk-render with the arguments (already quoted for the shell).
  Result Run(const std::string& args, const std::string& stdin_bytes = "") {
    std::string in = File("stdin", stdin_bytes);
    std::string command = std::string(kRender) + " " + args + " <'" + in + "' >'" +
                          (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "'";
    int status = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir_ / "out");
    r.err = Slurp(dir_ / "err");
    return r;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The CCAA group of a cell in --cells output.
  static std::string CellAt(const std::vector<std::string>& lines, int row, int col) {
    return lines.at(row).substr((col - 1) * 5, 4);
  }

  static constexpr const char* kRender = ZK_BINARY_DIR "/zk-render";
  fs::path dir_;
};

TEST_F(RenderTest, CellsGiveCursorAttributeAndEveryCell) {
  Result r = Run("--cells '" + File("a.ans", "\x1b[1;31mHi\r\n\x1b[0;44m\xc4") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "cursor 2 2 attr 17");
  for (size_t row = 1; row < lines.size(); ++row) EXPECT_EQ(lines[row].size(), 80u * 5 - 1);
  EXPECT_EQ(lines[1].substr(0, 15), "480C 690C 2007 ");
  EXPECT_EQ(CellAt(lines, 2, 1), "C417");
  EXPECT_EQ(CellAt(lines, 25, 80), "2007");
}

TEST_F(RenderTest, OptionsReachTheWriter) {
  struct Case {
    const char* name;
    std::string args;
    std::string input;
    int row, col;
    std::string cell;  // row, col's group
    std::string first_line;
  };
  std::string six_lines = "1\r\n2\r\n3\r\n4\r\n5\r\n6";
  std::vector<Case> cases = {
      {"AVATAR on by default", "--cells",
       "\x16\x01\x1e"
       "A",
       1, 1, "411E", "cursor 1 2 attr 1E"},
      {"--no-avatar drops 22", "--cells --no-avatar", "\x16\x01\x1e", 1, 1, "0107",
       "cursor 1 3 attr 07"},
      {"--mono ignores colour", "--cells --mono", "\x1b[31;44;1mX", 1, 1, "580F",
       "cursor 1 2 attr 0F"},
      {"--window 5 scrolls at row 5", "--cells --window 5", six_lines, 1, 1, "3207",
       "cursor 5 2 attr 07"},
      {"--window 25 reaches the status rows", "--cells --window 25", "\x1b[99;99HZ", 24, 80, "5A07",
       "cursor 25 1 attr 07"},  // the last cell wraps and scrolls
      {"- reads standard input", "--cells -", "\x1b[3;4HQ", 3, 4, "5107", "cursor 3 5 attr 07"},
      {"no file reads standard input", "--cells",
       "\x1b[2;2H"
       "R",
       2, 2, "5207", "cursor 2 3 attr 07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.args, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[0], c.first_line);
    EXPECT_EQ(CellAt(lines, c.row, c.col), c.cell);
  }
}

TEST_F(RenderTest, TerminalViewIsUtf8AndSgrWithAResetPerLine) {
  Result r = Run("'" + File("b.ans", "\x1b[1;33;44mA\xc4\x1b[0m\r\n\r\nB   ") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\x1b[0;93;44mA\xe2\x94\x80\x1b[0m\n\x1b[0m\n\x1b[0;37;40mB\x1b[0m\n");
  EXPECT_EQ(r.out.find("\x1b[?1049"), std::string::npos);  // no alternate screen
}

TEST_F(RenderTest, ErrorsNameTheFileAndTheReason) {
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  std::string missing = (dir_ / "NOSUCH.ANS").string();
  std::vector<Case> cases = {
      {"'" + missing + "'", 1, missing + ": No such file or directory"},
      {"'" + dir_.string() + "'", 1, dir_.string() + ": Is a directory"},
      {"--colour x", 2, "unknown option '--colour'"},
      {"--window 0", 2, "--window takes a row from 1 to 25, not '0'"},
      {"--window 26", 2, "not '26'"},
      {"--window", 2, "--window needs a row number"},
      {"a b", 2, "one file at a time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("zk-render: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(RenderTest, ShowsTheSampleTemplate) {
  fs::path sample = fs::path(ZK_SOURCE_DIR) / "examples/ZARNIKT.ANS";
  if (!fs::exists(sample)) GTEST_SKIP() << sample << " is not there yet";
  Result r = Run("'" + sample.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  Result cells = Run("--cells '" + sample.string() + "'");
  ASSERT_EQ(cells.status, 0) << cells.err;
  EXPECT_EQ(Lines(cells.out).size(), 26u);
}

}  // namespace
