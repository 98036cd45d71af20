// Synchronet as the door meets it, for tests: the files a real Synchronet
// 3.22a wrote (tests/data/synchronet, copied from its recordings), its
// node-message reader, and how it shows a message to a plain terminal.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace zk::testing {

inline std::string SynchronetRecording(const std::string& name) {
  std::ifstream in(std::string(ZK_SOURCE_DIR) + "/tests/data/synchronet/" + name, std::ios::binary);
  if (!in) std::abort();
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Synchronet's reader of one node's messages (getnmsg), run at the caller's
// prompts: it locks the node's record and clears the message flag, then
// takes the message file whole under a write lock on all of it and empties
// it. Its locks are open-file-description locks, as Synchronet takes them.
class SynchronetReader {
 public:
  SynchronetReader(std::string node_dab, std::string msg, int node)
      : node_dab_(std::move(node_dab)), msg_(std::move(msg)), at_(off_t(node - 1) * 15) {}

  uint16_t Misc() const {
    unsigned char misc[2] = {0, 0};
    int fd = open(node_dab_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, misc, 2, at_ + 7) != 2) std::abort();
    close(fd);
    return uint16_t(misc[0] | misc[1] << 8);
  }

  // What the caller sees at a prompt: the messages, when the flag says so.
  std::string AtPrompt() { return (Misc() & 0x0800) ? Take() : ""; }

  std::string Take() {
    int fd = open(node_dab_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || !Lock(fd, F_WRLCK, at_, 15)) std::abort();
    unsigned char misc[2];
    if (pread(fd, misc, 2, at_ + 7) != 2) std::abort();
    misc[1] &= ~0x08;
    if (pwrite(fd, misc, 2, at_ + 7) != 2) std::abort();
    Lock(fd, F_UNLCK, at_, 15);
    close(fd);

    std::string shown;
    fd = open(msg_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return shown;
    if (!Lock(fd, F_WRLCK, 0, 0)) std::abort();
    char chunk[4096];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) shown.append(chunk, size_t(n));
    if (ftruncate(fd, 0) != 0) std::abort();
    close(fd);
    return shown;
  }

 private:
  static bool Lock(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, F_OFD_SETLKW, &lock) == 0;
  }

  std::string node_dab_, msg_;
  off_t at_;
};

// A node message as Synchronet shows it to a caller on a plain terminal
// (recorded): its Ctrl-A codes taken out, every other byte as it is.
inline std::string ShownOnPlainTerminal(const std::string& message) {
  std::string shown;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\x01') {
      ++i;
    } else {
      shown += message[i];
    }
  }
  return shown;
}

}  // namespace zk::testing
