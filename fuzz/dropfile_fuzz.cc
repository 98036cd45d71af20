// Arbitrary bytes as a drop file of each kind: written to a file named as the
// BBS names it, then read as the program reads it and turned into the door
// kit's tables and an alert. A short file is an IoError naming the file, which
// is fine; a crash, a hang or another kind than the name says is not.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "alert/dropfile.h"
#include "alert/posting.h"
#include "alert/program.h"
#include "doorkit/door.h"
#include "machine/files.h"

namespace {

struct Kind {
  const char* name;
  int16_t type;
};
constexpr Kind kKinds[] = {
    {"DORINFO1.DEF", 1}, {"DOOR.SYS", 2},     {"INFO.BBS", 3},    {"CALLINFO.BBS", 4},
    {"SFDOORS.DAT", 5},  {"CHAIN.TXT", 6},    {"PCBOARD.SYS", 7}, {"DOOR32.SYS", zk::kDoor32Sys},
    {"door.sys", 2},     {"dorinfo3.def", 1},
};

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "drop file: %s\n", what);
  std::abort();
}

// One directory for the whole run, short enough that every name fits in 64.
const std::string& Directory() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/zkdf-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    return std::string(pattern);
  }();
  // Registered after the name exists, so it runs before the name goes; each
  // input removes its own file.
  static const bool removed_at_exit = std::atexit([] { rmdir(Directory().c_str()); }) == 0;
  (void)removed_at_exit;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const Kind& kind = kKinds[provider.ConsumeIntegralInRange<size_t>(0, std::size(kKinds) - 1)];
  const std::string bytes = provider.ConsumeRemainingBytesAsString();
  const std::string path = Directory() + "/" + kind.name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  try {
    zk::DropFile drop = zk::ReadDropFile(path);
    Expect(drop.BbsType == kind.type, "the kind is not the one the name says");
    Expect(drop.DropFileRead, "a recognised file was not read");
    // What the program does next with the fields: none of it may fail.
    zk::CallerInfo info = drop.info;
    zk::ProperCase(info.CallerName);
    zk::DoorTables tables = zk::MakeDoorTables(info, 0);
    Expect(tables.S(24).size() == 80, "the title is not 80 characters");
    std::vector<std::string> lines(6, "line");
    std::string alert =
        zk::BuildAlert(lines, info.CallerName, " has just logged into Node ", info.NodeText);
    Expect(alert.find(info.CallerName) != std::string::npos, "the name is not in the alert");
    zk::RoundTo16(info.NodeText);
    zk::ParseInt(info.PortText);
    zk::ParseInt(info.EmulationText);
    zk::ParseInt(info.MinutesText);
  } catch (const zk::IoError& e) {
    Expect(std::string(e.what()).find(kind.name) != std::string::npos,
           "the report does not name the file");
  }
  unlink(path.c_str());
  return 0;
}
