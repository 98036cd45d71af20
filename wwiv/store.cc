#include "wwiv/store.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "alert/posting.h"
#include "alert/stores.h"
#include "wwiv/watch.h"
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
  const size_t end = text.find_first_of("\r\n");
  const std::string line(text.substr(0, end));
  WwivCall call;
  int user = 0, seen = 0, used = 0;
  unsigned long started = 0;
  long long posted = 0;
  char phase = 0;
  if (line.compare(0, 4, "ZK2 ") == 0) {
    // ZK2 phase user started seen posted_at name, then the nodes' marks
    if (std::sscanf(line.c_str() + 4, "%c %d %lu %d %lld %n", &phase, &user, &started, &seen,
                    &posted, &used) < 5 ||
        used == 0 || !std::strchr("IOD", phase)) {
      return std::nullopt;
    }
    call.name = line.substr(4 + size_t(used));
    call.phase = phase;
    call.posted_at = posted;
    if (end != std::string_view::npos) {
      std::string_view rest = text.substr(end);
      while (!rest.empty() && (rest[0] == '\r' || rest[0] == '\n')) rest.remove_prefix(1);
      call.told = std::string(rest.substr(0, rest.find_first_of("\r\n")));
    }
  } else {
    // The first format: user started seen logged_off name
    int off = 0;
    if (std::sscanf(line.c_str(), "%d %lu %d %d %n", &user, &started, &seen, &off, &used) < 4 ||
        used == 0) {
      return std::nullopt;
    }
    call.name = line.substr(size_t(used));
    call.phase = off ? kCallDone : kCallOn;
  }
  call.user = int16_t(user);
  call.started = uint32_t(started);
  call.seen_online = seen != 0;
  call.bound = seen == 2;
  return call;
}

std::string WwivCallText(const WwivCall& call) {
  return std::string("ZK2 ") + call.phase + " " + std::to_string(call.user) + " " +
         std::to_string(call.started) + " " +
         (call.bound ? "2" : call.seen_online ? "1" : "0") + " " +
         std::to_string(call.posted_at) + " " + call.name + "\r\n" + call.told + "\r\n";
}

std::optional<WwivCall> ReadWwivCall(int16_t node) {
  const std::string name = WwivCallFileName(node);
  if (!DosFileExists(name)) return std::nullopt;
  std::optional<WwivNote> note = WwivNote::Open(node, false);
  if (!note) return std::nullopt;
  return note->call();
}

void WriteWwivCall(int16_t node, const WwivCall& call) {
  std::optional<WwivNote> note = WwivNote::Open(node, true);
  note->Write(call);
}

WwivNote::WwivNote(take_files::File file) : file_(std::move(file)) {
  std::string bytes(size_t(file_.Size()), '\0');
  bytes.resize(file_.ReadAt(0, bytes.data(), bytes.size()));
  call_ = ParseWwivCall(bytes);
  const size_t end = bytes.find("\r\n");
  told_at_ = end == std::string::npos ? 0 : end + 2;
}

std::optional<WwivNote> WwivNote::Open(int16_t node, bool create) {
  std::optional<take_files::File> file =
      take_files::OpenNodeLocked(ResolveDosPath(WwivCallFileName(node)), create);
  if (!file) return std::nullopt;
  return WwivNote(std::move(*file));
}

void WwivNote::Write(const WwivCall& call) {
  const std::string text = WwivCallText(call);
  // Over the old bytes first, then cut: a note that does not grow needs no
  // room on the disk, and a signal waits until the note is whole.
  EndingSignalsHeld held;
  file_.WriteAt(0, text);
  if (file_.Size() > int64_t(text.size())) file_.Truncate(int64_t(text.size()));
  call_ = call;
  told_at_ = text.find("\r\n") + 2;
}

void WwivNote::SetPhase(char phase) {
  if (!call_ || call_->phase == phase) return;
  file_.WriteAt(4, std::string_view(&phase, 1));
  call_->phase = phase;
}

void WwivNote::Mark(int16_t node, char mark) {
  if (!call_ || node < 1 || size_t(node) > call_->told.size()) return;
  file_.WriteAt(int64_t(told_at_) + node - 1, std::string_view(&mark, 1));
  call_->told[size_t(node) - 1] = mark;
}

