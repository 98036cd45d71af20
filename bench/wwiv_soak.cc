// A WWIV board under steady traffic, the built programs as WWIV runs them:
// every node takes a call every few seconds; a call is marked online in
// data/instance.dat, ZK120LI runs (now and then before WWIV marks the call
// online), the caller sits at the menu a moment, then logs off from the menu
// (ZK120LO runs, then the node goes offline) or hangs up (the node goes
// offline, nothing runs). `zk-alerts watch` runs beside it all, and a reader
// like WWIV's takes every node's messages. At the end every call's logoff
// must have reached each node at most once, and never while the caller was on.
//   wwiv_soak [--nodes N] [--seconds S] [--every MS]
// Defaults: 120 nodes, 60 s, a call on each node every 3000 ms.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wwiv/instance_record.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kBin = ZK_BINARY_DIR;
const std::string kData = ZK_SOURCE_DIR "/tests/data/wwiv";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Record(int node, int user, bool online, uint32_t started) {
  return zk::testing::InstanceRecord(node, user, online ? 1 : 0, started);
}

struct Call {
  int node = 0;
  int number = 0;
  bool menu_logoff = false;
  int64_t ended_ns = 0;  // when the node went offline; 0 while on
};

class Board {
 public:
  Board(const std::string& root, int nodes) : root_(root), records_(size_t(nodes) + 1) {
    for (int n = 1; n <= nodes; ++n) records_[size_t(n)] = Record(n, 0, false, 1);
    records_[0] = std::string(100, '\0');
    Write();
  }
  // As WWIV rewrites a record: the whole file replaced at once.
  void Set(int node, int user, bool online, uint32_t started) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[size_t(node)] = Record(node, user, online, started);
    Write();
  }

 private:
  void Write() {
    std::string all;
    for (const std::string& r : records_) all += r;
    const std::string path = root_ + "/data/instance.dat";
    WriteAll(path + ".new", all);
    fs::rename(path + ".new", path);
  }
  std::string root_;
  std::mutex mutex_;
  std::vector<std::string> records_;
};

// A program run as WWIV runs a door: the drop file's path, ZK_WWIV, the
// door's directory; waited for.
void RunDoor(const std::string& program, const std::string& dir, const std::string& root,
             const std::string& drop) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    const std::string env = "ZK_WWIV=" + root;
    const std::string path = "PATH=/usr/bin:/bin";
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(drop.c_str()),
                          nullptr};
    char* const envp[] = {const_cast<char*>(env.c_str()), const_cast<char*>(path.c_str()), nullptr};
    execve(program.c_str(), argv, envp);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string Door32(const std::string& name, int user, int node) {
  return "0\n4\n38400\nWWIV 5.9.0\n" + std::to_string(user) + "\n" + name + "\n" + name +
         "\n30\n1740\n1\n" + std::to_string(node) + "\n";
}

