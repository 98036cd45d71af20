// Arbitrary ZK.CFG, ZARNIKT.ANS and ZARNIKT.ASC in the current directory, read
// as the program reads them. Whatever they hold, the answer is a
// configuration or none, and a template of six lines without line ends, or
// missing, or invalid; never a crash or a hang. Node file names are built
// from the configured directory and a number only.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "alert/posting.h"
#include "machine/files.h"

namespace {

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "configuration and template: %s\n", what);
  std::abort();
}

// A temporary directory of our own, made once; the fuzzer's own files are
// relative to the directory it started in, so each input goes there and back.
const std::string& Directory() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/zkcfg-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    return std::string(pattern);
  }();
  // Registered after the name exists, so it runs before the name goes.
  static const bool removed_at_exit =
      std::atexit([] {
        for (const char* name : {"/ZK.CFG", "/ZARNIKT.ANS", "/ZARNIKT.ASC"}) {
          unlink((Directory() + name).c_str());
        }
        rmdir(Directory().c_str());
      }) == 0;
  (void)removed_at_exit;
  return dir;
}

class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : back_(open(".", O_RDONLY | O_DIRECTORY)) {
    if (back_ < 0 || chdir(dir.c_str()) != 0) std::abort();
  }
  ~InDirectory() {
    if (fchdir(back_) != 0) std::abort();
    close(back_);
  }

 private:
  int back_;
};

// Writes the file, or leaves it out when the fuzzer says so.
void Lay(FuzzedDataProvider& provider, const char* name) {
  unlink(name);
  if (!provider.ConsumeBool()) return;
  std::string bytes = provider.ConsumeRandomLengthString(1 << 16);
  std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InDirectory here(Directory());
  FuzzedDataProvider provider(data, size);
  Lay(provider, "ZK.CFG");
  Lay(provider, "ZARNIKT.ASC");
  Lay(provider, "ZARNIKT.ANS");

  try {
    if (std::optional<zk::SiteConfig> config = zk::ReadSiteConfig()) {
      Expect(config->semaphore_dir.find_first_of("\r\n") == std::string::npos,
             "a line end in the semaphore directory");
      for (int16_t node : {int16_t(1), config->node_count, int16_t(32767)}) {
        std::string name = zk::NodeFileName(config->semaphore_dir, node);
        std::string tail = "\\NODE" + std::to_string(node) + ".RA";
        Expect(name == config->semaphore_dir + tail, "a node file outside the directory");
      }
    }
    zk::AlertTemplate t = zk::ReadAlertTemplate();
    if (t.status == zk::TemplateCheck::kOk) {
      Expect(t.lines.size() == 6, "a template of other than six lines");
      for (const std::string& line : t.lines) {
        // A lone CR belongs to its line (art that draws over it); a LF never does.
        Expect(line.find('\n') == std::string::npos, "a line end in a template line");
      }
    } else {
      Expect(t.lines.empty(), "lines kept from a template that is not used");
    }
  } catch (const zk::IoError&) {
    // A file that cannot be opened or read is reported; nothing to check.
  }
  return 0;
}