bool WwivCallEnded(const WwivCall& call, const WwivInstance& now, bool* bind) {
  if (bind) *bind = false;
  if (call.seen_online) return !now.online || now.started != call.started;
  if (now.online) {
    if (bind) *bind = true;
    return false;
  }
  return now.started != call.started;
}

WwivStore::WwivStore(const std::string& root, int16_t own_node, std::optional<int16_t> from_user)
    : board_(root), instances_(board_.ReadInstances()), own_node_(own_node), from_user_(from_user) {}

const WwivInstance* WwivStore::Instance(int16_t node) const {
  if (node < 1 || size_t(node) >= instances_.size() || !instances_[size_t(node)]) return nullptr;
  return &*instances_[size_t(node)];
}

int16_t WwivStore::from_user() const {
  if (from_user_) return *from_user_;
  const WwivInstance* own = Instance(own_node_);
  return own ? own->user : 0;
}

bool WwivStore::Post(int16_t node, const std::string& alert) {
  const WwivInstance* dest = Instance(node);
  if (!dest || !dest->online) return false;
  // The caller on another node as well (hung up here, on again there) is
  // not told of their own call.
  const int16_t user = from_user();
  if (user > 0 && dest->user == user) return false;
  DeliverMessageFile(board_.ScratchDir(node),
                     InstanceMessageJson(own_node_, user, node, int64_t(std::time(nullptr)),
                                         InstanceMessageText(alert)));
  return true;
}

void WwivStore::PostEach(int node_count, const std::string& alert, WwivNote* note,
                         const std::function<void(const IoError&)>& failed) {
  for (int n = 1; n <= std::clamp(node_count, 0, 32767); ++n) {
    const int16_t node = int16_t(n);
    if (node == own_node_) {
      if (note) note->Mark(node, kNodeSkipped);
      continue;
    }
    if (note && note->call()->Mark(node) != kNodePending) continue;
    // Posted and marked as one step: a signal waits for the mark.
    EndingSignalsHeld held;
    bool posted = false;
    try {
      posted = Post(node, alert);
    } catch (const IoError& e) {
      if (!failed) throw;
      if (note) note->Mark(node, kNodeFailed);
      failed(e);
      continue;
    }
    if (note) note->Mark(node, posted ? kNodeTold : kNodeSkipped);
  }
}

void WwivStore::PostCall(int node_count, const std::string& alert, const std::string& caller_name,
                         bool logoff, const EarlierLogoff& earlier_logoff) {
  const int nodes = std::clamp(node_count, 0, 32767);
  auto post_all = [&](WwivNote* note) { PostEach(nodes, alert, note); };
  if (own_node_ < 1) {  // a local test alert is no call
    post_all(nullptr);
    return;
  }
  WwivCall call;
  call.name = caller_name;
  call.told.assign(size_t(nodes), kNodePending);
  std::optional<WwivNote> note;
  try {
    note = WwivNote::Open(own_node_, true);
    // The records read again under the note's lock: note and record are of
    // the same moment, whatever the watch did with the note meanwhile.
    instances_ = board_.ReadInstances();
    if (const WwivInstance* own = Instance(own_node_)) {
      call.user = own->user;
      call.started = own->started;
      call.seen_online = own->online;
    }
    if (!call.seen_online) {
      // The record is still the call before's: its user is not this caller.
      call.user = 0;
      if (!from_user_) from_user_ = 0;
    }
    call.posted_at = int64_t(std::time(nullptr));
    const std::optional<WwivCall>& old = note->call();
    // The logoff of this very call, cut short before: on from where it stopped.
    const bool same_call = old && (old->user == call.user || old->user == 0) &&
                           (old->started == call.started || (!old->seen_online && call.seen_online));
    const bool resumed = logoff && same_call && old->phase != kCallOn &&
                         old->told.size() == call.told.size();
    if (resumed) {
      if (old->logged_off()) return;
      call = *old;
    } else {
      // The watch announced this very call's logon already (it announces
      // logons too): not twice.
      const bool this_call = old && old->seen_online && call.seen_online &&
                             old->user == call.user && old->started == call.started;
      if (!logoff && this_call && !old->bound && old->phase == kCallOn) return;
      // A call noted before this one began has ended: one node takes one
      // call at a time. So has the call of a note a run made before WWIV
      // marked its call online (no run notes a call twice), also when the
      // watch took that note for this call: its caller hung up before the
      // watch looked.
      const WwivInstance* own = Instance(own_node_);
      if (!logoff && old && !old->logged_off() && earlier_logoff &&
          (!old->seen_online || old->bound || !own || WwivCallEnded(*old, *own, nullptr))) {
        FinishEarlierCall(*note, nodes, earlier_logoff, old->bound && this_call);
      }
      if (logoff && same_call && old->phase == kCallOn) {
        call.posted_at = old->posted_at;
      }
      call.phase = logoff ? kCallLeaving : kCallOn;
      note->Write(call);
    }
  } catch (const IoError&) {
    // Without a note the watch knows nothing of the call: a logon is
    // posted all the same, a logoff is left to the watch.
    if (!logoff) post_all(nullptr);
    throw;
  }
  post_all(&*note);
  if (logoff) note->SetPhase(kCallDone);
}