std::string CallerName(int node, int number) {
  return "Caller " + std::to_string(node) + " Call " + std::to_string(number);
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 120, seconds = 60, every_ms = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (opt == "--nodes")
      nodes = value;
    else if (opt == "--seconds")
      seconds = value;
    else if (opt == "--every")
      every_ms = value;
  }
  if (nodes < 2 || seconds < 1 || every_ms < 100) {
    std::fprintf(stderr, "usage: wwiv_soak [--nodes N>=2] [--seconds S] [--every MS>=100]\n");
    return 2;
  }
  char tmpl[] = "/tmp/zk-wwiv-soak-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string top = tmpl, root = top + "/bbs", door = top + "/door";
  fs::create_directories(root + "/data");
  fs::create_directories(door);
  fs::copy_file(kData + "/config.json", root + "/config.json");
  for (int n = 1; n <= nodes; ++n) {
    fs::create_directories(root + "/e/" + std::to_string(n) + "/scratch");
    fs::create_directories(root + "/e/" + std::to_string(n) + "/temp");
  }
  WriteAll(door + "/ZK.CFG", door + "/sem\r\n" + std::to_string(nodes) + "\r\n");
  WriteAll(door + "/ZARNIKT.ANS", "+--+\r\n|  |\r\n| \r\n|  |\r\n|  |\r\n+--+\r\n");
  WriteAll(door + "/ZARNIKT.ASC", "alert\r\n");
  Board board(root, nodes);

  pid_t watch = fork();
  if (watch == 0) {
    if (chdir(door.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    int log = open((top + "/watch.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, 2);
    const std::string program = kBin + "/zk-alerts";
    const std::string env = "ZK_WWIV=" + root;
    char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("watch"), nullptr};
    char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
    execve(program.c_str(), args, envp);
    _exit(127);
  }

  std::mutex calls_mutex;
  std::map<std::string, Call> calls;  // by caller name
  std::atomic<bool> stop_reader{false};
  // (destination node, caller name) -> logoffs received; and those early.
  std::map<std::pair<int, std::string>, int> got, got_on;
  int early = 0, logons = 0;
  const std::string off = " has just logged off Node ", on = " has just logged into Node ";
  auto take_all = [&] {
    for (int n = 1; n <= nodes; ++n) {
      const std::string dir = root + "/e/" + std::to_string(n) + "/scratch";
      std::error_code ec;
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, 3, "msg") == 0) names.push_back(name);
      }
      for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        const int64_t written = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        const std::string bytes = ReadAll(path);
        fs::remove(path, ec);
        if (const size_t at_on = bytes.find(on); at_on != std::string::npos) {
          ++logons;
          const size_t from = bytes.rfind("| ", at_on);
          if (from != std::string::npos) {
            std::lock_guard<std::mutex> lock(calls_mutex);
            ++got_on[{n, bytes.substr(from + 2, at_on - from - 2)}];
          }
          continue;
        }
        const size_t at = bytes.find(off);
        if (at == std::string::npos) continue;
        const size_t from = bytes.rfind("| ", at);
        if (from == std::string::npos) continue;
        const std::string caller = bytes.substr(from + 2, at - from - 2);
        std::lock_guard<std::mutex> lock(calls_mutex);
        ++got[{n, caller}];
        auto it = calls.find(caller);
        // A menu logoff is ZK120LO's to post while the caller leaves; a
        // hang-up may be announced only once the node is offline.
        if (it != calls.end() && !it->second.menu_logoff &&
            (it->second.ended_ns == 0 || written < it->second.ended_ns)) {
          ++early;
        }
      }
    }
  };
  std::thread reader([&] {
    while (!stop_reader) {
      take_all();
      std::this_thread::sleep_for(200ms);
    }
  });

  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> lines;
  std::atomic<int> menu_logoffs{0}, hang_ups{0}, early_logons{0};
  for (int n = 1; n <= nodes; ++n) {
    lines.emplace_back([&, n] {
      std::mt19937 random(uint32_t(n) * 7919u);
      const std::string drop = root + "/e/" + std::to_string(n) + "/temp/door32.sys";
      // Nodes start spread over the first period.
      auto next = Clock::now() + std::chrono::milliseconds(random() % uint32_t(every_ms));
      std::this_thread::sleep_until(next);
      for (int number = 1; Clock::now() < end; ++number) {
        next += std::chrono::milliseconds(every_ms);
        const std::string name = CallerName(n, number);
        const int user = n * 100 + number % 100 + 1;
        const uint32_t started = uint32_t(std::time(nullptr));
        {
          std::lock_guard<std::mutex> lock(calls_mutex);
          calls[name] = Call{n, number, false, 0};
        }
        WriteAll(drop, Door32(name, user, n));
        // One logon in four runs before WWIV has marked the call online.
        if (random() % 4 == 0) {
          ++early_logons;
          RunDoor(kBin + "/ZK120LI", door, root, drop);
          board.Set(n, user, true, started);
        } else {
          board.Set(n, user, true, started);
          RunDoor(kBin + "/ZK120LI", door, root, drop);
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(every_ms / 6 + random() % uint32_t(every_ms / 3)));
        const bool menu = random() % 3 == 0;
        {
          std::lock_guard<std::mutex> lock(calls_mutex);
          calls[name].menu_logoff = menu;
        }
        if (menu) {
          ++menu_logoffs;
          RunDoor(kBin + "/ZK120LO", door, root, drop);
        } else {
          ++hang_ups;
        }
        {
          std::lock_guard<std::mutex> lock(calls_mutex);
          calls[name].ended_ns = NowNs();
        }
        board.Set(n, user, false, started);
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (std::thread& t : lines) t.join();
  // The watch's last looks: two rests and a little.
  std::this_thread::sleep_for(5s);
  kill(watch, SIGTERM);
  waitpid(watch, nullptr, 0);
  stop_reader = true;
  reader.join();
  take_all();

  // Who the watch announced, from its reports.
  std::map<std::string, int> by_watch;
  {
    const std::string log = ReadAll(top + "/watch.log");
    const std::string said = "announced that ";
    for (size_t at = 0; (at = log.find(said, at)) != std::string::npos;) {
      at += said.size();
      const size_t end = log.find(" left node ", at);
      if (end == std::string::npos) break;
      ++by_watch[log.substr(at, end - at)];
    }
  }
  int doubled = 0, announced = 0, never = 0, logons_doubled = 0;
  for (const auto& [key, count] : got_on) {
    if (count > 1) logons_doubled += count - 1;
  }
  std::map<std::string, int> reached;
  for (const auto& [key, count] : got) {
    if (count > 1) doubled += count - 1;
    ++reached[key.second];
  }
  for (const auto& [name, call] : calls) {
    const int watch_said = by_watch.count(name) ? by_watch[name] : 0;
    // Announced once: by ZK120LO (a menu logoff), or a hang-up by the watch
    // or by the next logon on the node; never twice, and each node told at
    // most once (counted above).
    const bool reached_some = reached.count(name) > 0;
    if (call.menu_logoff ? watch_said == 0 : watch_said == 1 || (watch_said == 0 && reached_some)) {
      ++announced;
    } else if (watch_said > 1 || (call.menu_logoff && watch_said > 0)) {
      doubled += 1;
    } else {
      ++never;
      if (never <= 5) {
        std::printf("never announced: %s (%s, reached %d nodes)\n", name.c_str(),
                    call.menu_logoff ? "menu logoff" : "hang-up",
                    reached.count(name) ? reached[name] : 0);
      }
    }
  }
  std::printf(
      "WWIV soak: %d nodes, a call on each every %d ms for %d s (%d logons before WWIV "
      "marked the call online)\n",
      nodes, every_ms, seconds, early_logons.load());
  std::printf("calls %zu: menu logoffs %d, hang-ups %d; logon alerts taken %d, doubled %d\n",
              calls.size(), menu_logoffs.load(), hang_ups.load(), logons, logons_doubled);
  std::printf(
      "logoffs announced %d, never announced %d, doubled %d, announced while the caller "
      "was on %d\n",
      announced, never, doubled, early);
  const bool sound = doubled == 0 && never == 0 && early == 0 && logons_doubled == 0;
  std::printf("%s\n", sound ? "every logoff exactly once, no logon twice" : "FAULT");
  if (!sound) {
    std::printf("the watch's reports: %s/watch.log\n", top.c_str());
  } else {
    fs::remove_all(top);
  }
  return sound ? 0 : 1;
}
