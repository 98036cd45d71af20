// What a BBS loses when it takes the alerts out of the NODE files without
// the door's lock. Many logons and logoffs at once (the built ZK120LI and
// ZK120LO, headless, each on its own node) post to every other node while a
// consumer keeps reading and deleting the NODE files, as a BBS shows and
// removes them: without a lock, under flock(), and under the same fcntl
// record lock the door appends under. Afterwards every alert is counted,
// consumed or still waiting; the ones missing are lost, and bytes that are
// no whole alert are pieces of torn ones.
//   consumer_lock_bench [--runs=200] [--nodes=250] [--rounds=3]
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

namespace {

enum class Lock { kNone, kFlock, kFcntl };
const char* Name(Lock lock) {
  switch (lock) {
    case Lock::kNone:
      return "no lock";
    case Lock::kFlock:
      return "flock()";
    default:
      return "fcntl lock";
  }
}

const std::vector<std::string> kTemplate = {"+--- alert ---+", "| from zarnik |", "| ",
                                            "| line four  |", "| line five  |", "+--- end ----+"};

void WriteFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

std::string CallerName(int run) {
  char name[32];
  std::snprintf(name, sizeof name, "Caller Number %03d", run);
  return name;
}

std::string Alert(int run) {
  std::string alert;
  for (size_t k = 0; k < kTemplate.size(); ++k) {
    alert += kTemplate[k];
    if (k == 2) {
      alert += CallerName(run) +
               (run % 2 == 0 ? " has just logged into Node " : " has just logged off Node ") +
               std::to_string(run + 1);
    }
    alert += "\r\n";
  }
  return alert;
}

// Takes each node's file, reads it and deletes it, until stopped by SIGTERM.
volatile sig_atomic_t stopped = 0;
void Consume(const std::string& sem, const std::string& out, int nodes, Lock lock) {
  signal(SIGTERM, [](int) { stopped = 1; });
  while (!stopped) {
    for (int n = 1; n <= nodes && !stopped; ++n) {
      const std::string path = sem + "/NODE" + std::to_string(n) + ".RA";
      int fd = open(path.c_str(), O_RDWR);
      if (fd < 0) continue;
      if (lock == Lock::kFlock) flock(fd, LOCK_EX);
      if (lock == Lock::kFcntl) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        while (fcntl(fd, F_SETLKW, &whole) != 0) {
        }
      }
      std::string text;
      char buf[65536];
      for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(r));
      unlink(path.c_str());
      close(fd);  // lets either lock go
      if (!text.empty()) {
        int log = open((out + "/NODE" + std::to_string(n)).c_str(),
                       O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (log < 0 || write(log, text.data(), text.size()) != ssize_t(text.size())) _exit(4);
        close(log);
      }
    }
  }
}

pid_t StartDoor(const std::string& program, const std::string& dir, const std::string& drop) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  if (chdir(dir.c_str()) != 0) _exit(125);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(drop.c_str()), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("HOME=/tmp"),
                  const_cast<char*>("TERM=xterm"), nullptr};
  execve(argv[0], argv, envp);
  _exit(127);
}

struct Count {
  long expected = 0, found = 0, torn_bytes = 0, failed_runs = 0;
};

Count OneRound(int runs, int nodes, Lock lock) {
  char tmpl[] = "/tmp/zk-consumer-XXXXXX";
  const std::string site = mkdtemp(tmpl);
  const std::string sem = site + "/sem", out = site + "/consumed";
  std::filesystem::create_directory(sem);
  std::filesystem::create_directory(out);
  WriteFile(site + "/ZK.CFG", sem + "\r\n" + std::to_string(nodes) + "\r\n");
  std::string text;
  for (const std::string& line : kTemplate) text += line + "\r\n";
  WriteFile(site + "/ZARNIKT.ANS", text);
  WriteFile(site + "/ZARNIKT.ASC", "Zarnik alert\r\n");
  std::vector<std::string> drops;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> lines(20, "");
    lines[0] = "COM0:";
    lines[1] = "38400";
    lines[3] = std::to_string(i + 1);
    lines[9] = CallerName(i);
    lines[18] = "60";
    std::string door_sys;
    for (const std::string& line : lines) door_sys += line + "\r\n";
    std::filesystem::create_directory(site + "/n" + std::to_string(i));
    drops.push_back(site + "/n" + std::to_string(i) + "/DOOR.SYS");
    WriteFile(drops.back(), door_sys);
  }

  pid_t consumer = fork();
  if (consumer == 0) {
    Consume(sem, out, nodes, lock);
    _exit(0);
  }
  Count count;
  std::vector<pid_t> doors;
  for (int i = 0; i < runs; ++i) {
    doors.push_back(StartDoor(std::string(ZK_BINARY_DIR) + (i % 2 == 0 ? "/ZK120LI" : "/ZK120LO"),
                              site, drops[size_t(i)]));
  }
  for (pid_t pid : doors) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++count.failed_runs;
  }
  kill(consumer, SIGTERM);
  waitpid(consumer, nullptr, 0);

  // An alert is found wherever it stands whole; the bytes left over are
  // pieces of torn ones.
  for (int n = 1; n <= nodes; ++n) {
    const std::string all = ReadFile(out + "/NODE" + std::to_string(n)) +
                            ReadFile(sem + "/NODE" + std::to_string(n) + ".RA");
    size_t whole_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      if (i + 1 == n) continue;
      ++count.expected;
      const std::string alert = Alert(i);
      if (all.find(alert) != std::string::npos) {
        ++count.found;
        whole_bytes += alert.size();
      }
    }
    count.torn_bytes += long(all.size() - std::min(all.size(), whole_bytes));
  }
  std::filesystem::remove_all(site);
  return count;
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  const size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
      return std::atoi(argv[i] + length + 1);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = Flag(argc, argv, "--runs", 200);
  const int nodes = Flag(argc, argv, "--nodes", 250);
  const int rounds = Flag(argc, argv, "--rounds", 3);
  std::printf("%d runs at once over %d nodes, a consumer reading and deleting the NODE files\n",
              runs, nodes);
  std::printf("%-12s %6s %10s %8s %8s %11s %s\n", "consumer", "round", "expected", "lost", "lost %",
              "torn bytes", "failed runs");
  for (Lock lock : {Lock::kNone, Lock::kFlock, Lock::kFcntl}) {
    for (int round = 1; round <= rounds; ++round) {
      Count c = OneRound(runs, nodes, lock);
      const long lost = c.expected - c.found;
      std::printf("%-12s %6d %10ld %8ld %7.3f%% %11ld %ld\n", Name(lock), round, c.expected, lost,
                  100.0 * double(lost) / double(c.expected), c.torn_bytes, c.failed_runs);
      std::fflush(stdout);
    }
  }
  return 0;
}
