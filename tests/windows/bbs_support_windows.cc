#include "tests/windows/bbs_support.h"

#include <ws2tcpip.h>

#include <fstream>
#include <sstream>

namespace zk::testing {
namespace {

struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

void Inheritable(HANDLE h, bool on) {
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, on ? HANDLE_FLAG_INHERIT : 0);
}

HANDLE CreateOutputFile(const fs::path& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  return "\"" + arg + "\"";
}

}  // namespace

fs::path ProgramDir() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path();
}

fs::path TestData() {
  return ProgramDir() / "testdata";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TempDir::TempDir() {
  static int count = 0;
  path_ = fs::temp_directory_path() /
          ("zk-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Connection::Connection() {
  static Winsock winsock;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  caller = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address);
  bbs = accept(listener, nullptr, nullptr);
  closesocket(listener);
  Inheritable(reinterpret_cast<HANDLE>(caller), false);
}

Connection::~Connection() {
  if (bbs != INVALID_SOCKET) closesocket(bbs);
  CloseCaller();
}

void Connection::CloseCaller() {
  if (caller != INVALID_SOCKET) closesocket(caller);
  caller = INVALID_SOCKET;
}

std::string Connection::Receive(const std::string& until, int ms) {
  std::string got;
  ULONGLONG deadline = GetTickCount64() + ms;
  while (caller != INVALID_SOCKET) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(caller, &readable);
    timeval wait{0, int(std::min<ULONGLONG>(deadline - now, 200) * 1000)};
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
    char buffer[4096];
    int n = recv(caller, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, n);
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  return got;
}

Door StartDoor(const DoorStart& start) {
  Door door;
  static int count = 0;
  std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count);
  door.output_path = fs::temp_directory_path() / ("zk-door-out-" + tag);
  door.error_path = fs::temp_directory_path() / ("zk-door-err-" + tag);
  door.output = CreateOutputFile(door.output_path);
  door.error = CreateOutputFile(door.error_path);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &sa, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = null;
  info.hStdOutput = door.output;
  info.hStdError = door.error;
  if (start.stdio != INVALID_SOCKET) {
    info.hStdInput = info.hStdOutput = reinterpret_cast<HANDLE>(start.stdio);
    Inheritable(info.hStdInput, true);
  }
  for (SOCKET s : start.inherited) Inheritable(reinterpret_cast<HANDLE>(s), true);

  std::string command = Quoted((ProgramDir() / (start.program + ".exe")).string());
  for (const std::string& arg : start.args) command += " " + Quoted(arg);
  std::wstring wide(command.begin(), command.end());

  // The BBS's environment, with the settings of this door added.
  std::wstring environment;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    std::string name(entry.begin(), entry.begin() + std::min(entry.find(L'='), entry.size()));
    if (name.rfind("ZK_", 0) == 0) continue;
    environment += entry;
    environment.push_back(L'\0');
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : start.env) {
    environment += std::wstring(name.begin(), name.end()) + L"=" +
                   std::wstring(value.begin(), value.end());
    environment.push_back(L'\0');
  }
  environment.push_back(L'\0');

  CreateProcessW(nullptr, wide.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                 environment.data(), start.dir.c_str(), &info, &door.process);
  for (SOCKET s : start.inherited) Inheritable(reinterpret_cast<HANDLE>(s), false);
  if (start.stdio != INVALID_SOCKET) Inheritable(reinterpret_cast<HANDLE>(start.stdio), false);
  CloseHandle(null);
  return door;
}

DoorEnd WaitDoor(Door& door, DWORD ms) {
  DoorEnd end;
  if (!door.process.hProcess) return end;
  end.ended = WaitForSingleObject(door.process.hProcess, ms) == WAIT_OBJECT_0;
  if (!end.ended) {
    TerminateProcess(door.process.hProcess, 99);
    WaitForSingleObject(door.process.hProcess, INFINITE);
  }
  GetExitCodeProcess(door.process.hProcess, &end.exit_code);
  CloseHandle(door.process.hProcess);
  CloseHandle(door.process.hThread);
  door.process = {};
  CloseHandle(door.output);
  CloseHandle(door.error);
  end.out = ReadFile(door.output_path);
  end.err = ReadFile(door.error_path);
  std::error_code ec;
  fs::remove(door.output_path, ec);
  fs::remove(door.error_path, ec);
  return end;
}

}  // namespace zk::testing