void WwivStore::FinishEarlierCall(WwivNote& note, int nodes, const EarlierLogoff& earlier_logoff,
                                  bool took_this_call) {
  // The caller before hung up, and this call came before the watch looked:
  // their logoff is posted now, from them, to the nodes not yet told.
  WwivCall earlier = *note.call();
  const std::optional<std::string> alert = earlier_logoff(earlier.name);
  if (!alert) return;
  const std::optional<int16_t> saved = from_user_;
  // A note that took this call's record took its user too: the earlier
  // caller's own user number is not known.
  from_user_ = took_this_call ? int16_t(0) : earlier.user;
  try {
    if (earlier.phase == kCallOn) {
      earlier.phase = kCallLeaving;
      earlier.told.assign(size_t(nodes), kNodePending);
      note.Write(earlier);
    }
    // A node that cannot be written is marked and left: this call's own
    // alerts come first.
    PostEach(nodes, *alert, &note, [](const IoError&) {});
    note.SetPhase(kCallDone);
  } catch (const IoError&) {
    from_user_ = saved;
    throw;
  }
  from_user_ = saved;
}

namespace {

// The store as posting uses it, chosen by ZK_WWIV.
class WwivAlerts : public AlertStore {
 public:
  WwivAlerts(const std::string& root, int16_t own_node) : store_(root, own_node) {}

  void PostAll(const SiteConfig& config, int16_t own_node, const std::string& alert,
               const AlertCall* call) override {
    if (!call) {
      store_.PostEach(config.node_count, alert, nullptr);
      return;
    }
    // The call is noted before any node is told, and each node marked as it
    // is: see WwivStore::PostCall.
    auto earlier_logoff = [own_node](const std::string& name) -> std::optional<std::string> {
      AlertTemplate alert_template = ReadAlertTemplate();
      if (alert_template.status != TemplateCheck::kOk) return std::nullopt;
      return BuildAlert(alert_template.lines, name, kLogoffAlertMessage, std::to_string(own_node));
    };
    store_.PostCall(config.node_count, alert, call->caller_name, call->logoff, earlier_logoff);
  }

 private:
  WwivStore store_;
};

}  // namespace

namespace wwiv {

void RegisterStore() {
  AddStore({
      .setting = "ZK_WWIV",
      .chosen = [] { return WwivRootFromEnvironment().has_value(); },
      .open = [](int16_t own_node) -> std::unique_ptr<AlertStore> {
        return std::make_unique<WwivAlerts>(*WwivRootFromEnvironment(), own_node);
      },
      // WWIV runs the programs as events around its own screens: the
      // caller's screen is left as WWIV drew it.
      .clears_callers_screen = false,
  });
  AddAlertsCommand({
      .name = "watch",
      .arguments = "[--logons]",
      .help = "  watch  beside a WWIV BBS (ZK_WWIV set), in the door's directory: announces the\n"
              "         logoff of every caller who hangs up, until stopped; with --logons, every\n"
              "         caller's logon as well (for a board without LOGON_CMD)\n",
      .run = [](std::string_view program, const std::vector<std::string>& arguments,
                const std::string& logoff_message,
                const std::string& logon_message) -> std::optional<int> {
        const bool logons = arguments.size() == 1 && arguments[0] == "--logons";
        if (!arguments.empty() && !logons) return std::nullopt;
        return RunWwivWatch(program, logoff_message, logon_message, logons);
      },
  });
}

}  // namespace wwiv

}  // namespace zk
