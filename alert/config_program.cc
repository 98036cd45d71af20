#include "alert/config_program.h"

#include <string>

#include "alert/program.h"
#include "machine/files.h"

namespace zk {

void ConfigProgram(Door& door) {
  door.DoorClearScreen();
  door.DoorSetColor(7, 0);
  door.DoorPrintLine("Zarnik Version " + std::string(kVersionText) +
                     " - Internal Configuration Program.");
  door.DoorPrintLine("");
  // The answers decide where every later run writes: a caller must not be
  // able to give them, so only the sysop's keyboard answers.
  if (!door.local_mode()) door.set_caller_keys(false);
  std::string semaphore_dir, node_count;
  door.DoorInputLine("Path To Semaphore Directory: ", semaphore_dir, 14, 1, 50);
  door.DoorInputLine("Total Number Of Lines/Nodes: ", node_count, 14, 1, 50);
  ReplaceFile("ZK.CFG", semaphore_dir + "\r\n" + node_count + "\r\n");
  door.DoorPrintLine("");
  door.ReturnBBS();
}

}  // namespace zk
