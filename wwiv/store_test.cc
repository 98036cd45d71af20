#include "wwiv/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alert/posting.h"
#include "wwiv/watch.h"
#include "machine/files.h"
#include "wwiv/bbs_support.h"

namespace zk {
namespace {

using namespace testing;

// The six lines the recorded message carried, as the recording's writer
// joined them: CR LF between them, none after the last.
std::string RecordedText() {
  return ParseInstanceMessage(ReadFile(kWwivData + "/msg0.json.ansi6-user")).message;
}

TEST(WwivMessage, IsByteForByteTheMessageWwivShowed) {
  // Written for the recording and shown by WWIV 5.9 as the caller's
  // shown.ansi6-user.raw: the same fields give the same bytes.
  const std::string recorded = ReadFile(kWwivData + "/msg0.json.ansi6-user");
  ASSERT_TRUE(ParseInstanceMessage(recorded).parsed);
  EXPECT_EQ(InstanceMessageJson(0, 1, 2, 1798256991, RecordedText()), recorded);
}

TEST(WwivMessage, EscapesWhatJsonMustAndKeepsCp437Raw) {
  const std::string text = "\"q\" \\ \t\x01\x1b\x7f\xb3\xdb\r\n";
  const std::string json = InstanceMessageJson(3, 7, 1, 5, text);
  EXPECT_NE(json.find(R"("message": "\"q\" \\ \t\u0001\u001b)" "\x7f\xb3\xdb" R"(\r\n"})"),
            std::string::npos)
      << json;
  InstanceMessage m = ParseInstanceMessage(json);
  ASSERT_TRUE(m.parsed);
  EXPECT_EQ(m.message, text);
  // WWIV takes the text as a C string: a NUL would cut the rest of the alert.
  EXPECT_EQ(ParseInstanceMessage(InstanceMessageJson(3, 7, 1, 5, std::string("a\0b", 3))).message,
            "ab");
  EXPECT_EQ(m.type, "user");
  EXPECT_EQ(m.from_instance, 3);
  EXPECT_EQ(m.dest_inst, 1);
}

TEST(WwivMessage, BarsWwivWouldTakeAsCodesShowAsTyped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"|#3 Jade", "| \b#3 Jade"},       // a user colour
      {"a|12b", "a| \b12b"},             // a colour number
      {"|@UN", "| \b@UN"},               // a macro
      {"|{if}", "| \b{if}"},             // an expression
      {"|[0m", "| \b[0m"},               // a movement code
      {"x|y | |", "x|y | |"},            // shown as they are already
      {"||1", "|| \b1"},                 // the second bar is a code's start
      {"HEART\x03" "4RED", "HEART^C4RED"},  // a heart code: a colour
      {"\x0f" "AB x", "^OAB x"},          // a macro code and its two bytes
      {"\x03", "^C"},                     // at the end as well
      {std::string("|\0", 2), std::string("|\0", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownAsTyped(c.in), c.out) << c.in;
}

TEST(WwivMessage, TheFixtureShowsWhatWwivShowedItsCaller) {
  EXPECT_EQ(WwivShows(RecordedText(), kWwivPrompt),
            ReadFile(kWwivData + "/shown.ansi6-user.raw"));
  const std::string notice =
      ParseInstanceMessage(ReadFile(kWwivData + "/msg0.json.just-logged-on")).message;
  EXPECT_EQ(WwivShows(notice, kWwivPrompt), ReadFile(kWwivData + "/notice.just-logged-on.raw"));
}

// A caller's name and the template's art reach the other callers as typed:
// WWIV's heart and macro codes eat what follows them.
TEST(WwivMessage, WwivCodesInANameOrTheArtReachTheCallerAsTyped) {
  struct Case {
    std::string alert, seen;
  } cases[] = {
      {"\x1b[36m  HEART\x03" "4RED has just logged into Node 2\r\n",
       "\x1b[36m  HEART^C4RED has just logged into Node 2"},
      {"\x03\x03 love \x0f" "AB\r\n", "^C^C love ^OAB"},
  };
  for (const Case& c : cases) {
    const std::string shown = WwivShows(InstanceMessageText(c.alert), kWwivPrompt);
    EXPECT_NE(shown.find("\x1b[33m" + c.seen + "\r"), std::string::npos) << shown;
  }
}

TEST(WwivMessage, TheAlertEndsAsWwivsOwnNoticesDo) {
  struct Case {
    std::string alert, text;
  } cases[] = {
      {"one\r\ntwo\r\n", "one\r\ntwo"},
      // Lines that show nothing at the end: their colour codes stay.
      {"one\r\n\x1b[0m\r\n\x1b[0;1m\r\n\r\n", "one\x1b[0m\x1b[0;1m"},
      {"one\r\n   \r\n", "one\r\n   "},  // blanks may show a colour
      {"\x1b[0m\r\n", "\x1b[0m"},
      {"one\r\n\x1b[2J\r\n", "one\r\n\x1b[2J"},
  };
  for (const Case& c : cases) EXPECT_EQ(InstanceMessageText(c.alert), c.text) << c.alert;
  // The sample template's shape: four lines, two that show nothing. After
  // the last line the caller sees what follows WWIV's own logon notices:
  // two blank rows before the prompt.
  const std::string alert = "\x1b[34mtop\r\n\x1b[44m bar \x1b[0m\r\n  Jade\r\n\x1b[34mbottom\r\n"
                            "\x1b[0m\r\n\x1b[0m\r\n";
  const std::string shown = WwivShows(InstanceMessageText(alert), kWwivPrompt);
  const std::string tail = "bottom\x1b[0m\x1b[0m\r\r\n\r\r\n\r\r\n" + kWwivPrompt;
  ASSERT_GE(shown.size(), tail.size());
  EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail);
}

