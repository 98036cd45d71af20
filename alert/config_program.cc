#include "alert/config_program.h"

#include <optional>
#include <string>

#include "alert/program.h"
#include "alert/typed_name.h"
#include "machine/files.h"

namespace zk {
namespace {

constexpr int kMostNodes = 32767;
constexpr int kFieldLength = 50;  // the input field of both questions

bool HasControlCharacters(std::string_view answer) {
  for (char c : answer) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

// The answer without the blanks around it.
std::string_view Trimmed(std::string_view answer) {
  size_t start = answer.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  return answer.substr(start, answer.find_last_not_of(' ') - start + 1);
}

}  // namespace

std::string SemaphoreDirProblem(const std::string& answer) {
  if (Trimmed(answer).empty()) return "A directory is needed here: type its path.";
  if (HasControlCharacters(answer)) {
    return "That holds control characters: type the path of a directory.";
  }
  std::optional<std::string> name = SystemNameOfTyped(answer);
  if (!name) {
    return "A letter of " + answer + " has no spelling in this system's file names: give a " +
           "path without it (a link to the directory, say).";
  }
  std::string problem = DirectoryProblem(*name);
  if (problem.empty()) return "";
  return answer + " " + problem + ": give a directory that exists and may be written in.";
}

std::string CutPathProblem() {
  const std::string here = CurrentDirectory();
  return "The path is longer than the 50 characters the field takes, so it was cut: give a "
         "shorter path to the directory (a link to it, say, or a path relative to " +
         here + "), or write it as line 1 of " + ShownPath(ResolveDosPath("ZK.CFG")) +
         " by hand.";
}

int NodeCountOf(const std::string& answer) {
  std::string_view digits = Trimmed(answer);
  if (digits.empty() || digits.size() > 5) return 0;
  int count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    count = count * 10 + (c - '0');
  }
  return count <= kMostNodes ? count : 0;
}

std::string NodeCountProblem(const std::string& answer) {
  if (HasControlCharacters(answer)) {
    return "That holds control characters: type a whole number from 1 to 32767.";
  }
  if (NodeCountOf(answer) > 0) return "";
  return "\"" + answer + "\" is not a whole number from 1 to 32767: type the number of nodes.";
}

std::string CutCountProblem() {
  return "That is longer than the 50 characters the field takes: type a whole number from 1 to "
         "32767.";
}

namespace {

// Asks until the answer can work, saying on the next line why it cannot. An
// answer the field cut (keys dropped when it was full) is refused as cut,
// whatever its first 50 characters name: it is not what was typed.
std::string Ask(Door& door, std::string_view prompt, std::string (*problem_of)(const std::string&),
                std::string (*cut_problem)()) {
  std::string answer;
  for (;;) {
    bool cut = false;
    door.DoorInputLine(prompt, answer, 14, 1, kFieldLength, &cut);
    std::string problem = cut ? cut_problem() : problem_of(answer);
    if (problem.empty()) return answer;
    door.DoorPrintLine(problem);
  }
}

// What an end before ZK.CFG was written leaves, for the sysop's report.
std::string NotWritten(const Platform& platform, bool had_terminal) {
  const std::string config = ShownPath(ResolveDosPath("ZK.CFG"));
  std::string why = had_terminal && !platform.HasTerminal()
                        ? "the terminal of the configuration program went away before both "
                          "questions were answered"
                        : "the configuration program ended before both questions were answered";
  std::string kept = DosFileExists("ZK.CFG") ? "; the old " + config + " was kept as it was"
                                             : "; no " + config + " was written";
  return why + kept;
}

}  // namespace

void ConfigProgram(Door& door, Reporter& reports, const Platform& platform) {
  door.DoorClearScreen();
  door.DoorSetColor(7, 0);
  door.DoorPrintLine("Zarnik Version " + std::string(kVersionText) +
                     " - Internal Configuration Program.");
  door.DoorPrintLine("");
  // The answers decide where every later run writes: a caller must not be
  // able to give them, so only the sysop's keyboard answers.
  if (!door.local_mode()) door.set_caller_keys(false);
  const bool had_terminal = platform.HasTerminal();
  std::string semaphore_dir, node_count;
  try {
    semaphore_dir = Ask(door, "Path To Semaphore Directory: ", SemaphoreDirProblem, CutPathProblem);
    node_count = Ask(door, "Total Number Of Lines/Nodes: ", NodeCountProblem, CutCountProblem);
    // The directory may have gone while the second question was asked.
    for (std::string problem; !(problem = SemaphoreDirProblem(semaphore_dir)).empty();) {
      door.DoorPrintLine(problem);
      semaphore_dir = Ask(door, "Path To Semaphore Directory: ", SemaphoreDirProblem, CutPathProblem);
    }
  } catch (const SessionEnded&) {
    // Alt+X, a hang-up, the time limit or a terminal gone: the screen is gone
    // too, so the sysop learns here what became of ZK.CFG.
    reports.Report(NotWritten(platform, had_terminal));
    throw;
  }
  // Written as this system spells file names; shown as typed.
  const std::string system_dir = SystemNameOfTyped(semaphore_dir).value_or(semaphore_dir);
  ReplaceFile("ZK.CFG", system_dir + "\r\n" + node_count + "\r\n");
  door.DoorPrintLine("");
  const int nodes = NodeCountOf(node_count);
  const std::string written = "ZK.CFG written in " + CurrentDirectory() + ": semaphore directory ";
  const std::string count = ", " + std::to_string(nodes) + (nodes == 1 ? " node" : " nodes");
  door.DoorPrintLine(written + semaphore_dir + count);
  // The screen is gone once the door ends; the sysop reads it there too.
  reports.Report(written + system_dir + count);
  door.ReturnBBS();
}

}  // namespace zk
