// Runs the built zk-setup as a sysop does (standard input not a terminal,
// signals at their defaults) on BBS trees made from each BBS's stock files.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/file_test_support.h"

namespace zk::setup::testing {

using zk::testing::ReadFile;
using zk::testing::TempDir;
using zk::testing::WriteFile;

struct SetupRun {
  int exit_code = -1;
  std::string out, err;
};

inline SetupRun ZkSetup(const TempDir& dir, const std::vector<std::string>& args) {
  const std::string path = std::string(ZK_BINARY_DIR) + "/zk-setup";
  const std::string out_file = dir / "zk-setup.out", err_file = dir / "zk-setup.err";
  pid_t pid = fork();
  if (pid == 0) {
    zk::testing::DefaultSignals();
    if (chdir(dir.path().c_str()) != 0) _exit(125);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv = {const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  SetupRun r;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.out = ReadFile(out_file);
  r.err = ReadFile(err_file);
  unlink(out_file.c_str());
  unlink(err_file.c_str());
  return r;
}

// Every file under `root`, path to bytes and mode: what "as it was" means.
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    stat(e.path().c_str(), &st);
    const std::string rel = e.path().string().substr(root.size());
    files[rel] = (e.is_regular_file() ? ReadFile(e.path().string()) : std::string("<dir>")) +
                 "|mode " + std::to_string(st.st_mode & 07777);
  }
  return files;
}

// A copy of a stock file from `folder`/testdata into the tree.
inline void Stock(const std::string& folder, const std::string& name, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  WriteFile(to, ReadFile(std::string(ZK_SOURCE_DIR) + "/" + folder + "/testdata/" + name));
}

// install, a second install, remove: the BBS's files back byte for byte.
inline void ExpectRoundTrip(const TempDir& dir, const std::string& bbs, const std::string& bbs_dir,
                            std::vector<std::string> extra = {}) {
  // The whole test directory: a door's directory may sit beside the BBS's.
  const std::string tree = dir.path();
  const auto before = Snapshot(tree);
  std::vector<std::string> install = {"install", bbs, bbs_dir};
  install.insert(install.end(), extra.begin(), extra.end());
  SetupRun dry = ZkSetup(dir, [&] {
    auto a = install;
    a.push_back("--dry-run");
    return a;
  }());
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("--dry-run: nothing was changed."), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("\n+++ "), std::string::npos) << dry.out;
  EXPECT_EQ(Snapshot(tree), before) << "--dry-run changed files";
  SetupRun first = ZkSetup(dir, install);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(Snapshot(tree), before);
  const auto installed = Snapshot(tree);
  SetupRun second = ZkSetup(dir, install);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("nothing to change"), std::string::npos) << second.out;
  EXPECT_EQ(Snapshot(tree), installed) << "the second install changed files";
  std::vector<std::string> remove = {"remove", bbs, bbs_dir};
  for (size_t i = 0; i + 1 < extra.size(); ++i) {
    if (extra[i] == "--door-dir") remove.insert(remove.end(), {extra[i], extra[i + 1]});
  }
  SetupRun removed = ZkSetup(dir, remove);
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_EQ(Snapshot(tree), before) << "remove did not put every file back";
}

}  // namespace zk::setup::testing