// A WWIV tree with four nodes: 1 and 3 on, 2 the caller's own, 4 off; node 5
// has no record at all.
class WwivStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000) +
                      InstanceRecord(2, 2, 0x0001, 2000) + InstanceRecord(3, 5, 0x0001, 3000) +
                      InstanceRecord(4, 4, 0x0000, 4000));
  }
  WwivTree tree{5};
  WorkDir door;
};

TEST_F(WwivStoreTest, OnlyNodesWithACallerOnGetTheMessage) {
  WwivStore store(tree.path(), 2);
  const std::string alert = "\x1b[1;33mJade|#5 has just logged into Node 2\r\n";
  for (int16_t node : {1, 3, 4, 5, 6}) store.Post(node, alert);
  for (int node : {1, 3}) {
    std::vector<InstanceMessage> got = TakeInstanceMessages(tree.Scratch(node));
    ASSERT_EQ(got.size(), 1u) << node;
    EXPECT_EQ(got[0].file, "msg000.json");
    EXPECT_EQ(got[0].type, "user");
    EXPECT_EQ(got[0].from_instance, 2);
    EXPECT_EQ(got[0].dest_inst, node);
    EXPECT_EQ(got[0].message, InstanceMessageText(alert));
    EXPECT_TRUE(ListDir(tree.Scratch(node)).empty()) << "a temporary file was left";
  }
  for (int node : {4, 5}) EXPECT_TRUE(ListDir(tree.Scratch(node)).empty()) << node;
}

TEST_F(WwivStoreTest, TakesANameAfterTheLastWaitingThatNoFileHoldsInAnyCase) {
  for (const char* name : {"MSG0.JSON", "msg1.json", "Msg3.Json", "msg3.json.bak", "readme",
                           "MSG301.JSON"}) {
    WriteFile(tree.Scratch(1) + "/" + name, "{}");
  }
  // The last waiting is MSG301.JSON, whatever its case.
  EXPECT_EQ(DeliverMessageFile(tree.Scratch(1), "a"), "msg302.json");
  EXPECT_EQ(DeliverMessageFile(tree.Scratch(1), "b"), "msg303.json");
  EXPECT_EQ(ReadFile(tree.Scratch(1) + "/msg302.json"), "a");
  EXPECT_EQ(ReadFile(tree.Scratch(1) + "/msg303.json"), "b");
  // WWIV orders msg3.json before msg300.json, after msg299.json.
  std::filesystem::remove_all(tree.Scratch(2));
  std::filesystem::create_directories(tree.Scratch(2));
  WriteFile(tree.Scratch(2) + "/msg3.json", "{}");
  EXPECT_EQ(DeliverMessageFile(tree.Scratch(2), "c"), "msg300.json");
}

// WWIV's reader takes the waiting messages by name: the alerts are shown
// in the order they were written, however many wait, whatever the reader
// has taken meanwhile, and after a notice of WWIV's own writer.
TEST_F(WwivStoreTest, WwivShowsTheAlertsInTheOrderTheyWereWritten) {
  const std::string dir = tree.Scratch(1);
  std::vector<std::string> written, names;
  int alerts = 0;
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string text = "alert " + std::to_string(alerts++);
      written.push_back(text);
      names.push_back(DeliverMessageFile(dir, InstanceMessageJson(2, 0, 1, 0, text)));
    }
  };
  auto expect_shown = [&](const char* what) {
    std::vector<std::string> texts;
    for (const InstanceMessage& m : TakeInstanceMessages(dir)) texts.push_back(m.message);
    EXPECT_EQ(texts, written) << what;
    written.clear();
    names.clear();
  };
  write(12);
  expect_shown("more than ten waiting");

  write(5);
  for (int i = 0; i < 3; ++i) std::filesystem::remove(dir + "/" + names[size_t(i)]);
  written.erase(written.begin(), written.begin() + 3);  // the reader took them
  write(3);
  expect_shown("the reader took some meanwhile");

  // WWIV's own writer takes the first free msg<K>.json.
  WriteFile(dir + "/msg0.json", InstanceMessageJson(2, 2, 1, 0, "JADE WILLOWS Just logged on!"));
  written.push_back("JADE WILLOWS Just logged on!");
  write(2);
  expect_shown("after WWIV's own notice");
}

