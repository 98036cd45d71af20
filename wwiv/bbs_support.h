// A WWIV BBS tree made from the files a real WWIV 5.9 wrote (config.json,
// instance.dat), and a reader of instance messages that behaves as WWIV's:
// it takes msg*.json in name order (case-blind), deletes each file before it
// parses it, and may run at any moment.
#pragma once

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/file_test_support.h"
#include "wwiv/instance_record.h"

namespace zk::testing {

inline const std::string kWwivData = ZK_SOURCE_DIR "/tests/data/wwiv";

// A parsed instance message, as WWIV's reader takes it.
struct InstanceMessage {
  std::string file;
  std::string type;
  int from_instance = -1;
  int dest_inst = -1;
  std::string message;
  bool parsed = false;
};

// Decodes the flat JSON object the store writes: the string and number
// fields, escapes as JSON has them (\uXXXX below 256 as the byte).
inline InstanceMessage ParseInstanceMessage(const std::string& json) {
  InstanceMessage m;
  auto string_field = [&json](const std::string& key, std::string* out) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return false;
    at = json.find('"', at + key.size() + 3);
    if (at == std::string::npos) return false;
    std::string s;
    for (++at; at < json.size() && json[at] != '"'; ++at) {
      char c = json[at];
      if (c == '\\') {
        if (++at >= json.size()) return false;
        c = json[at];
        if (c == 'r') c = '\r';
        else if (c == 'n') c = '\n';
        else if (c == 't') c = '\t';
        else if (c == 'u') {
          if (at + 4 >= json.size()) return false;
          c = char(std::stoi(json.substr(at + 1, 4), nullptr, 16));
          at += 4;
        }
      }
      s += c;
    }
    if (at >= json.size()) return false;
    *out = s;
    return true;
  };
  auto number_field = [&json](const std::string& key, int* out) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return false;
    *out = std::atoi(json.c_str() + at + key.size() + 3);
    return true;
  };
  m.parsed = json.size() > 2 && json.front() == '{' && json.back() == '}' &&
             string_field("message_type", &m.type) && string_field("message", &m.message) &&
             number_field("from_instance", &m.from_instance) &&
             number_field("dest_inst", &m.dest_inst);
  return m;
}

inline bool IsMessageFileName(std::string name) {
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name.size() >= 8 && name.compare(0, 3, "msg") == 0 &&
         name.compare(name.size() - 5, 5, ".json") == 0;
}

// One pass of WWIV's reader over a scratch directory.
inline std::vector<InstanceMessage> TakeInstanceMessages(const std::string& scratch) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch, ec)) {
    if (IsMessageFileName(e.path().filename().string())) {
      names.push_back(e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<InstanceMessage> taken;
  for (const std::string& name : names) {
    const std::string path = scratch + "/" + name;
    // A file it cannot open now is left for the next pass, as WWIV leaves it.
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::filesystem::remove(path, ec);  // before parsing, as WWIV does
    InstanceMessage m = ParseInstanceMessage(bytes);
    m.file = name;
    if (!m.parsed) m.message = bytes;
    taken.push_back(m);
  }
  return taken;
}

// What WWIV 5.9 sends its caller for a "user" message at a prompt, as the
// recordings show it: two line ends, the label, the text as WWIV's output
// takes it, its own line end and a blank line and one more, then the
// prompt's line again. WWIV's output eats its codes: `|` with a colour
// number or `#` and a digit, `|@` and a letter (a macro), `|{...}`, `|[`
// movements; its heart code (3) with the byte after it, its macro code (15)
// with the two after it (either byte kept only when it ends the text); and
// it sends each LF as CR LF, the first after the label with a colour reset
// before it.
inline std::string WwivShows(const std::string& text, const std::string& prompt) {
  const std::string reset = "\x1b[0;37;40m";
  std::string out = "\r\r\n\r\r\n\x1b[0;31;40;1m[SYSTEM ANNOUNCEMENT] \x1b[34m> \x1b[33m";
  bool reset_due = true;
  auto put = [&](char c) {
    if (c == '\n') {
      if (reset_due) out += reset;
      reset_due = false;
      out += "\r\n";
    } else {
      out += c;
    }
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '|' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (std::isdigit(static_cast<unsigned char>(next))) {
        i += 2;
        if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      } else if (next == '#') {
        i += 2;
        if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      } else if (next == '@') {
        i += 3;
      } else if (next == '{') {
        const size_t end = text.find('}', i);
        i = end == std::string::npos ? text.size() : end + 1;
      } else if (next == '[') {
        i += 2;
        while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) ||
                                   text[i] == ';')) {
          ++i;
        }
        if (i < text.size() && std::strchr("ABCDHJK", text[i])) ++i;
      } else {
        put(c);
        ++i;
      }
    } else if (c == '\x03' || c == '\x0f') {
      const size_t eaten = c == '\x03' ? 2 : 3;
      if (i + eaten > text.size()) put(c);  // ends the text: sent as it is
      i += eaten;
    } else {
      put(c);
      ++i;
    }
  }
  for (int i = 0; i < 2; ++i) {
    put('\r');
    put('\n');
  }
  return out + "\r\r\n" + prompt;
}

// WWIV's main prompt as the recordings show it after a message.
inline const std::string kWwivPrompt =
    "\x1b[0;34;40;1m[\x1b[0;37;40m1\x1b[0;34;40;1m] [\x1b[36mGeneral\x1b[34m]\x1b[31m:\x1b[0;37;40m ";

// <root>: config.json as WWIV wrote it, data/instance.dat, a scratch
// directory for each of `nodes` nodes.
class WwivTree {
 public:
  explicit WwivTree(int nodes = 4) {
    std::filesystem::copy_file(kWwivData + "/config.json", root_ / "config.json");
    std::filesystem::create_directories(root_ / "data");
    for (int n = 1; n <= nodes; ++n) {
      std::filesystem::create_directories(Scratch(n));
      std::filesystem::create_directories(Temp(n));
    }
  }
  const std::string& path() const { return root_.path(); }
  std::string Scratch(int node) const { return root_ / ("e/" + std::to_string(node) + "/scratch"); }
  std::string Temp(int node) const { return root_ / ("e/" + std::to_string(node) + "/temp"); }
  std::string InstanceDat() const { return root_ / "data/instance.dat"; }
  // Replaced whole, as WWIV rewrites a record in place.
  void SetInstances(const std::string& bytes) const {
    WriteFile(InstanceDat() + ".new", bytes);
    std::filesystem::rename(InstanceDat() + ".new", InstanceDat());
  }
  void SetRecordedInstances(const std::string& which) const {
    SetInstances(ReadFile(kWwivData + "/instance.dat." + which));
  }

 private:
  TempDir root_;
};

// The recorded door32.sys WWIV wrote for Jade on node 2 (LF line ends, comm
// type 0, socket 4), with the handle, the name and the node changed.
inline std::string WwivDoor32(const std::string& handle, const std::string& name, int node) {
  std::vector<std::string> lines;
  std::string text = ReadFile(kWwivData + "/e2-temp/door32.sys");
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines[1] = handle;
  lines[5] = name;
  lines[6] = name;
  lines[10] = std::to_string(node);
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace zk::testing
