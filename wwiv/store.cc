#include "alert/wwiv_store.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "machine/files.h"
#include "machine/signals.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFlagsAt = 4;
constexpr size_t kUserAt = 2;
constexpr size_t kStartedAt = 16;
constexpr uint16_t kOnline = 0x0001;
constexpr int kMessageNames = 1000;  // msg000.json .. msg999.json

// A whole small file; IoError naming it.
std::string ReadWhole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw IoError("cannot open", path, std::strerror(errno));
  std::string bytes;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  const bool failed = std::ferror(f);
  const int error = errno;
  std::fclose(f);
  if (failed) throw IoError("cannot read", path, std::strerror(error));
  return bytes;
}

// Just enough JSON to take config.json's strings: values are walked over,
// the strings of the object "config" are kept.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}

  // False when the text is no JSON object.
  bool Read(std::string* scratch_format, std::string* data_dir) {
    scratch_ = scratch_format;
    data_ = data_dir;
    return Value(0) && (Blank(), at_ == text_.size());
  }

 private:
  void Blank() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_])) ++at_;
  }
  bool Take(char c) {
    Blank();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    std::string s;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        c = text_[at_++];
        switch (c) {
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            if (at_ + 4 > text_.size()) return false;
            const unsigned long code = std::strtoul(std::string(text_.substr(at_, 4)).c_str(),
                                                    nullptr, 16);
            at_ += 4;
            c = code < 0x80 ? char(code) : '?';  // no path needs more
            break;
          }
          default: break;  // " \ / stand for themselves
        }
      }
      s += c;
    }
    if (!Take('"')) return false;
    if (out) *out = s;
    return true;
  }
  // depth 0 is the whole file, 1 its members, 2 those of "config".
  bool Value(int depth, bool in_config = false) {
    Blank();
    if (at_ >= text_.size() || depth > 64) return false;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      if (Take('}')) return true;
      do {
        std::string key;
        if (!String(&key) || !Take(':')) return false;
        if (in_config && depth == 1 && text_.substr(SkipBlank(), 1) == "\"") {
          std::string* keep = key == "scratchdir_format" ? scratch_
                              : key == "datadir"         ? data_
                                                         : nullptr;
          if (!String(keep ? keep : nullptr)) return false;
        } else if (!Value(depth + 1, depth == 0 && key == "config")) {
          return false;
        }
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++at_;
      if (Take(']')) return true;
      do {
        if (!Value(depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') return String(nullptr);
    // A number, true, false or null.
    const size_t start = at_;
    while (at_ < text_.size() && !std::strchr(",}] \t\r\n", text_[at_])) ++at_;
    return at_ > start;
  }
  size_t SkipBlank() {
    Blank();
    return at_;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string* scratch_ = nullptr;
  std::string* data_ = nullptr;
};

std::string Joined(const std::string& root, const std::string& path) {
  if (!path.empty() && (path[0] == '/' || fs::path(path).is_absolute())) return path;
  return root + "/" + path;
}

uint16_t U16(const std::string& r, size_t at) {
  return uint16_t(uint8_t(r[at]) | uint8_t(r[at + 1]) << 8);
}

uint32_t U32(const std::string& r, size_t at) {
  return uint32_t(U16(r, at)) | uint32_t(U16(r, at + 2)) << 16;
}

// The name in lower case: WWIV matches message names in any case.
std::string Folded(std::string name) {
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// A name WWIV's reader takes as a message: msg*.json in any case.
bool IsMessageName(const std::string& name) {
  const std::string folded = Folded(name);
  return folded.size() >= 8 && folded.compare(0, 3, "msg") == 0 &&
         folded.compare(folded.size() - 5, 5, ".json") == 0;
}

// Our names, msg000.json to msg999.json: three digits always, so that they
// sort in the order of their numbers, as WWIV's reader takes them (by name,
// as strcmp orders names). WWIV's own writer names its messages msg0.json,
// msg1.json and on; the two never share a name below msg100.json.
std::string MessageName(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "msg%03d.json", k);
  return name;
}

// True when the line holds nothing but SGR colour codes (or nothing).
bool OnlyColours(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[') return false;
    size_t end = i + 2;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) ||
                                 line[end] == ';')) {
      ++end;
    }
    if (end >= line.size() || line[end] != 'm') return false;
    i = end + 1;
  }
  return true;
}

bool IsTemporaryName(const std::string& name) {
  return name.size() > 8 && name.compare(0, 4, ".zk-") == 0 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// A message's temporary name, once the message is linked into place. On
// Windows a name cannot be removed while WWIV's reader has the file open
// under its other name, which lasts a moment: tried again for a while.
void RemoveTemporary(const std::string& path) {
  std::error_code ec;
  for (int tries = 0; !fs::remove(path, ec) && ec && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TemporaryName(const std::string& dir) {
  thread_local std::mt19937_64 random{std::random_device{}() ^ uint64_t(std::time(nullptr))};
  char name[40];
  std::snprintf(name, sizeof name, "/.zk-%016llx.tmp", static_cast<unsigned long long>(random()));
  return dir + name;
}

// Creates a new file of a temporary name in dir with the bytes; its path.
std::string WriteNew(const std::string& dir, std::string_view bytes) {
  std::string path;
  std::FILE* f = nullptr;
  // "x": never onto a file that is there, whoever made it.
  for (int tries = 0; !f && tries < 8; ++tries) {
    path = TemporaryName(dir);
    f = std::fopen(path.c_str(), "wbx");
    if (!f && errno != EEXIST) break;
  }
  if (!f) throw IoError("cannot create", path, std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int error = errno;
  if (std::fclose(f) != 0 || !written) {
    const int reason = written ? errno : error;
    std::remove(path.c_str());
    throw IoError("cannot write", path, std::strerror(reason));
  }
  return path;
}

}  // namespace

std::optional<std::string> WwivRootFromEnvironment() {
  const char* root = std::getenv("ZK_WWIV");
  if (!root || !*root) return std::nullopt;
  return std::string(root);
}

WwivBoard::WwivBoard(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  const std::string path = root_ + "/config.json";
  const std::string text = ReadWhole(path);
  if (!ConfigReader(text).Read(&scratch_format_, &data_dir_)) {
    throw IoError(path, "is not the config.json of a WWIV BBS (no JSON object)");
  }
}

std::string WwivBoard::ScratchDir(int node) const {
  std::string dir = scratch_format_;
  for (size_t at; (at = dir.find("%n")) != std::string::npos;) {
    dir.replace(at, 2, std::to_string(node));
  }
  return Joined(root_, dir);
}

std::string WwivBoard::InstanceFile() const {
  return Joined(root_, data_dir_) + "/instance.dat";
}

std::vector<std::optional<WwivInstance>> WwivBoard::ReadInstances() const {
  const std::string table = ReadWhole(InstanceFile());
  std::vector<std::optional<WwivInstance>> nodes;
  for (size_t at = 0; at + kInstanceRecordSize <= table.size(); at += kInstanceRecordSize) {
    const std::string r = table.substr(at, kInstanceRecordSize);
    WwivInstance n;
    n.online = U16(r, kFlagsAt) & kOnline;
    n.user = int16_t(U16(r, kUserAt));
    n.started = U32(r, kStartedAt);
    nodes.push_back(n);
  }
  return nodes;
}

std::string ShownAsTyped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // WWIV's heart code takes the byte after it as a colour, its macro code
    // the two after it, wherever they stand: neither byte can reach the
    // caller, so each is shown as it is written for a key typed with Ctrl.
    if (text[i] == kWwivHeart) {
      out += "^C";
      continue;
    }
    if (text[i] == kWwivMacro) {
      out += "^O";
      continue;
    }
    out += text[i];
    if (text[i] == '|' && i + 1 < text.size() &&
        std::strchr("0123456789#@{[", text[i + 1]) && text[i + 1] != '\0') {
      out += " \b";
    }
  }
  return out;
}

std::string InstanceMessageText(std::string_view alert) {
  std::string text = ShownAsTyped(alert);
  // Cut the line ends from the end, and with them every last line that
  // shows nothing (colour codes alone); those codes are kept.
  std::string codes;
  for (;;) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t start = text.find_last_of('\n') == std::string::npos ? 0
                                                                      : text.find_last_of('\n') + 1;
    if (start == 0 || !OnlyColours(std::string_view(text).substr(start))) break;
    codes = text.substr(start) + codes;
    text.erase(start);
  }
  return text + codes;
}

std::string InstanceMessageJson(int from_instance, int from_user, int dest_instance,
                                int64_t daten, std::string_view text) {
  std::string json = "{\"message_type\": \"user\", \"from_instance\": " +
                     std::to_string(from_instance) + ", \"from_user\": " +
                     std::to_string(from_user) + ", \"dest_inst\": " +
                     std::to_string(dest_instance) + ", \"daten\": " + std::to_string(daten) +
                     ", \"message\": \"";
  for (unsigned char c : text) {
    switch (c) {
      // WWIV reads the text as a C string: a NUL would end the message there.
      // A terminal shows nothing for it, so it is left out.
      case '\0': break;
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\r': json += "\\r"; break;
      case '\n': json += "\\n"; break;
      case '\t': json += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          json += escape;
        } else {
          json += char(c);
        }
    }
  }
  return json + "\"}";
}