// One writer after another while WWIV's reader takes messages at any moment:
// the reader meets them in the order they were written.
TEST_F(WwivStoreTest, AReaderTakingMessagesMeanwhileSeesThemInOrder) {
  constexpr int kAlerts = 300;
  std::atomic<bool> done{false};
  std::vector<int> read;
  std::thread reader([&] {
    for (bool last = false;; last = done) {
      for (const InstanceMessage& m : TakeInstanceMessages(tree.Scratch(1))) {
        read.push_back(std::stoi(m.message));
      }
      if (last) break;
    }
  });
  for (int i = 0; i < kAlerts; ++i) {
    DeliverMessageFile(tree.Scratch(1), InstanceMessageJson(2, 0, 1, 0, std::to_string(i)));
  }
  done = true;
  reader.join();
  ASSERT_EQ(read.size(), size_t(kAlerts));
  for (int i = 0; i < kAlerts; ++i) ASSERT_EQ(read[size_t(i)], i) << "out of order";
}

TEST_F(WwivStoreTest, AFullOrMissingScratchDirectoryIsReportedAndLeavesNothing) {
  for (int k = 0; k < 1000; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "/msg%03d.json", k);
    WriteFile(tree.Scratch(1) + name, "");
  }
  try {
    DeliverMessageFile(tree.Scratch(1), "x");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), tree.Scratch(1) +
                                         ": holds msg000.json to msg999.json already; WWIV has not "
                                         "taken its messages");
  }
  EXPECT_EQ(ListDir(tree.Scratch(1)).size(), 1000u);
  std::filesystem::remove_all(tree.Scratch(3));
  WwivStore store(tree.path(), 2);
  EXPECT_THROW(store.Post(3, "x"), IoError);
}

TEST_F(WwivStoreTest, TheScratchAndDataDirectoriesComeFromConfigJson) {
  std::string config = ReadFile(kWwivData + "/config.json");
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"e/%n/scratch\"", "\"nodes/n%n\""},
                          {"\"datadir\": \"data\"", "\"datadir\": \"/elsewhere/data\""}}) {
    config.replace(config.find(from), from.size(), to);
  }
  WriteFile(tree.path() + "/config.json", config);
  WwivBoard board(tree.path() + "/");
  EXPECT_EQ(board.ScratchDir(12), tree.path() + "/nodes/n12");
  EXPECT_EQ(board.InstanceFile(), "/elsewhere/data/instance.dat");
}

