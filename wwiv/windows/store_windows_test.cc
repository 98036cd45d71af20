// WWIV's instance messages on Windows, where WWIV 5 runs too: the same
// store, its files made and linked through the Windows file system.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "wwiv/store.h"
#include "wwiv/watch.h"
#include "machine/files.h"
#include "machine/windows/file_test_support.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

std::string Record(int node, int flags) {
  std::string r(kInstanceRecordSize, '\0');
  r[0] = char(node);
  r[2] = char(node + 10);
  r[4] = char(flags);
  r[16] = char(node);
  return r;
}

class WwivOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zk-wwiv-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(root_ / "data");
    for (int n = 1; n <= 3; ++n) fs::create_directories(Scratch(n));
    std::ofstream(root_ / "config.json", std::ios::binary)
        << "{\n    \"version\": 1,\n    \"config\": {\n        \"datadir\": \"data\",\n"
           "        \"scratchdir_format\": \"e/%n/scratch\"\n    }\n}";
    // Node 1 and 3 have a caller on, 2 is the caller's own, nobody on 4.
    std::ofstream(root_ / "data" / "instance.dat", std::ios::binary)
        << std::string(kInstanceRecordSize, '\0') + Record(1, 1) + Record(2, 1) + Record(3, 3) +
               Record(4, 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path Scratch(int node) const { return root_ / "e" / std::to_string(node) / "scratch"; }
  // The door's directory of a board of 3 nodes, with a six-line template,
  // made the current directory with ZK_WWIV set, as the watch runs; until
  // LeaveDoor.
  void EnterDoor() {
    const fs::path door = root_ / "door";
    fs::create_directories(door);
    std::ofstream(door / "ZK.CFG", std::ios::binary) << "C:\\unused\r\n3\r\n";
    std::ofstream(door / "ZARNIKT.ANS", std::ios::binary) << "1\r\n2\r\n3 \r\n4\r\n5\r\n6\r\n";
    std::ofstream(door / "ZARNIKT.ASC", std::ios::binary) << "x\r\n";
    old_dir_ = fs::current_path();
    fs::current_path(door);
    _putenv_s("ZK_WWIV", root_.string().c_str());
  }
  void LeaveDoor() {
    _putenv_s("ZK_WWIV", "");
    fs::current_path(old_dir_);
  }
  std::vector<std::string> Names(int node) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Scratch(node))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  fs::path root_;
  fs::path old_dir_;
};

TEST_F(WwivOnWindows, EachNodeWithACallerOnGetsOneWholeMessage) {
  WwivStore store(root_.string(), 2);
  for (int16_t node : {1, 3, 4}) store.Post(node, "\x1b[1mJade|#3\r\n");
  for (int node : {1, 3}) {
    ASSERT_EQ(Names(node), std::vector<std::string>{"msg000.json"}) << node;
    const std::string json = Slurp(Scratch(node) / "msg000.json");
    EXPECT_EQ(json.rfind("{\"message_type\": \"user\", \"from_instance\": 2, \"from_user\": 12, "
                         "\"dest_inst\": " + std::to_string(node) + ", \"daten\": ", 0),
              0u)
        << json;
    EXPECT_NE(json.find("\"message\": \"\\u001b[1mJade| \\u0008#3\"}"), std::string::npos)
        << json;
  }
  EXPECT_FALSE(fs::exists(root_ / "e" / "4"));
}

// A name after the last message waiting, in any case, as WWIV's reader
// takes them by name; no file is replaced.
TEST_F(WwivOnWindows, TakenNamesAreSkippedAndNoneReplaced) {
  std::ofstream(Scratch(1) / "MSG0.JSON") << "old";
  std::ofstream(Scratch(1) / "MSG001.JSON") << "older";
  EXPECT_EQ(DeliverMessageFile(Scratch(1).string(), "new"), "msg002.json");
  EXPECT_EQ(DeliverMessageFile(Scratch(1).string(), "newer"), "msg003.json");
  EXPECT_EQ(Slurp(Scratch(1) / "MSG0.JSON"), "old");
  EXPECT_EQ(Slurp(Scratch(1) / "MSG001.JSON"), "older");
  EXPECT_EQ(Slurp(Scratch(1) / "msg002.json"), "new");
  EXPECT_EQ(Slurp(Scratch(1) / "msg003.json"), "newer");
}