std::string DeliverMessageFile(const std::string& dir, std::string_view bytes) {
  // Every name a file holds (in lower case) and the last of the waiting
  // messages in WWIV's order, ours and WWIV's own alike.
  std::set<std::string> taken;
  std::string last;
  std::error_code ec;
  const auto stale = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string folded = Folded(name);
    taken.insert(folded);
    if (IsMessageName(name) && folded > last) last = folded;
    // Left by a writer killed in mid-step long ago: nobody reads it.
    std::error_code time_ec;
    if (IsTemporaryName(name) && it->last_write_time(time_ec) < stale && !time_ec) {
      fs::remove(it->path(), time_ec);
    }
  }
  if (ec) throw IoError("cannot read the directory", dir, ec.message());
  // WWIV shows the waiting messages by name, so the alert takes the first of
  // our names after the last one waiting: shown after every message written
  // before it. The reader removes messages in that order, so the names only
  // start again from msg000.json once nothing is waiting. When no name after
  // the last is free (1000 waiting), the first free name keeps the alert,
  // shown out of turn.
  int first = 0;
  while (first < kMessageNames && MessageName(first) <= last) ++first;
  // Written, linked and the temporary name removed as one step: a signal
  // that ends the program waits, so no temporary file is left behind.
  EndingSignalsHeld held;
  const std::string temporary = WriteNew(dir, bytes);
  for (int tried = 0; tried < kMessageNames; ++tried) {
    const std::string name = MessageName((first + tried) % kMessageNames);
    if (taken.count(name)) continue;
    fs::create_hard_link(temporary, dir + "/" + name, ec);
    if (!ec) {
      RemoveTemporary(temporary);
      return name;
    }
    // Taken meanwhile by another writer: the next name. (The name may be
    // gone again already, taken by WWIV's reader.)
    std::error_code exists_ec;
    if (ec == std::errc::file_exists || fs::exists(dir + "/" + name, exists_ec)) continue;
    const std::string reason = ec.message();
    fs::remove(temporary, ec);
    throw IoError("cannot link " + temporary + " to", dir + "/" + name, reason);
  }
  fs::remove(temporary, ec);
  throw IoError(dir, "holds msg000.json to msg999.json already; WWIV has not taken its messages");
}