TEST_F(WwivStoreTest, NoWwivTreeIsAnErrorNamingTheFile) {
  struct Case {
    const char* config;  // nullptr: no config.json
    std::string error;
  } cases[] = {
      {nullptr, "cannot open " + tree.path() + "/config.json: No such file or directory"},
      {"not json", tree.path() + "/config.json: is not the config.json of a WWIV BBS (no JSON "
                                 "object)"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(tree.path() + "/config.json");
    if (c.config) WriteFile(tree.path() + "/config.json", c.config);
    try {
      WwivStore store(tree.path(), 2);
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST_F(WwivStoreTest, RecordedInstanceFilesReadAsWwivMeantThem) {
  struct Case {
    const char* file;
    std::vector<bool> online;  // nodes 1, 2
  } cases[] = {
      {"one-on", {true}},
      {"two-on", {true, true}},
      {"one-logged-off", {true, false}},
      {"all-off", {false, false}},
  };
  for (const Case& c : cases) {
    tree.SetRecordedInstances(c.file);
    std::vector<std::optional<WwivInstance>> nodes = WwivBoard(tree.path()).ReadInstances();
    ASSERT_EQ(nodes.size(), c.online.size() + 1) << c.file;
    for (size_t n = 1; n < nodes.size(); ++n) {
      ASSERT_TRUE(nodes[n]);
      EXPECT_EQ(nodes[n]->online, c.online[n - 1]) << c.file << " node " << n;
      EXPECT_EQ(nodes[n]->user, n == 1 ? 3 : 2) << "the user is kept after the call";
    }
  }
}

TEST_F(WwivStoreTest, SetBesideSynchronetNothingIsPosted) {
  setenv("ZK_WWIV", tree.path().c_str(), 1);
  setenv("ZK_SYNCHRONET", tree.path().c_str(), 1);
  SiteConfig config;
  config.node_count = 3;
  EXPECT_THROW(PostAlerts(config, 2, "alert\r\n"), IoError);
  unsetenv("ZK_SYNCHRONET");
  unsetenv("ZK_WWIV");
  EXPECT_TRUE(ListDir(tree.Scratch(1)).empty());
}

// Writers on several threads and WWIV's reader taking files at any moment:
// every message is read whole, once.
TEST_F(WwivStoreTest, ConcurrentWritersAndAReaderNeverTearOrShareAMessage) {
  constexpr int kWriters = 8, kEach = 40;
  std::atomic<bool> done{false};
  std::vector<InstanceMessage> read;
  std::thread reader([&] {
    while (!done) {
      for (InstanceMessage& m : TakeInstanceMessages(tree.Scratch(1))) read.push_back(m);
    }
    for (InstanceMessage& m : TakeInstanceMessages(tree.Scratch(1))) read.push_back(m);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text(2000, char('a' + w));
        DeliverMessageFile(tree.Scratch(1),
                           InstanceMessageJson(w, 0, 1, i, text + std::to_string(i)));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  std::set<std::string> seen;
  for (const InstanceMessage& m : read) {
    ASSERT_TRUE(m.parsed) << "torn: " << m.message.substr(0, 80);
    EXPECT_TRUE(seen.insert(m.message + "/" + std::to_string(m.from_instance)).second)
        << "twice: " << m.file;
  }
  EXPECT_EQ(seen.size(), size_t(kWriters * kEach));
  EXPECT_TRUE(ListDir(tree.Scratch(1)).empty());
}

TEST_F(WwivStoreTest, TheCallIsNotedOnTheOwnNodeWithEachNodeTold) {
  WwivStore(tree.path(), 2).PostCall(4, "alert\r\n", "Jade Willows", false);
  std::optional<WwivCall> call = ReadWwivCall(2);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->user, 2);
  EXPECT_EQ(call->started, 2000u);
  EXPECT_TRUE(call->seen_online);
  EXPECT_EQ(call->phase, kCallOn);
  EXPECT_EQ(call->told, "+.+.");  // node 4 has nobody on
  EXPECT_EQ(call->name, "Jade Willows");
  WwivStore(tree.path(), 2).PostCall(4, "alert\r\n", "Jade Willows", true);
  EXPECT_TRUE(ReadWwivCall(2)->logged_off());
  EXPECT_EQ(ReadWwivCall(2)->told, "+.+.");
  WwivStore(tree.path(), 0).PostCall(4, "alert\r\n", "Unknown", false);  // a local test alert
  EXPECT_FALSE(FileExists(door / "WWIVCALL.0"));
  // A note of the first format still reads.
  EXPECT_EQ(ParseWwivCall("2 1798256985 1 1 Jade Willows\r\n")->phase, kCallDone);
  EXPECT_EQ(ParseWwivCall("2 1798256985 1 0 Jade Willows\r\n")->name, "Jade Willows");
}

// A note as a run of the first format wrote it, or a logoff already posted.
WwivCall Noted(int16_t user, uint32_t started, bool seen_online, bool logged_off,
               const std::string& name) {
  WwivCall call;
  call.user = user;
  call.started = started;
  call.seen_online = seen_online;
  call.phase = logged_off ? kCallDone : kCallOn;
  call.posted_at = 1000;
  call.name = name;
  return call;
}

// The watch, one look at a time: what each state of a node's record and
// note leads to.
class WwivWatchTest : public WwivStoreTest {
 protected:
  void SetUp() override {
    WwivStoreTest::SetUp();
    WriteFile(door / "ZK.CFG", "/unused\r\n4\r\n");
    WriteFile(door / "ZARNIKT.ANS", "1\r\n2\r\n3 \r\n4\r\n5\r\n6\r\n");
    WriteFile(door / "ZARNIKT.ASC", "x\r\n");
    setenv("ZK_WWIV", tree.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("ZK_WWIV"); }
  void Node2(int flags, uint32_t started) {
    tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000) +
                      InstanceRecord(2, 2, flags, started));
  }
  int Announced(const std::string& name = "Jade Willows") {
    int count = 0;
    for (const InstanceMessage& m : TakeInstanceMessages(tree.Scratch(1))) {
      EXPECT_EQ(m.message, "1\r\n2\r\n3 " + name + " has just logged off Node 2\r\n4\r\n5\r\n6");
      EXPECT_EQ(m.from_instance, 2);
      ++count;
    }
    return count;
  }
  Reporter reports{"zk-alerts", {}};
  WwivWatch watch{tree.path(), " has just logged off Node ", reports};
};

TEST_F(WwivWatchTest, AHangUpIsAnnouncedOnceAndAMenuLogoffNever) {
  WriteWwivCall(2, Noted(2, 2000, true, false, "Jade Willows"));
  EXPECT_EQ(watch.Look(), 0) << "still on";
  Node2(0x0000, 2000);  // hung up: WWIV marks the node offline, no logoff command
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(Announced(), 1);
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(WwivWatch(tree.path(), " has just logged off Node ", reports).Look(), 0)
      << "a restarted watch announced it again";
  EXPECT_EQ(Announced(), 0);

  WriteWwivCall(2, Noted(2, 2000, true, true, "Jade Willows"));  // ZK120LO posted it
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(Announced(), 0);
}

// Watches in several processes looking at the same moment: the lock on the
// note lets one of them announce the hang-up, and only one.
TEST_F(WwivWatchTest, SeveralWatchesAtOnceAnnounceAHangUpOnce) {
  for (int round = 0; round < 10; ++round) {
    WriteWwivCall(2, Noted(2, 2000, true, false, "Jade Willows"));
    Node2(0x0000, 2000);
    std::vector<pid_t> children;
    for (int w = 0; w < 4; ++w) {
      pid_t pid = fork();
      if (pid == 0) {
        Reporter quiet("zk-alerts", {});
        _exit(WwivWatch(tree.path(), " has just logged off Node ", quiet).Look());
      }
      children.push_back(pid);
    }
    int announced = 0;
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      announced += WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    EXPECT_EQ(announced, 1) << "round " << round;
    EXPECT_EQ(Announced(), 1) << "round " << round;
  }
}

TEST_F(WwivWatchTest, ACallThatEndedWhileNobodyWatchedIsAnnouncedAtTheNextLook) {
  struct Case {
    const char* what;
    int flags;
    uint32_t started;
    bool seen_online;
    int announced;
  } cases[] = {
      {"offline, noted online", 0, 2000, true, 1},
      {"a new call on the node", 1, 2600, true, 1},
      {"a new call, noted before the node was on", 1, 2600, false, 0},
      {"offline, noted before the node was on", 0, 2000, false, 0},
      {"still on", 1, 2000, false, 0},
  };
  for (const Case& c : cases) {
    Node2(c.flags, c.started);
    WriteWwivCall(2, Noted(2, 2000, c.seen_online, false, "Jade Willows"));
    WwivWatch fresh(tree.path(), " has just logged off Node ", reports);
    EXPECT_EQ(fresh.Look(), c.announced) << c.what;
    EXPECT_EQ(Announced(), c.announced) << c.what;
  }
}

TEST_F(WwivWatchTest, ANoteMadeBeforeTheNodeWasOnWaitsUntilTheWatchSawItOn) {
  Node2(0x0000, 2000);
  WriteWwivCall(2, Noted(2, 2000, false, false, "Jade Willows"));
  EXPECT_EQ(watch.Look(), 0);
  Node2(0x0001, 2000);
  EXPECT_EQ(watch.Look(), 0);
  Node2(0x0000, 2000);
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(Announced(), 1);
}

TEST_F(WwivWatchTest, WithoutATemplateTheLogoffWaitsAndIsNotLost) {
  std::filesystem::remove(door / "ZARNIKT.ANS");
  WriteWwivCall(2, Noted(2, 2000, true, false, "Jade Willows"));
  Node2(0x0000, 2000);
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(watch.Look(), 0);
  WriteFile(door / "ZARNIKT.ANS", "1\r\n2\r\n3 \r\n4\r\n5\r\n6\r\n");
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(Announced(), 1);
}

// The alert texts the tests' template gives.
std::string Alert(const std::string& name, const std::string& message, int node) {
  return BuildAlert({"1", "2", "3 ", "4", "5", "6"}, name, message, std::to_string(node));
}
const std::string kOff = " has just logged off Node ";
const std::string kOn = " has just logged into Node ";

// How many messages WWIV's reader finds on the node with that alert, from
// that node; any other message fails the test.
int Got(const WwivTree& tree, int node, const std::string& alert, int from) {
  int count = 0;
  for (const InstanceMessage& m : TakeInstanceMessages(tree.Scratch(node))) {
    EXPECT_EQ(m.message, InstanceMessageText(alert)) << "node " << node;
    EXPECT_EQ(m.from_instance, from) << "node " << node;
    ++count;
  }
  return count;
}

// WWIV starts a call on node 2 while the watch is in the middle of reading
// instance.dat (a FIFO that gives the records slowly): the record, then
// ZK120LI's note. The watch must not pair the record before with the note
// after and announce the new caller as gone.
TEST_F(WwivWatchTest, ACallStartedWhileTheWatchReadsIsNotTakenForAHangUp) {
  WriteWwivCall(2, Noted(2, 2000, true, true, "Jade Willows"));  // Jade logged off
  const std::string before = std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000) +
                             InstanceRecord(2, 2, 0x0000, 2000);
  const std::string after = std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000) +
                            InstanceRecord(2, 5, 0x0001, 3000);
  std::filesystem::remove(tree.InstanceDat());
  ASSERT_EQ(mkfifo(tree.InstanceDat().c_str(), 0600), 0);
  std::atomic<bool> served{false};
  std::thread wwiv([&] {
    const int fd = open(tree.InstanceDat().c_str(), O_WRONLY | O_CLOEXEC);  // the watch opened it
    if (fd < 0) return;
    ASSERT_EQ(write(fd, before.data(), before.size()), ssize_t(before.size()));
    // Ann's call starts: WWIV's record, then the logon program's note.
    tree.SetInstances(after);
    WriteWwivCall(2, Noted(5, 3000, true, false, "Ann Bell"));
    close(fd);
    served = true;
  });
  EXPECT_EQ(watch.Look(), 0) << "Ann announced as gone while she is on";
  if (!served) close(open(tree.InstanceDat().c_str(), O_RDONLY | O_NONBLOCK));
  wwiv.join();
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(Got(tree, 1, Alert("Ann Bell", kOff, 2), 2), 0);
  tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000) +
                    InstanceRecord(2, 5, 0x0000, 3000));  // Ann hangs up
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(Got(tree, 1, Alert("Ann Bell", kOff, 2), 2), 1);
}

