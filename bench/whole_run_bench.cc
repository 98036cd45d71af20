// Whole runs of ZK120LI, process start to exit, as a BBS starts it at a
// logon: a DOOR.SYS of a local node (COM0:, no caller line, no terminal) on
// node 1 of a BBS of N+1 nodes, so that the alert goes to N other nodes.
// Measured in the same rounds, turn about, with fresh NODE<n>.RA files for
// every run:
//   empty  an empty C++ program (the floor of any C++ process)
//   bare   bench/ref_append: nothing but the same appends under the same locks
//   shell  bench/whole_run_shell.sh: the same appends from a POSIX shell loop
// Each run is fork, exec and wait4; wall time from the fork to the reaped
// child, CPU and peak memory (ru_maxrss) from the child's rusage.
//   whole_run_bench [--nodes=1,4,16,64,250] [--runs=N] [--work=DIR] [--tsv=FILE]
//                   [--program=PATH] [--syscalls]
// --program measures another build of ZK120LI (or ZK120LO) in its place.
// --syscalls counts system calls instead of timing: ZK120LI and the bare
// appends each run once per node count under `strace -f -c`, and the calls
// each further node adds, from the fewest nodes to the most, are printed (and
// written to the TSV file as program, system call, calls a node).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zk::NowNs;
using zk::Fail;
using zk::ReadAll;
using zk::WriteAll;

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
  long maxrss_kb = 0;
};

// One child: stdin and stdout on /dev/null (no terminal, so the door runs
// headless), stderr into a log that a failed run is reported with.
Sample RunOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const fs::path& log) {
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int64_t start = NowNs();
  pid_t pid = fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0) _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) Fail(std::string("wait4: ") + std::strerror(errno));
  int64_t end = NowNs();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(argv[0] + " failed (status " + std::to_string(status) + "): " + ReadAll(log));
  }
  Sample s;
  s.wall_ms = double(end - start) / 1e6;
  s.cpu_ms = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  s.maxrss_kb = usage.ru_maxrss;
  return s;
}

void EmptyDirectory(const fs::path& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) Fail("cannot list " + dir.string());
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) != 0) Fail("cannot remove " + (dir / e->d_name).string());
  }
  closedir(d);
}

// Every node but the caller's got exactly one alert, and no other file exists.
void CheckPosted(const fs::path& sem, int nodes, size_t alert_size, const std::string& who) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(sem)) {
    (void)entry;
    ++files;
  }
  if (files != nodes) {
    Fail(who + " left " + std::to_string(files) + " files for " + std::to_string(nodes) + " nodes");
  }
  for (int node = 2; node <= nodes + 1; ++node) {
    fs::path file = sem / ("NODE" + std::to_string(node) + ".RA");
    std::error_code error;
    if (fs::file_size(file, error) != alert_size || error) {
      Fail(who + " did not post one alert to " + file.string());
    }
  }
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t i = size_t(p * double(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

// The first executable of that name on PATH; empty when there is none.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(at, colon - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  return "";
}

// The calls of each system call in the summary `strace -c` writes (and
// "total"): the rows whose first column is a number; calls is the fourth.
std::map<std::string, long> ReadStraceCounts(const fs::path& file) {
  std::map<std::string, long> counts;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    for (size_t at = 0; at < line.size();) {
      size_t start = line.find_first_not_of(' ', at);
      if (start == std::string::npos) break;
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      at = end;
    }
    if (fields.size() < 5 || fields[0].find_first_not_of("0123456789.") != std::string::npos)
      continue;
    counts[fields.back()] = std::atol(fields[3].c_str());
  }
  if (counts.empty()) Fail("no system-call summary in " + file.string());
  return counts;
}

struct Program {
  std::string name;
  std::string label;
  bool posts = true;
  int runs = 0;
};