std::string WwivCallFileName(int16_t node) {
  return "WWIVCALL." + std::to_string(node);
}

std::optional<WwivCall> ParseWwivCall(std::string_view text) {
  const std::string line(text.substr(0, text.find_first_of("\r\n")));
  // user started seen_online logged_off name
  WwivCall call;
  int user = 0, seen = 0, off = 0, used = 0;
  unsigned long started = 0;
  if (std::sscanf(line.c_str(), "%d %lu %d %d %n", &user, &started, &seen, &off, &used) < 4 ||
      used == 0) {
    return std::nullopt;
  }
  call.user = int16_t(user);
  call.started = uint32_t(started);
  call.seen_online = seen != 0;
  call.logged_off = off != 0;
  call.name = line.substr(size_t(used));
  return call;
}

std::optional<WwivCall> ReadWwivCall(int16_t node) {
  const std::string name = WwivCallFileName(node);
  if (!DosFileExists(name)) return std::nullopt;
  LineReader reader(name);
  if (reader.AtEnd()) return std::nullopt;
  return ParseWwivCall(reader.ReadLine());
}

void WriteWwivCall(int16_t node, const WwivCall& call) {
  ReplaceFile(WwivCallFileName(node),
              std::to_string(call.user) + " " + std::to_string(call.started) + " " +
                  (call.seen_online ? "1" : "0") + " " + (call.logged_off ? "1" : "0") + " " +
                  call.name + "\r\n");
}

WwivStore::WwivStore(const std::string& root, int16_t own_node)
    : board_(root), instances_(board_.ReadInstances()), own_node_(own_node) {}

const WwivInstance* WwivStore::Instance(int16_t node) const {
  if (node < 1 || size_t(node) >= instances_.size() || !instances_[size_t(node)]) return nullptr;
  return &*instances_[size_t(node)];
}

void WwivStore::Post(int16_t node, const std::string& alert) {
  const WwivInstance* dest = Instance(node);
  if (!dest || !dest->online) return;
  const WwivInstance* own = Instance(own_node_);
  DeliverMessageFile(board_.ScratchDir(node),
                     InstanceMessageJson(own_node_, own ? own->user : 0, node,
                                         int64_t(std::time(nullptr)),
                                         InstanceMessageText(alert)));
}

void WwivStore::NoteCall(const std::string& caller_name, bool logoff) {
  if (own_node_ < 1) return;  // a local test alert is no call
  WwivCall call;
  if (const WwivInstance* own = Instance(own_node_)) {
    call.user = own->user;
    call.started = own->started;
    call.seen_online = own->online;
  }
  call.logged_off = logoff;
  call.name = caller_name;
  WriteWwivCall(own_node_, call);
}

}  // namespace zk