// ZK120LI ran before WWIV marked the new call online: the note carries the
// start time of the call before, which the watch saw online. It is the
// next call's note: announced once that call ends, not at once.
TEST_F(WwivWatchTest, ANoteWithThePreviousCallsStartTimeWaitsForItsOwnCall) {
  Node2(0x0001, 2000);
  WriteWwivCall(2, Noted(2, 2000, true, false, "Jade Willows"));
  EXPECT_EQ(watch.Look(), 0);
  WriteWwivCall(2, Noted(2, 2000, true, true, "Jade Willows"));  // she logged off
  Node2(0x0000, 2000);
  EXPECT_EQ(watch.Look(), 0);
  WriteWwivCall(2, Noted(2, 2000, false, false, "Ann Bell"));  // Ann's logon, record not yet hers
  EXPECT_EQ(watch.Look(), 0) << "Ann announced as gone before she was on";
  Node2(0x0001, 3000);  // WWIV marks Ann's call online
  EXPECT_EQ(watch.Look(), 0);
  Node2(0x0000, 3000);  // and she hangs up
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(Announced("Ann Bell"), 1);
}

// A run cut short at node 3 (its scratch directory missing): the nodes it
// told are not told again, the others are told by the watch once the call
// has ended, and a logon cut short still leaves the call noted (and is
// finished by the watch).
TEST_F(WwivWatchTest, ARunCutShortLeavesANoteOfWhoWasTold) {
  SiteConfig config{"/unused", 4, "4"};
  const std::string all_on = std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000) +
                             InstanceRecord(2, 2, 0x0001, 2000) +
                             InstanceRecord(3, 5, 0x0001, 3000) +
                             InstanceRecord(4, 4, 0x0001, 4000);
  for (bool logoff_cut : {true, false}) {
    SCOPED_TRACE(logoff_cut ? "the logoff cut short" : "the logon cut short");
    std::filesystem::remove(door / "WWIVCALL.2");
    tree.SetInstances(all_on);
    const AlertCall logon{"Jade Willows", false};
    const AlertCall logoff{"Jade Willows", true};
    if (logoff_cut) {
      PostAlerts(config, 2, Alert("Jade Willows", kOn, 2), &logon);
      for (int n : {1, 3, 4}) EXPECT_EQ(Got(tree, n, Alert("Jade Willows", kOn, 2), 2), 1);
    }
    std::filesystem::remove_all(tree.Scratch(3));
    EXPECT_THROW(PostAlerts(config, 2, Alert("Jade Willows", logoff_cut ? kOff : kOn, 2),
                            logoff_cut ? &logoff : &logon),
                 IoError);
    std::filesystem::create_directories(tree.Scratch(3));
    EXPECT_EQ(watch.Look(), 0) << "announced while she is on";
    if (!logoff_cut) {
      // The watch finishes the logon for the callers who were on then.
      for (int n : {1, 3, 4}) EXPECT_EQ(Got(tree, n, Alert("Jade Willows", kOn, 2), 2), 1) << n;
    }
    tree.SetInstances(all_on.substr(0, 200) + InstanceRecord(2, 2, 0x0000, 2000) +
                      all_on.substr(300));
    EXPECT_EQ(watch.Look(), 1);
    EXPECT_EQ(watch.Look(), 0);
    for (int n : {1, 3, 4}) EXPECT_EQ(Got(tree, n, Alert("Jade Willows", kOff, 2), 2), 1) << n;
  }
}

