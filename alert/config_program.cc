#include "alert/config_program.h"

#include <string>

#include "alert/program.h"
#include "machine/files.h"

namespace zk {
namespace {

constexpr int kMostNodes = 32767;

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
  std::string problem = DirectoryProblem(answer);
  if (problem.empty()) return "";
  return answer + " " + problem + ": give a directory that exists and may be written in.";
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

namespace {

// Asks until the answer can work, saying on the next line why it cannot.
std::string Ask(Door& door, std::string_view prompt,
                std::string (*problem_of)(const std::string&)) {
  std::string answer;
  for (;;) {
    door.DoorInputLine(prompt, answer, 14, 1, 50);
    std::string problem = problem_of(answer);
    if (problem.empty()) return answer;
    door.DoorPrintLine(problem);
  }
}

}  // namespace

void ConfigProgram(Door& door, Reporter& reports) {
  door.DoorClearScreen();
  door.DoorSetColor(7, 0);
  door.DoorPrintLine("Zarnik Version " + std::string(kVersionText) +
                     " - Internal Configuration Program.");
  door.DoorPrintLine("");
  // The answers decide where every later run writes: a caller must not be
  // able to give them, so only the sysop's keyboard answers.
  if (!door.local_mode()) door.set_caller_keys(false);
  std::string semaphore_dir = Ask(door, "Path To Semaphore Directory: ", SemaphoreDirProblem);
  std::string node_count = Ask(door, "Total Number Of Lines/Nodes: ", NodeCountProblem);
  ReplaceFile("ZK.CFG", semaphore_dir + "\r\n" + node_count + "\r\n");
  door.DoorPrintLine("");
  const int nodes = NodeCountOf(node_count);
  std::string written = "ZK.CFG written in " + CurrentDirectory() + ": semaphore directory " +
                        semaphore_dir + ", " + std::to_string(nodes) +
                        (nodes == 1 ? " node" : " nodes");
  door.DoorPrintLine(written);
  // The screen is gone once the door ends; the sysop reads it there too.
  reports.Report(written);
  door.ReturnBBS();
}

}  // namespace zk
