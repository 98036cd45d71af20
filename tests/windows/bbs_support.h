// A BBS on Windows, as far as a door sees one: a door directory with ZK.CFG,
// the templates and a semaphore directory; callers on loopback TCP sockets;
// the door started with CreateProcess, the caller's socket inherited and
// named in its DOOR32.SYS (or on standard input and output), the rest of the
// environment as the BBS's own.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zk::testing {

namespace fs = std::filesystem;

// The directory of the running test program; the programs under test and
// testdata/ (drop files, templates) lie beside it.
fs::path ProgramDir();
fs::path TestData();

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A TCP connection over loopback: the BBS's end (accepted, made inheritable
// for the door) and the caller's end.
struct Connection {
  Connection();
  ~Connection();
  SOCKET bbs = INVALID_SOCKET;
  SOCKET caller = INVALID_SOCKET;
  void CloseCaller();
  // Everything the caller receives until the BBS's end closes or `until`
  // appears or `ms` pass.
  std::string Receive(const std::string& until = "", int ms = 20000);
};

struct Door {
  PROCESS_INFORMATION process{};
  HANDLE output = INVALID_HANDLE_VALUE;  // files for standard output and error
  HANDLE error = INVALID_HANDLE_VALUE;
  fs::path output_path, error_path;
};

struct DoorStart {
  std::string program;  // ZK120LI or ZK120LO
  std::vector<std::string> args;
  fs::path dir;                               // the current directory
  SOCKET stdio = INVALID_SOCKET;              // the caller on standard input and output
  std::vector<SOCKET> inherited = {};         // handles the door inherits
  std::map<std::string, std::string> env = {};  // settings added for this door
};

Door StartDoor(const DoorStart& start);

struct DoorEnd {
  DWORD exit_code = 0;
  bool ended = false;  // within the time given
  std::string out, err;
};

DoorEnd WaitDoor(Door& door, DWORD ms = 60000);

}  // namespace zk::testing
