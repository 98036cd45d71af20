// What the Windows tests of the file layer share.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zk {

// The whole content of a file, byte for byte.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace zk