// A caller who hung up on node 2 and is on again on node 1 is not told of
// their own call; another caller is.
TEST_F(WwivWatchTest, ACallerIsNotToldOfTheirOwnCall) {
  tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 2, 0x0001, 2500) +
                    InstanceRecord(2, 2, 0x0000, 2000) + InstanceRecord(3, 5, 0x0001, 3000));
  WriteWwivCall(2, Noted(2, 2000, true, false, "Jade Willows"));
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(Got(tree, 1, Alert("Jade Willows", kOff, 2), 2), 0) << "Jade told of her own call";
  EXPECT_EQ(Got(tree, 3, Alert("Jade Willows", kOff, 2), 2), 1);
}

// Rex's logon is posted while Jade's node is not marked online yet, though
// she has connected: the watch brings her Rex's logon once WWIV marks her
// on. A caller who connected after Rex's logon does not get it.
TEST_F(WwivWatchTest, CallersLoggingOnTogetherEachGetTheOthersLogon) {
  SiteConfig config{"/unused", 4, "4"};
  const uint32_t now = uint32_t(std::time(nullptr));
  tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 3, 0x0001, now - 10) +
                    InstanceRecord(2, 2, 0x0000, 500) + InstanceRecord(3, 5, 0x0000, 600));
  const AlertCall rex{"Rex Ortega", false};
  PostAlerts(config, 1, Alert("Rex Ortega", kOn, 1), &rex);
  tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 3, 0x0001, now - 10) +
                    InstanceRecord(2, 2, 0x0001, now - 5) +
                    InstanceRecord(3, 5, 0x0001, now + 60));
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(Got(tree, 2, Alert("Rex Ortega", kOn, 1), 1), 1) << "Jade missed Rex's logon";
  EXPECT_EQ(Got(tree, 3, Alert("Rex Ortega", kOn, 1), 1), 0) << "a later caller got it";
}

