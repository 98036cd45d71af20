// The built logon program ended from outside at each stage of a run: the BBS
// hanging up (SIGHUP), killing it (SIGTERM), an interrupt (SIGINT), every
// other signal whose default action ends a process, and the caller's line
// dropping. Whatever the stage, the sysop's terminal and the caller's serial
// line get their settings back, no half-written ZK.CFG or temporary file
// stays, no NODE file holds part of an alert, and the run ends as
// docs/exit-codes.md says: a hang-up or a dropped line with the carrier-loss
// end and 0 within two seconds, SIGPIPE and SIGXFSZ from outside change
// nothing, the other signals end it by the signal.
#include <gtest/gtest.h>

#include <string>

#include "tests/reliability_support.h"

namespace zk::testing {
namespace {

enum class Stage {
  kLocalPrompt,    // the configuration prompts, sysop at the terminal
  kRemotePrompt,   // the same in a caller's session over a BBS connection
  kSerialPrompt,   // the same with the caller on a serial line
  kTemplatePause,  // the 10-second pause after a template message
  kChat,           // the sysop's chat with the caller
  kStalledSend,    // sending to a caller who has stopped reading
  kPosting,        // appending to a NODE file another process holds locked
};

enum class Ending {
  kHangupSignal,  // SIGHUP: a lost carrier
  kKillSignal,    // ends the process by the signal
  kStraySignal,   // SIGPIPE or SIGXFSZ sent from outside: the run goes on
  kLineDrop,
};

struct Case {
  Stage stage;
  Ending ending;
  int sig = 0;
};

std::string Name(const Case& c) {
  static const char* const kStages[] = {"LocalPrompt",   "RemotePrompt", "SerialPrompt",
                                        "TemplatePause", "Chat",         "StalledSend",
                                        "Posting"};
  return std::string(kStages[int(c.stage)]) + "_" +
         (c.ending == Ending::kLineDrop ? "LineDrop" : SignalName(c.sig));
}

// Holds a NODE file's record lock as a BBS reading it would.
class NodeLock {
 public:
  explicit NodeLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT, 0666)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd_ < 0 || fcntl(fd_, F_SETLK, &lock) != 0) std::abort();
  }
  ~NodeLock() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
    fd_ = -1;
  }

 private:
  int fd_;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << Name(c);
}

class EndingTest : public ::testing::TestWithParam<Case> {
 protected:
  bool Remote() const { return stage() != Stage::kLocalPrompt && stage() != Stage::kPosting; }
  bool Serial() const { return stage() == Stage::kSerialPrompt; }
  Stage stage() const { return GetParam().stage; }
  Ending ending() const { return GetParam().ending; }

  void SetUp() override {
    if (stage() == Stage::kLocalPrompt || Remote()) {
      if (stage() != Stage::kTemplatePause) std::filesystem::remove(site / "ZK.CFG");
    }
    if (stage() == Stage::kTemplatePause) std::filesystem::remove(site / "ZARNIKT.ASC");
    before_ = ListDir(site.path());
    console_settings_ = console.Settings();
    serial_settings_ = serial.Settings();

    Launch launch;
    launch.dir = site.path();
    launch.console = console.slave_path();
    if (Remote()) launch.args = {site.WriteDorinfo("JOHN", "DOE")};
    if (Serial()) {
      launch.env = {"ZK_COM1=" + serial.slave_path};
    } else if (Remote()) {
      launch.env = {"ZK_FOSSIL=fd:3"};
      launch.fd3 = line.door();
    }
    if (stage() == Stage::kStalledSend) line.Stall();
    if (stage() == Stage::kPosting) lock_ = std::make_unique<NodeLock>(site.NodeFile(2));
    run_ = std::make_unique<DoorRun>(launch);
    line.Read();
  }

  // Brings the run to the stage; false with a message when it never got there.
  ::testing::AssertionResult ReachStage() {
    auto showed = [&](const std::string& text) {
      return Eventually([&] {
               if (Serial()) serial.Drain();
               return console.Showed(text) || !run_->Running();
             }) &&
             run_->Running();
    };
    bool reached = false;
    switch (stage()) {
      case Stage::kLocalPrompt:
      case Stage::kRemotePrompt:
      case Stage::kSerialPrompt:
        reached = showed(kFirstPrompt);
        break;
      case Stage::kTemplatePause:
        reached = showed("ZARNIKT.ANS/ASC IS MISSING. CONTACT PROGRAMMER!");
        break;
      case Stage::kChat:
        reached = showed(kFirstPrompt);
        console.Type(
            "\x1b"
            "c");  // Alt+C
        reached = reached && showed("Sysop Chat Mode Entered...");
        break;
      case Stage::kStalledSend:
        // The first thing the session sends cannot go out: it never gets as
        // far as the prompt.
        std::this_thread::sleep_for(500ms);
        reached = run_->Running() && !console.Showed("Path To");
        break;
      case Stage::kPosting:
        reached =
            Eventually([&] { return !ReadFile(site.NodeFile(1)).empty(); }) && run_->Running();
        break;
    }
    if (reached) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "never reached the stage; " << run_->Describe() << "\nstatus rows:\n"
           << console.StatusRows();
  }

