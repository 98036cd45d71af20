// The alert a test expects, built from a template's lines independently of
// the door's own builder, so that a fault there shows.
#pragma once

#include <string>
#include <vector>

namespace zk::testing {

// The first six CR LF lines of a template file's bytes.
inline std::vector<std::string> TemplateLines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (size_t start = 0; lines.size() < 6 && start <= bytes.size();) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The lines with CR LF after each, the third followed by name, message, node.
inline std::string ExpectedAlert(const std::vector<std::string>& lines, const std::string& name,
                                 const std::string& message, const std::string& node) {
  std::string alert;
  for (size_t k = 0; k < lines.size(); ++k) {
    alert += lines[k] + (k == 2 ? name + message + node : "") + "\r\n";
  }
  return alert;
}

}  // namespace zk::testing
