// zk-setup: hooks Zarnik into a BBS (install), proves the hook-up (check) and
// takes it out again (remove). Each BBS's part lives in that BBS's folder.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "machine/help_and_version.h"
#include "setup/apply.h"
#include "setup/common.h"
#include "setup/hookup.h"

namespace zk::setup {
namespace {

std::string Usage() {
  // The list of BBS names comes from the registered hook-ups, so a new one appears in the help
  // without an edit here.
  std::string names;
  for (const Hookup* h : Hookups()) names += (names.empty() ? "" : ", ") + std::string(h->Name());
  return "usage: zk-setup install BBS BBS-DIR [--door-dir DIR] [--nodes N] [--dry-run]\n"
         "       zk-setup check BBS BBS-DIR [--door-dir DIR] [--send-test NODE]\n"
         "       zk-setup remove BBS BBS-DIR [--door-dir DIR] [--dry-run]\n"
         "       zk-setup --help | --version\n"
         "  install   hooks Zarnik into the BBS: the door's directory with ZK.CFG and the\n"
         "            templates, and the BBS's own entries; every change is shown first\n"
         "  check     says for each link of the hook-up that it holds or what to do\n"
         "  remove    puts every file install changed back as it was\n"
         "  BBS       one of " +
         names +
         "\n"
         "  BBS-DIR   the BBS's own directory (for ra: the directory its nodes read\n"
         "            NODE<n>.RA from)\n"
         "  --door-dir DIR    the door's directory (default: where the BBS keeps its doors)\n"
         "  --nodes N         the number of nodes, where the BBS's configuration does not say it\n"
         "  --dry-run         shows the changes and makes none\n"
         "  --send-test NODE  also sends a test alert that node's caller sees, the way a\n"
         "                    real one goes\n"
         "Nothing is asked when standard input is not a terminal.\n";
}

int UsageError(const std::string& why) {
  std::fprintf(stderr, "zk-setup: %s\n%s", why.c_str(), Usage().c_str());
  // Exit code 2 marks a wrong command line; runs that fail later return 1 from this file's own
  // error paths.
  return 2;
}

std::string ProgramsDir() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so one byte is held back for it. The link leads to the real
  // executable even when zk-setup was started through a symbolic link: "/opt/zk/bin/zk-setup"
  // gives "/opt/zk/bin".
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "/usr/bin";
  path[n] = 0;
  std::string exe = path;
  return exe.substr(0, exe.rfind('/'));
}

std::string ShareDir(const std::string& programs) {
  // Installed: bin/ beside share/; in a build tree the build keeps share/ beside the programs.
  for (std::string dir : {programs + "/../share/zarnik", programs + "/share/zarnik"}) {
    if (IsDirectory(dir)) return Absolute(dir);
  }
  // With neither directory there, the installed place is answered, so that later messages name the
  // path where the files belong.
  return Absolute(programs + "/../share/zarnik");
}

bool AskYes() {
  std::fputs("Make these changes? [y/N] ", stdout);
  std::fflush(stdout);
  char line[64];
  // End of input counts as no, and so does a bare Enter; just the first character of the answer is
  // looked at.
  if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
  return line[0] == 'y' || line[0] == 'Y';
}

std::string UserName(uid_t uid) {
  struct passwd* pw = getpwuid(uid);
  // A user id without an account entry is still shown, as "uid 1234".
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

// Runs the logon program as the BBS would, with a drop file for a test caller.
int SendTest(const Hookup& hookup, const Context& context, int node) {
  // The test caller is on no node (0, as the door's own local test alert):
  // a caller really on a node keeps what the BBS's store noted of their call
  // (WWIV's call notes), and no node is left out.
  const int from = 0;
  // `node` appears in the messages below and does not choose who gets the alert; the run is built
  // for `from`.
  BbsRun run = hookup.LogonRun(context, from);
  std::printf(
      "Sending a test alert: \"Zarnik Test has just logged into Node %d\", to every node\n"
      "with a caller, node %d among them, the way the BBS runs the door:\n",
      from, node);
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char temp[] = "/tmp/zk-setup-XXXXXX";
  if (mkdtemp(temp) == nullptr) {
    std::printf("zk-setup: a directory for the test drop file cannot be made: %s\n",
                std::strerror(errno));
    return 1;
  }
  const std::string drop = std::string(temp) + "/" + run.drop_file;
  // LogonRun leaves the drop file's path out since it is known only now. It must be the last
  // argument.
  run.argv.push_back(drop);
  // The directory and the drop file are the BBS's user's, as those the BBS writes are.
  std::FILE* f = std::fopen(drop.c_str(), "wb");
  // fclose is checked because buffered text may fail to reach the disk only then. mkdtemp makes
  // the directory for its owner alone, so the mode is widened for the door to get in, and root
  // also hands both over to the BBS's user.
  if (f == nullptr || std::fputs(run.drop_file_text.c_str(), f) < 0 || std::fclose(f) != 0 ||
      chmod(temp, 0755) != 0 ||
      (geteuid() == 0 && (chown(temp, context.uid, context.gid) != 0 ||
                          chown(drop.c_str(), context.uid, context.gid) != 0))) {
    std::printf("zk-setup: %s cannot be written: %s\n", drop.c_str(), std::strerror(errno));
    unlink(drop.c_str());
    rmdir(temp);
    return 1;
  }
  std::string line;
  for (const std::string& a : run.argv) line += " " + ShellQuote(a);
  std::printf("  in %s, as %s:%s\n", run.directory.c_str(), UserName(context.uid).c_str(),
              line.c_str());
  // Without the flush, the door's output could come before these lines when stdout is a pipe or a
  // file.
  std::fflush(stdout);
  // A stop while the door runs waits for it, so that the test drop file goes too.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
  // From here a stop signal stays pending instead of ending zk-setup. The old mask is kept in
  // `before` for the child and for the end of the test.
  sigprocmask(SIG_BLOCK, &stops, &before);
  pid_t pid = fork();
  if (pid == 0) {
    // The signal mask survives fork and execve, so without this the door itself could not be
    // stopped with Ctrl-C.
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // The BBS runs the door as its own user: so does the test, and what the
    // door writes (node files, its report) stays theirs.
    if (geteuid() == 0 && context.uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(context.gid) != 0 || setuid(context.uid) != 0)) {
      // The groups are changed first and the user last, because after setuid the process no longer
      // has the right to change its groups. A failure in any of the three ends the child, so the
      // door does not run as root in place of the BBS's user.
      std::fprintf(stderr, "zk-setup: cannot run as %s: %s\n", UserName(context.uid).c_str(),
                   std::strerror(errno));
      // _exit skips the stdio buffers and exit handlers copied from the parent, which must not run
      // twice.
      _exit(126);
    }
    if (chdir(run.directory.c_str()) != 0) _exit(126);
    // With /dev/null as its input the door cannot wait for keys from the sysop's terminal.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // The pointers refer to strings owned by `run`, which stays unchanged until execve. Both
    // arrays need the closing null pointer, and execve does not write to the strings, so the
    // const_cast does no harm.
    std::vector<char*> argv, envp;
    for (const std::string& a : run.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : run.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // execve does not search PATH, so argv[0] has to be a path. It returns only on failure, and
    // 127 is then the exit code, as in a shell.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  // A failed fork gives -1 and leaves `ran` false, which is reported below as "it did not start".
  const bool ran = pid > 0 && waitpid(pid, &status, 0) == pid;
  // The cleanup stands before every return that follows, so the drop file goes whether the door
  // succeeded, failed or was stopped.
  unlink(drop.c_str());
  rmdir(temp);
  const timespec now{};
  // A zero timeout makes this a poll: it takes a stop signal that arrived during the run, or
  // returns -1 at once. It has to come before the mask is restored, or the pending signal would
  // end zk-setup before its message.
  const int stopped = sigtimedwait(&stops, nullptr, &now);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (stopped > 0) {
    std::printf("zk-setup: stopped; the test drop file was removed\n");
    // The shell's convention for an end by signal: SIGINT, number 2, gives 130.
    return 128 + stopped;
  }
  if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The temporary string with the exit code lives until printf returns, so its c_str() stays
    // valid for the call.
    std::printf("zk-setup: the test alert failed (%s); the door's report is above\n",
                !ran                ? "it did not start"
                : WIFEXITED(status) ? ("exit code " + std::to_string(WEXITSTATUS(status))).c_str()
                                    : "stopped by a signal");
    return 1;
  }
  // Synchronet, WWIV and ENiGMA½ alert only nodes with a caller on: the door
  // cannot say whether anyone saw it, so the sysop is told how to watch it come.
  std::printf(
      "Posted: a caller on node %d sees it as the BBS shows alerts; a node with nobody on it\n"
      "gets nothing on Synchronet, WWIV and ENiGMA½, so log on there first to watch it arrive.\n",
      node);
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Comes before the parsing, so that help and version need no action, BBS or directory.
  if (std::optional<int> answered = AnswerHelpOrVersion("zk-setup", Usage(), args))
    return *answered;
  std::vector<std::string> words;
  std::optional<std::string> door_dir;
  std::optional<int> nodes, send_test;
  bool dry_run = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Reads the word after the option and moves `i` past it, so the loop does not see it again.
    // `into` is set only on success; a missing word, "12x" and 40000 are all refused.
    auto number = [&](std::optional<int>& into) -> bool {
      if (i + 1 >= args.size()) return false;
      const std::string& v = args[++i];
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != 0 || n < 1 || n > 32767) return false;
      into = static_cast<int>(n);
      return true;
    };
    if (a == "--dry-run") {
      dry_run = true;
    } else if (a == "--door-dir") {
      if (i + 1 >= args.size()) return UsageError("--door-dir needs a directory");
      door_dir = args[++i];
    } else if (a == "--nodes") {
      if (!number(nodes)) return UsageError("--nodes needs a whole number from 1 to 32767");
    } else if (a == "--send-test") {
      if (!number(send_test)) return UsageError("--send-test needs a node number from 1 to 32767");
    } else if (a.rfind("--", 0) == 0) {
      // rfind with position 0 tests just the start of the word. A word with a single dash is not
      // caught here and is taken as a plain word.
      return UsageError("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.size() != 3) return UsageError("an action, a BBS and the BBS's directory are needed");
  const std::string& action = words[0];
  if (action != "install" && action != "check" && action != "remove") {
    return UsageError("unknown action " + action);
  }
  const Hookup* hookup = FindHookup(words[1]);
  if (hookup == nullptr) return UsageError("unknown BBS " + words[1]);
  // Options may stand before or after the action, so these combinations can be judged only when
  // all the words are read.
  if (send_test && action != "check") return UsageError("--send-test goes with check");
  if (dry_run && action == "check") return UsageError("--dry-run goes with install and remove");
  if (nodes && action != "install") return UsageError("--nodes goes with install");

  try {
    Context context;
    // The context is filled in order of need: the default door directory comes from bbs_dir, the
    // share directory from the programs' directory, and the BBS's user from the owner file.
    context.bbs_dir = Absolute(words[2]);
    if (!IsDirectory(context.bbs_dir)) {
      throw SetupError(context.bbs_dir + " is not a directory: give the directory " +
                       std::string(hookup->Title()) + " is installed in; nothing was changed");
    }
    context.door_dir = Absolute(door_dir ? *door_dir : hookup->DefaultDoorDir(context.bbs_dir));
    context.programs = ProgramsDir();
    context.share = ShareDir(context.programs);
    context.nodes = nodes;
    // /run/systemd/system exists when systemd is the running init. Installing units needs root as
    // well.
    context.systemd = IsDirectory("/run/systemd/system") && geteuid() == 0;
    const std::string owner_file = hookup->OwnerFile(context.bbs_dir);
    struct stat st;
    if (stat(owner_file.c_str(), &st) != 0) {
      throw SetupError(owner_file + " cannot be read: " + std::strerror(errno) +
                       "; nothing was changed");
    }
    // The owner file's user and group stand for the BBS from here on: the checks, the test run and
    // the ownership test below use them.
    context.uid = st.st_uid;
    context.gid = st.st_gid;

    // Check is handled before the ownership test, so it can also be run by a user who may not
    // install.
    if (action == "check") {
      Findings findings;
      hookup->Check(context, findings);
      for (const Finding& f : findings.list()) {
        if (f.holds) {
          std::printf("holds: %s\n", f.what.c_str());
        } else {
          std::printf("FAILS: %s\n       %s\n", f.what.c_str(), f.fix.c_str());
        }
      }
      int code = findings.AllHold() ? 0 : 1;
      std::printf(code == 0 ? "Every link holds.\n" : "Some links do not hold: see FAILS above.\n");
      if (send_test) {
        std::fflush(stdout);
        std::optional<std::string> cfg = ReadIfThere(Join(context.door_dir, "ZK.CFG"));
        std::vector<std::string> lines = cfg ? SplitLines(*cfg) : std::vector<std::string>{};
        // A missing file, a missing second line or one that is no number counts as 0 nodes, so
        // every --send-test is turned down. With 4 nodes in ZK.CFG, node 5 is refused and node 4
        // goes ahead.
        int count = lines.size() > 1 ? std::atoi(Trim(lines[1]).c_str()) : 0;
        if (*send_test > count) {
          std::printf("zk-setup: ZK.CFG names %d nodes, so node %d gets no alert\n", count,
                      *send_test);
          return 1;
        }
        // A failed test replaces the code of the checks, but a successful one leaves it alone, so
        // a link that does not hold still gives 1.
        if (int sent = SendTest(*hookup, context, *send_test)) code = sent;
      }
      return code;
    }
    // Root may go on for any BBS; anyone else must be the user the BBS runs as.
    if (geteuid() != 0 && geteuid() != context.uid) {
      throw SetupError(std::string(hookup->Title()) + " runs as " + UserName(context.uid) +
                       " (the owner of " + owner_file +
                       "): run zk-setup as that user or as root, so that the files it " +
                       "makes are theirs; nothing was changed");
    }
    Outcome outcome;
    if (action == "install") {
      Plan plan;
      hookup->PlanInstall(context, plan);
      // Without a terminal on standard input no question function is passed, so a script does not
      // hang on a prompt.
      outcome = ApplyPlan(context, plan, hookup->Title(), dry_run, isatty(0) ? AskYes : nullptr);
    } else {
      outcome = UndoInstall(context, hookup->Title(), dry_run);
    }
    std::fputs(outcome.out.c_str(), outcome.exit_code == 0 ? stdout : stderr);
    return outcome.exit_code;
  } catch (const SetupError& e) {
    std::string message = e.what();
    // The ending rests on the rule that SetupError is thrown before anything is changed; code that
    // throws it later would make this message false. Messages that already say so are left as they
    // are.
    if (message.find("nothing was changed") == std::string::npos)
      message += "; nothing was changed";
    std::fprintf(stderr, "zk-setup: %s\n", message.c_str());
    return 1;
  }
}

}  // namespace
}  // namespace zk::setup

int main(int argc, char** argv) {
  return zk::setup::Main(argc, argv);
}
