#include "machine/report.h"

#include <string>

#include "machine/windows/handles.h"

namespace zk {
namespace {

void WriteAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), DWORD(bytes.size()), &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

// A console is cleared through its own calls; a file or pipe gets no codes.
void ClearConsole(HANDLE h) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(h, &info)) return;
  DWORD cells = DWORD(info.dwSize.X) * DWORD(info.dwSize.Y), done = 0;
  COORD home{0, 0};
  FillConsoleOutputCharacterA(h, ' ', cells, home, &done);
  FillConsoleOutputAttribute(h, 7, cells, home, &done);
  SetConsoleTextAttribute(h, 7);
  SetConsoleCursorPosition(h, home);
}

}  // namespace

void ShowOnLocalConsole(const std::string& device, bool stdout_is_line, std::string_view line) {
  HANDLE h = GetStdHandle(stdout_is_line ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  HANDLE own = INVALID_HANDLE_VALUE;
  if (!device.empty()) {
    // The console is the only local screen there is: CON names it.
    std::string name = _stricmp(device.c_str(), "CON") == 0 ? "CONOUT$" : device;
    own = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (own != INVALID_HANDLE_VALUE) h = own;
  }
  ClearConsole(h);
  std::string text = "\r\n";
  text += line;
  text += "\r\n";
  WriteAll(h, text);
  if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
}

void ReportFailure(std::string_view program, std::string_view message) {
  std::string text(program);
  text += ": ";
  text += message;
  text += "\r\n";
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), text);
}

}  // namespace zk