// Jade hangs up on node 2 and Ann's call starts there before the watch has
// looked: Ann's logon posts Jade's logoff first, once, instead of writing
// over the note of a call nobody announced.
TEST_F(WwivWatchTest, AHangUpJustBeforeTheNextCallOnTheNodeIsStillAnnounced) {
  SiteConfig config{"/unused", 4, "4"};
  WriteWwivCall(2, Noted(2, 2000, true, false, "Jade Willows"));
  tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000) +
                    InstanceRecord(2, 5, 0x0001, 3000));
  const AlertCall ann{"Ann Bell", false};
  PostAlerts(config, 2, Alert("Ann Bell", kOn, 2), &ann);
  std::vector<InstanceMessage> rex = TakeInstanceMessages(tree.Scratch(1));
  ASSERT_EQ(rex.size(), 2u);
  EXPECT_EQ(rex[0].message, InstanceMessageText(Alert("Jade Willows", kOff, 2)));
  EXPECT_EQ(rex[1].message, InstanceMessageText(Alert("Ann Bell", kOn, 2)));
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(ReadWwivCall(2)->name, "Ann Bell");
  EXPECT_TRUE(TakeInstanceMessages(tree.Scratch(1)).empty());
}

// Jade's ZK120LI ran before WWIV marked her call online; she hung up, and
// Ann's call began on node 2, all before the watch looked. Ann's logon,
// whether the watch saw Ann's record meanwhile (and took Jade's note for
// Ann's call) or not, posts Jade's logoff first, once, then Ann's logon.
TEST_F(WwivWatchTest, AHangUpOfACallNotedBeforeItWasOnIsAnnouncedByTheNextLogon) {
  SiteConfig config{"/unused", 4, "4"};
  const std::string before = std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000);
  for (bool watch_looked : {false, true}) {
    SCOPED_TRACE(watch_looked ? "the watch saw Ann on" : "the watch did not look");
    std::filesystem::remove(door / "WWIVCALL.2");
    tree.SetInstances(before + InstanceRecord(2, 4, 0x0000, 1500));
    const AlertCall jade{"Jade Willows", false};
    PostAlerts(config, 2, Alert("Jade Willows", kOn, 2), &jade);
    EXPECT_EQ(Got(tree, 1, Alert("Jade Willows", kOn, 2), 2), 1);
    // Jade on at 2000, gone; Ann on at 3000.
    tree.SetInstances(before + InstanceRecord(2, 5, 0x0001, 3000));
    if (watch_looked) {
      EXPECT_EQ(watch.Look(), 0);
      EXPECT_TRUE(TakeInstanceMessages(tree.Scratch(1)).empty());
    }
    const AlertCall ann{"Ann Bell", false};
    PostAlerts(config, 2, Alert("Ann Bell", kOn, 2), &ann);
    std::vector<InstanceMessage> rex = TakeInstanceMessages(tree.Scratch(1));
    ASSERT_EQ(rex.size(), 2u) << "Jade's hang-up lost, or Ann's logon";
    EXPECT_EQ(rex[0].message, InstanceMessageText(Alert("Jade Willows", kOff, 2)));
    EXPECT_EQ(rex[1].message, InstanceMessageText(Alert("Ann Bell", kOn, 2)));
    EXPECT_EQ(watch.Look(), 0);
    EXPECT_EQ(ReadWwivCall(2)->name, "Ann Bell");
    tree.SetInstances(before + InstanceRecord(2, 5, 0x0000, 3000));  // Ann hangs up
    EXPECT_EQ(watch.Look(), 1);
    EXPECT_EQ(Got(tree, 1, Alert("Ann Bell", kOff, 2), 2), 1);
    EXPECT_EQ(Got(tree, 1, Alert("Jade Willows", kOff, 2), 2), 0);
  }
}

// The watch takes a note made before WWIV marked its call online for the
// call the record shows next: that may be a later caller's (Ann's, user 5,
// after Jade hung up). The names the watch keeps for --logons never pair
// Jade's name with Ann's user number.
TEST_F(WwivWatchTest, ANoteTakenForTheNextCallTeachesNoName) {
  watch.AnnounceLogons(true);
  Node2(0x0000, 2000);
  WriteWwivCall(2, Noted(0, 2000, false, false, "Jade Willows"));
  EXPECT_EQ(watch.Look(), 0);
  tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 3, 0x0003, 1000) +
                    InstanceRecord(2, 5, 0x0001, 3000));
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(ReadWwivCall(2)->user, 5);
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_FALSE(std::filesystem::exists(door / "WWIVUSER.LST"))
      << ReadFile(door / "WWIVUSER.LST");
}