// WWIV's reader takes the files in name order and deletes each after
// reading it, at any moment: no message is torn, lost or taken twice.
TEST_F(WwivOnWindows, WritersAtOnceBesideWwivsReaderLoseAndTearNothing) {
  constexpr int kWriters = 4, kEach = 25;
  const std::string dir = Scratch(1).string();
  std::atomic<bool> done{false};
  std::multiset<std::string> read;
  std::thread reader([&] {
    for (bool last = false;; last = done) {
      std::set<std::string> names;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("msg", 0) == 0) names.insert(name);
      }
      for (const std::string& name : names) {
        // As WWIV's reader: a file it cannot open now is left for the next pass.
        std::ifstream in(fs::path(dir) / name, std::ios::binary);
        if (!in) continue;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        if (fs::remove(fs::path(dir) / name, ec)) read.insert(bytes);
      }
      if (last) break;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        DeliverMessageFile(dir, "{" + std::string(3000, char('a' + w)) + std::to_string(i) + "}");
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(read.size(), size_t(kWriters * kEach));
  for (const std::string& m : read) {
    EXPECT_TRUE(m.size() > 3000 && m.front() == '{' && m.back() == '}') << m.size();
    EXPECT_EQ(read.count(m), 1u);
  }
  EXPECT_TRUE(Names(1).empty()) << "left: " << Names(1).front();
}

// The watch's look on Windows: a call noted by the logon program whose node
// WWIV marked offline gets its logoff, once, from the door's directory.
TEST_F(WwivOnWindows, TheWatchAnnouncesAHangUpOnce) {
  EnterDoor();
  WwivCall jade;
  jade.user = 12;
  jade.started = 2;
  jade.seen_online = true;
  jade.name = "Jade Willows";
  WriteWwivCall(2, jade);
  std::ofstream(root_ / "data" / "instance.dat", std::ios::binary)
      << std::string(kInstanceRecordSize, '\0') + Record(1, 1) + Record(2, 0);
  Reporter reports("zk-alerts", {});
  WwivWatch watch(root_.string(), " has just logged off Node ", reports);
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(watch.Look(), 0);
  LeaveDoor();
  ASSERT_EQ(Names(1), std::vector<std::string>{"msg000.json"});
  EXPECT_NE(Slurp(Scratch(1) / "msg000.json")
                .find("3 Jade Willows has just logged off Node 2\\r\\n4"),
            std::string::npos);
}

// A logoff cut short at node 3 (its scratch directory gone): node 3 gets it
// from the watch once the call has ended, and node 1, told before the
// failure, is not told again.
TEST_F(WwivOnWindows, ALogoffCutShortIsFinishedOnceByTheWatch) {
  EnterDoor();
  const std::string logoff = "1\r\n2\r\n3 Jade Willows has just logged off Node 2\r\n4\r\n5\r\n6\r\n";
  WwivStore(root_.string(), 2).PostCall(3, "logon\r\n", "Jade Willows", false);
  for (int node : {1, 3}) {
    for (const std::string& name : Names(node)) fs::remove(Scratch(node) / name);
  }
  fs::remove_all(Scratch(3));
  EXPECT_THROW(WwivStore(root_.string(), 2).PostCall(3, logoff, "Jade Willows", true), IoError);
  fs::create_directories(Scratch(3));
  ASSERT_TRUE(ReadWwivCall(2));
  EXPECT_EQ(ReadWwivCall(2)->phase, kCallLeaving);
  std::ofstream(root_ / "data" / "instance.dat", std::ios::binary)
      << std::string(kInstanceRecordSize, '\0') + Record(1, 1) + Record(2, 0) + Record(3, 3);
  Reporter reports("zk-alerts", {});
  WwivWatch watch(root_.string(), " has just logged off Node ", reports);
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_TRUE(ReadWwivCall(2)->logged_off());
  LeaveDoor();
  for (int node : {1, 3}) {
    ASSERT_EQ(Names(node), std::vector<std::string>{"msg000.json"}) << node;
    EXPECT_NE(Slurp(Scratch(node) / "msg000.json").find("3 Jade Willows has just logged off Node 2"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace zk
