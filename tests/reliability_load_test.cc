// A busy multi-node BBS: 100 logons and logoffs at once (the built ZK120LI
// and ZK120LO, each for its own caller on its own local node, headless)
// against 250 nodes sharing one semaphore directory, while a BBS process
// keeps consuming the NODE files as a BBS does: under the same record lock,
// read, then truncate. Afterwards every alert has been consumed whole or is
// still in its file whole; none is lost, doubled or torn, and every run ended
// with exit code 0.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/reliability_support.h"

namespace zk::testing {
namespace {

constexpr int kRuns = 100;
constexpr int kNodes = 250;

std::string CallerName(int run) {
  char name[32];
  std::snprintf(name, sizeof name, "Caller Number %03d", run);
  return name;
}
int CallerNode(int run) {
  return run + 1;
}
bool IsLogon(int run) {
  return run % 2 == 0;
}

// The BBS side: takes each node's file under its lock, reads it, empties it,
// and keeps what it read in consumed/NODE<n>. Runs until `stop` is readable.
void ConsumeUntilStopped(const Site& site, int stop) {
  const std::string out = site / "consumed";
  for (;;) {
    for (int n = 1; n <= kNodes; ++n) {
      pollfd p{stop, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) return;
      int fd = open(site.NodeFile(n).c_str(), O_RDWR);
      if (fd < 0) continue;
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      while (fcntl(fd, F_SETLKW, &lock) != 0) {
      }
      std::string text;
      char buf[65536];
      for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(r));
      if (!text.empty()) {
        if (ftruncate(fd, 0) != 0) _exit(3);
        int log =
            open((out + "/NODE" + std::to_string(n)).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (log < 0 || write(log, text.data(), text.size()) != ssize_t(text.size())) _exit(4);
        close(log);
      }
      close(fd);  // drops the lock
    }
  }
}

TEST(Load, HundredRunsOnTwoHundredFiftyNodesLoseAndTearNothing) {
  Site site(kNodes);
  std::filesystem::create_directory(site / "consumed");

  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  pid_t consumer = fork();
  if (consumer == 0) {
    close(stop[1]);
    ConsumeUntilStopped(site, stop[0]);
    _exit(0);
  }
  close(stop[0]);

  std::vector<std::unique_ptr<DoorRun>> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string dir = site / ("n" + std::to_string(i));
    std::filesystem::create_directory(dir);
    Launch launch;
    launch.program = IsLogon(i) ? kLogon : kLogoff;
    launch.dir = site.path();
    launch.args = {
        site.WriteDoorSys("n" + std::to_string(i) + "/DOOR.SYS", CallerName(i), CallerNode(i))};
    runs.push_back(std::make_unique<DoorRun>(launch));
  }
  // The BBS stops reading half-way, so that alerts are found both ways.
  for (int i = 0; i < kRuns; ++i) {
    if (i == kRuns / 2) close(stop[1]);
    ASSERT_TRUE(runs[size_t(i)]->Wait(50s)) << i << ": " << runs[size_t(i)]->Describe();
    EXPECT_EQ(runs[size_t(i)]->ExitCode(), 0) << i << ": " << runs[size_t(i)]->Describe();
  }
  int status = 0;
  ASSERT_EQ(waitpid(consumer, &status, 0), consumer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::map<std::string, int> run_of_alert;
  for (int i = 0; i < kRuns; ++i) {
    const std::string& message = IsLogon(i) ? kLogonMessage : kLogoffMessage;
    run_of_alert[AlertFor(CallerName(i), message, std::to_string(CallerNode(i)))] = i;
  }
  size_t consumed = 0, waiting = 0;
  for (int n = 1; n <= kNodes; ++n) {
    const std::string taken = ReadFile(site / ("consumed/NODE" + std::to_string(n)));
    const std::string left = ReadFile(site.NodeFile(n));
    consumed += taken.size();
    waiting += left.size();
    const std::string all = taken + left;
    std::vector<int> seen(kRuns, 0);
    size_t at = 0;
    while (at < all.size()) {
      size_t end = at;
      for (int line = 0; line < 6 && end != std::string::npos; ++line) {
        end = all.find("\r\n", end);
        if (end != std::string::npos) end += 2;
      }
      const std::string alert =
          all.substr(at, end == std::string::npos ? std::string::npos : end - at);
      auto found = run_of_alert.find(alert);
      ASSERT_NE(found, run_of_alert.end()) << "NODE" << n << ".RA: a torn or unknown alert at byte "
                                           << at << ": " << alert.substr(0, 200);
      ++seen[size_t(found->second)];
      at = end == std::string::npos ? all.size() : end;
    }
    for (int i = 0; i < kRuns; ++i) {
      EXPECT_EQ(seen[size_t(i)], CallerNode(i) == n ? 0 : 1)
          << "NODE" << n << ".RA, run " << i << " (node " << CallerNode(i) << ")";
    }
  }
  // Both ways of finding an alert were taken, or the test proves less.
  EXPECT_GT(consumed, 0u);
  EXPECT_GT(waiting, 0u);
  RecordProperty("consumed_bytes", int(consumed));
  RecordProperty("waiting_bytes", int(waiting));
}

}  // namespace
}  // namespace zk::testing