// Two watches with --logons: what one learned is kept when the other writes
// WWIVUSER.LST, though the second never saw the note it came from.
TEST_F(WwivWatchTest, TwoWatchesKeepTheNamesEachLearned) {
  WwivWatch other{tree.path(), " has just logged off Node ", reports};
  watch.AnnounceLogons(true);
  other.AnnounceLogons(true);
  tree.SetInstances(std::string(100, '\0') + InstanceRecord(1, 3, 0x0000, 1000) +
                    InstanceRecord(2, 2, 0x0000, 2000));
  WriteWwivCall(1, Noted(3, 1000, true, true, "Rex Ortega"));
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(ReadFile(door / "WWIVUSER.LST"), "3 Rex Ortega\r\n");
  WriteWwivCall(1, Noted(9, 1100, true, true, ""));  // the next call on node 1
  WriteWwivCall(2, Noted(2, 2000, true, true, "Jade Willows"));
  EXPECT_EQ(other.Look(), 0);
  EXPECT_EQ(ReadFile(door / "WWIVUSER.LST"), "2 Jade Willows\r\n3 Rex Ortega\r\n");
}

// Ann's ZK120LI runs before WWIV marks her call online: node 2's record
// still names Jade, who left node 2 and is on node 1. Jade is not taken for
// Ann: she gets Ann's logon, and later Ann's logoff.
TEST_F(WwivWatchTest, ALogonNotedBeforeWwivMarkedItOnIsNotTakenForTheCallerBefore) {
  SiteConfig config{"/unused", 4, "4"};
  const std::string none(100, '\0');
  const std::string jade_on_1 = InstanceRecord(1, 2, 0x0001, 2500);
  tree.SetInstances(none + jade_on_1 + InstanceRecord(2, 2, 0x0000, 2000));
  WriteWwivCall(2, Noted(2, 2000, true, true, "Jade Willows"));
  const AlertCall ann{"Ann Bell", false};
  PostAlerts(config, 2, Alert("Ann Bell", kOn, 2), &ann);
  EXPECT_EQ(Got(tree, 1, Alert("Ann Bell", kOn, 2), 2), 1) << "Jade missed Ann's logon";
  tree.SetInstances(none + jade_on_1 + InstanceRecord(2, 5, 0x0001, 3000));
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(ReadWwivCall(2)->user, 5);
  tree.SetInstances(none + jade_on_1 + InstanceRecord(2, 5, 0x0000, 3000));
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(Got(tree, 1, Alert("Ann Bell", kOff, 2), 2), 1) << "Jade missed Ann's logoff";
}

// `zk-alerts watch --logons` on a board without LOGON_CMD: the watch
// announces a call no run noted, with the name the user's earlier calls
// gave; a call on before its first look is only noted; a user with no name
// known is not announced; a ZK120LI that runs all the same posts nothing more.
TEST_F(WwivWatchTest, WithLogonsTheWatchAnnouncesACallNoRunNoted) {
  SiteConfig config{"/unused", 4, "4"};
  const std::string none(100, '\0');
  const std::string rex_on = InstanceRecord(1, 3, 0x0001, 1000);
  WriteWwivCall(1, Noted(3, 900, true, true, "Rex Ortega"));    // their earlier calls
  WriteWwivCall(2, Noted(2, 500, true, true, "Jade Willows"));
  watch.AnnounceLogons(true);
  tree.SetInstances(none + rex_on + InstanceRecord(2, 2, 0x0000, 500));
  EXPECT_EQ(watch.Look(), 0);  // Rex was on before: noted only
  EXPECT_EQ(ReadWwivCall(1)->started, 1000u);
  tree.SetInstances(none + rex_on + InstanceRecord(2, 2, 0x0001, 2000) +
                    InstanceRecord(3, 9, 0x0001, 2100));
  EXPECT_EQ(watch.Look(), 0);
  EXPECT_EQ(Got(tree, 1, Alert("Jade Willows", kOn, 2), 2), 1) << "Rex missed Jade's logon";
  EXPECT_EQ(Got(tree, 3, Alert("Jade Willows", kOn, 2), 2), 1);
  EXPECT_TRUE(TakeInstanceMessages(tree.Scratch(2)).empty()) << "user 9 has no known name";
  const AlertCall jade{"Jade Willows", false};
  PostAlerts(config, 2, Alert("Jade Willows", kOn, 2), &jade);
  EXPECT_EQ(Got(tree, 1, Alert("Jade Willows", kOn, 2), 2), 0) << "her logon came twice";
  tree.SetInstances(none + rex_on + InstanceRecord(2, 2, 0x0000, 2000) +
                    InstanceRecord(3, 9, 0x0001, 2100));
  EXPECT_EQ(watch.Look(), 1);
  EXPECT_EQ(Got(tree, 1, Alert("Jade Willows", kOff, 2), 2), 1);
  EXPECT_EQ(ReadFile(door / "WWIVUSER.LST"), "2 Jade Willows\r\n3 Rex Ortega\r\n");
}

}  // namespace
}  // namespace zk