struct Figure {
  double median_ms, p10_ms, p90_ms, cpu_ms;
  long maxrss_kb;
  int runs;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> node_counts = {1, 4, 16, 64, 250};
  int runs = 100;
  fs::path work = fs::path(ZK_BINARY_DIR) / "whole-run";
  std::string tsv_path;
  std::string zarnik = (fs::path(ZK_BINARY_DIR) / "ZK120LI").string();
  bool count_syscalls = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--nodes=", 0) == 0) {
      node_counts.clear();
      for (size_t at = 8; at < arg.size();) {
        size_t comma = arg.find(',', at);
        if (comma == std::string::npos) comma = arg.size();
        int n = std::atoi(arg.substr(at, comma - at).c_str());
        if (n < 1 || n > 32766) Fail("node counts are 1 to 32766");
        node_counts.push_back(n);
        at = comma + 1;
      }
    } else if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(3, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--work=", 0) == 0) {
      work = arg.substr(7);
    } else if (arg.rfind("--tsv=", 0) == 0) {
      tsv_path = arg.substr(6);
    } else if (arg.rfind("--program=", 0) == 0) {
      zarnik = fs::absolute(arg.substr(10)).string();
    } else if (arg == "--syscalls") {
      count_syscalls = true;
    } else {
      std::fprintf(stderr,
                   "usage: whole_run_bench [--nodes=1,4,16,64,250] [--runs=N] [--work=DIR] "
                   "[--tsv=FILE] [--program=PATH] [--syscalls]\n");
      return 2;
    }
  }

  const fs::path source = ZK_SOURCE_DIR, binary = ZK_BINARY_DIR;
  work = fs::absolute(work);
  if (!tsv_path.empty()) tsv_path = fs::absolute(tsv_path).string();  // before the chdir below
  const fs::path door = work / "door", sem = work / "sem", log = work / "stderr.log";
  fs::remove_all(work);
  fs::create_directories(door);
  fs::create_directories(sem);
  fs::copy_file(source / "examples/ZARNIKT.ANS", door / "ZARNIKT.ANS");
  fs::copy_file(source / "examples/ZARNIKT.ASC", door / "ZARNIKT.ASC");
  // The demo's DOOR.SYS (COM0:, a local node) with the caller on node 1.
  std::string door_sys = ReadAll(source / "examples/demo/DOOR.SYS");
  {
    size_t line4 = 0;
    for (int k = 0; k < 3; ++k) line4 = door_sys.find('\n', line4) + 1;
    size_t end = door_sys.find('\r', line4);
    door_sys.replace(line4, end - line4, "1");
  }
  WriteAll(door / "DOOR.SYS", door_sys);
  if (chdir(door.c_str()) != 0) Fail("cannot enter " + door.string());

  // The children get this environment less any ZK_ setting of the caller's.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZK_", 3) != 0) env.push_back(*e);
  }

  std::vector<Program> programs = {
      {"empty", "empty C++ program", false, runs},
      {"bare", "bare appends (ref_append)", true, runs},
      {"zarnik", "ZK120LI", true, runs},
      {"shell", "POSIX shell loop", true, std::max(5, runs / 10)},
  };
  const std::string shell_script = (source / "bench/whole_run_shell.sh").string();

  if (count_syscalls) {
    const std::string strace = FindOnPath("strace");
    if (strace.empty()) Fail("--syscalls needs strace on PATH");
    if (node_counts.size() < 2) Fail("--syscalls needs two node counts or more");
    const int lo = *std::min_element(node_counts.begin(), node_counts.end());
    const int hi = *std::max_element(node_counts.begin(), node_counts.end());
    if (hi == lo) Fail("--syscalls needs two different node counts");
    // (program, nodes) -> calls of each system call
    std::map<std::pair<std::string, int>, std::map<std::string, long>> counts;
    for (int nodes : {lo, hi}) {
      const std::string count = std::to_string(nodes + 1);
      WriteAll(door / "ZK.CFG", sem.string() + "\r\n" + count + "\r\n");
      EmptyDirectory(sem);
      RunOnce({zarnik, "DOOR.SYS"}, env, log);
      const std::string alert = ReadAll(sem / "NODE2.RA");
      for (const std::string name : {"zarnik", "bare"}) {
        std::vector<std::string> program =
            name == "zarnik" ? std::vector<std::string>{zarnik, "DOOR.SYS"}
                             : std::vector<std::string>{(binary / "bench/ref_append").string(),
                                                        sem.string(), count, "1", alert};
        const fs::path summary = work / ("strace-" + name + "-" + std::to_string(nodes) + ".txt");
        std::vector<std::string> traced = {strace, "-f", "-c", "-o", summary.string()};
        traced.insert(traced.end(), program.begin(), program.end());
        EmptyDirectory(sem);
        RunOnce(traced, env, log);
        CheckPosted(sem, nodes, alert.size(), name);
        counts[{name, nodes}] = ReadStraceCounts(summary);
      }
    }
    EmptyDirectory(sem);
    std::printf("System calls each further node adds (strace -f -c, %d against %d nodes)\n\n", lo,
                hi);
    std::ofstream tsv;
    if (!tsv_path.empty()) {
      tsv.open(tsv_path, std::ios::trunc);
      tsv << "program\tsyscall\tper_node\n";
    }
    for (const std::string name : {"zarnik", "bare"}) {
      const auto& few = counts[{name, lo}];
      const auto& many = counts[{name, hi}];
      auto per_node = [&](const std::string& call) {
        auto before = few.find(call), after = many.find(call);
        long calls = (after == many.end() ? 0 : after->second) -
                     (before == few.end() ? 0 : before->second);
        return double(calls) / double(hi - lo);
      };
      std::printf("%-8s %5.2f:", name == "zarnik" ? "ZK120LI" : "bare", per_node("total"));
      if (tsv.is_open()) tsv << name << "\ttotal\t" << per_node("total") << '\n';
      for (const auto& entry : many) {
        const double per = per_node(entry.first);
        if (entry.first == "total" || per < 0.005) continue;
        std::printf("  %s %.2f", entry.first.c_str(), per);
        if (tsv.is_open()) tsv << name << '\t' << entry.first << '\t' << per << '\n';
      }
      std::printf("\n");
    }
    if (tsv.is_open() && !tsv) Fail("cannot write " + tsv_path);
    return 0;
  }

  std::map<std::pair<std::string, int>, Figure> figures;
  std::printf(
      "Whole runs: a logon on node 1 posting to N nodes, %d runs each (shell %d);\n"
      "NODE files in %s\n\n",
      runs, programs[3].runs, sem.c_str());
  std::printf("%6s  %-26s %9s %9s %9s %9s %9s\n", "nodes", "program", "median", "p10", "p90", "CPU",
              "peak RSS");
  std::printf("%6s  %-26s %9s %9s %9s %9s %9s\n", "", "", "ms", "ms", "ms", "ms", "KiB");
  for (int nodes : node_counts) {
    const std::string count = std::to_string(nodes + 1);
    WriteAll(door / "ZK.CFG", sem.string() + "\r\n" + count + "\r\n");

    // One run of the door first: it gives the alert that the references
    // write, byte for byte, and warms the caches for everyone alike.
    EmptyDirectory(sem);
    RunOnce({zarnik, "DOOR.SYS"}, env, log);
    const std::string alert = ReadAll(sem / "NODE2.RA");
    CheckPosted(sem, nodes, alert.size(), "ZK120LI");

    auto argv_of = [&](const std::string& name) -> std::vector<std::string> {
      if (name == "empty") return {(binary / "bench/ref_empty").string()};
      if (name == "bare")
        return {(binary / "bench/ref_append").string(), sem.string(), count, "1", alert};
      if (name == "zarnik") return {zarnik, "DOOR.SYS"};
      return {"/bin/sh", shell_script, sem.string(), count, "1", alert};
    };

    // A round untimed, so that no program pays for a cold start alone.
    for (const Program& p : programs) {
      EmptyDirectory(sem);
      RunOnce(argv_of(p.name), env, log);
    }
    std::map<std::string, std::vector<Sample>> samples;
    for (int round = 0; round < runs; ++round) {
      // Turn about, starting with another program each round.
      for (size_t k = 0; k < programs.size(); ++k) {
        const Program& p = programs[(k + size_t(round)) % programs.size()];
        if (round >= p.runs) continue;
        EmptyDirectory(sem);
        samples[p.name].push_back(RunOnce(argv_of(p.name), env, log));
        if (p.posts) CheckPosted(sem, nodes, alert.size(), p.label);
      }
    }
    for (const Program& p : programs) {
      const std::vector<Sample>& s = samples[p.name];
      std::vector<double> wall, cpu, rss;
      for (const Sample& x : s) {
        wall.push_back(x.wall_ms);
        cpu.push_back(x.cpu_ms);
        rss.push_back(double(x.maxrss_kb));
      }
      Figure f{Percentile(wall, 0.5), Percentile(wall, 0.1),      Percentile(wall, 0.9),
               Percentile(cpu, 0.5),  long(Percentile(rss, 0.5)), int(s.size())};
      figures[{p.name, nodes}] = f;
      std::printf("%6d  %-26s %9.3f %9.3f %9.3f %9.3f %9ld\n", nodes, p.label.c_str(), f.median_ms,
                  f.p10_ms, f.p90_ms, f.cpu_ms, f.maxrss_kb);
    }
    const Figure& z = figures[{"zarnik", nodes}];
    const Figure& b = figures[{"bare", nodes}];
    const Figure& e = figures[{"empty", nodes}];
    const Figure& sh = figures[{"shell", nodes}];
    std::printf(
        "%6s  ZK120LI %.2fx the bare appends, %.2fx the empty program; bare %.2fx empty, "
        "shell %.1fx empty\n\n",
        "", z.median_ms / b.median_ms, z.median_ms / e.median_ms, b.median_ms / e.median_ms,
        sh.median_ms / e.median_ms);
  }
  EmptyDirectory(sem);

  // How the cost grows: the time each further node adds.
  if (node_counts.size() >= 2) {
    int lo = *std::min_element(node_counts.begin(), node_counts.end());
    int hi = *std::max_element(node_counts.begin(), node_counts.end());
    if (hi > lo) {
      std::printf("Each further node (from %d to %d nodes):", lo, hi);
      for (const Program& p : programs) {
        if (!p.posts) continue;
        double per = (figures[{p.name, hi}].median_ms - figures[{p.name, lo}].median_ms) /
                     double(hi - lo) * 1e3;
        std::printf("  %s %.1f us", p.name.c_str(), per);
      }
      std::printf("\n");
    }
  }

  if (!tsv_path.empty()) {
    std::ofstream tsv(tsv_path, std::ios::trunc);
    tsv << "program\tnodes\tmedian_ms\tp10_ms\tp90_ms\tcpu_ms\tmaxrss_kb\truns\n";
    for (const auto& [key, f] : figures) {
      tsv << key.first << '\t' << key.second << '\t' << f.median_ms << '\t' << f.p10_ms << '\t'
          << f.p90_ms << '\t' << f.cpu_ms << '\t' << f.maxrss_kb << '\t' << f.runs << '\n';
    }
    if (!tsv) Fail("cannot write " + tsv_path);
  }
  return 0;
}
