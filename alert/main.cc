// ZK120LI and ZK120LO: the same program, built with its own name and alert message.
#include <string>

#include "alert/program.h"

int main(int argc, char** argv) {
  // A BBS passes the drop-file path as one argument; a shell may split it.
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return zk::RunProgram(tail, {ZK_PROGRAM_NAME, ZK_ALERT_MESSAGE, ZK_POSTS_AFTER_HANG_UP != 0});
}
