// ZK120LI and ZK120LO: the same program, built with its own name and alert message.
#include <string>
#include <vector>

#include "alert/program.h"

int main(int argc, char** argv) {
  return zk::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc),
                            {ZK_PROGRAM_NAME, ZK_ALERT_MESSAGE, ZK_POSTS_AFTER_HANG_UP != 0});
}