  void End() {
    if (ending() != Ending::kLineDrop) {
      run_->Signal(GetParam().sig);
    } else if (Serial()) {
      serial.HangUp();
    } else {
      line.HangUp();
    }
  }

  void ExpectNothingBroken() {
    EXPECT_EQ(console.Settings(), console_settings_) << "the sysop's terminal is not restored";
    // A pty whose other end has gone has no settings to read any more.
    if (Serial() && ending() != Ending::kLineDrop) {
      EXPECT_EQ(serial.Settings(), serial_settings_) << "the serial line is not restored";
    }
    std::vector<std::string> after = ListDir(site.path());
    std::erase(after, "stderr.txt");
    std::erase(after, "DORINFO1.DEF");
    EXPECT_EQ(after, before_) << "files appeared or went away in the node directory";
    for (int n = 1; n <= 3; ++n) {
      std::string text = ReadFile(site.NodeFile(n));
      std::string alert = AlertFor("Unknown", kLogonMessage, "0");
      EXPECT_TRUE(text.empty() || text == alert) << "NODE" << n << ".RA holds: " << text;
    }
  }

  Site site;
  ConsolePty console;
  CallerSocket line;
  CallerPty serial;
  std::unique_ptr<NodeLock> lock_;
  std::unique_ptr<DoorRun> run_;
  std::vector<std::string> before_;
  std::string console_settings_, serial_settings_;
};

TEST_P(EndingTest, EndsCleanlyAsDocumented) {
  ASSERT_TRUE(ReachStage());
  End();
  int killed_by = GetParam().sig;
  if (ending() == Ending::kStraySignal) {
    // The signal changes nothing; SIGTERM then ends the run.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(run_->Running()) << run_->Describe();
    if (stage() == Stage::kPosting) {
      // Its size, not its bytes: opening and closing the file here would
      // drop this process's lock on it.
      EXPECT_EQ(std::filesystem::file_size(site.NodeFile(2)), 0u);
    }
    killed_by = SIGTERM;
    run_->Signal(SIGTERM);
  }
  const auto ended_at = Clock::now();
  const bool carrier_end = ending() == Ending::kHangupSignal || ending() == Ending::kLineDrop;
  if (stage() == Stage::kPosting && carrier_end) {
    // Posting has no key check: the alerts still go out once the lock is free.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(run_->Running()) << "the alert to a locked node was given up";
    lock_->Release();
    ASSERT_TRUE(run_->Wait(5s)) << run_->Describe();
    EXPECT_EQ(run_->ExitCode(), 0) << run_->Describe();
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(ReadFile(site.NodeFile(n)), AlertFor("Unknown", kLogonMessage, "0")) << n;
    }
    ExpectNothingBroken();
    return;
  }

  // A dropped line during the pause is seen once the pause is over.
  const auto limit = stage() == Stage::kTemplatePause && ending() == Ending::kLineDrop ? 12s : 2s;
  ASSERT_TRUE(run_->Wait(limit + 3s)) << run_->Describe();
  EXPECT_LT(Clock::now() - ended_at, limit) << "the run took too long to end";
  if (carrier_end) {
    EXPECT_EQ(run_->ExitCode(), 0) << run_->Describe();
    EXPECT_TRUE(console.StatusRowShowed(kNoCarrier)) << console.StatusRows();
  } else {
    EXPECT_EQ(run_->TermSignal(), killed_by) << run_->Describe();
  }
  if (stage() == Stage::kPosting) {
    EXPECT_EQ(ReadFile(site.NodeFile(1)), AlertFor("Unknown", kLogonMessage, "0"));
    lock_->Release();
    EXPECT_EQ(ReadFile(site.NodeFile(2)), "") << "the locked node got an alert";
    EXPECT_FALSE(FileExists(site.NodeFile(3)));
  }
  ExpectNothingBroken();
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (Stage stage : {Stage::kLocalPrompt, Stage::kRemotePrompt, Stage::kSerialPrompt,
                      Stage::kTemplatePause, Stage::kChat, Stage::kStalledSend, Stage::kPosting}) {
    cases.push_back({stage, Ending::kHangupSignal, SIGHUP});
    cases.push_back({stage, Ending::kKillSignal, SIGTERM});
    cases.push_back({stage, Ending::kKillSignal, SIGINT});
    // A local session has no line to drop.
    if (stage != Stage::kLocalPrompt && stage != Stage::kPosting)
      cases.push_back({stage, Ending::kLineDrop});
  }
  // The other signals whose default action ends a process, at the stages
  // that hold a terminal, a line or a lock.
  for (Stage stage : {Stage::kLocalPrompt, Stage::kSerialPrompt, Stage::kChat, Stage::kPosting}) {
    for (int sig : {SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
                    SIGPWR, SIGSYS, SIGRTMIN, SIGRTMAX}) {
      cases.push_back({stage, Ending::kKillSignal, sig});
    }
    for (int sig : {SIGPIPE, SIGXFSZ}) cases.push_back({stage, Ending::kStraySignal, sig});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStage, EndingTest, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace zk::testing
