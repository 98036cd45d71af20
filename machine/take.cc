// Taking a node file's alerts without holding its lock while they are
// written out. Under the lock the alerts move to a spool file beside the node
// file and the node file is emptied; they are written out from the spool; and
// under the lock again whatever was not written out and read goes back in
// front of the node file, before what was posted meanwhile. The spool's first
// line records how far the alerts have been read, so that the next take puts
// back the rest of a take that was killed on the way.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "machine/files.h"
#include "machine/process_ancestry.h"
#include "machine/signals.h"
#include "machine/take_files.h"

namespace zk {
namespace {

using take_files::File;

// The spool's first line: "ZKTAKE1 <read> <end>", offsets into the alerts
// after it, in hexadecimal, padded to a fixed length so that it is rewritten
// in place.
constexpr size_t kHeaderBytes = 48;
constexpr char kMagic[] = "ZKTAKE1 ";
// What is read from the spool at a time, and the most one alert may hold
// before it is cut (a node file with no line ends is still taken in pieces).
constexpr size_t kReadBytes = 64 * 1024;
constexpr size_t kMaxAlertBytes = 1024 * 1024;

struct SpoolRange {
  uint64_t read = 0;  // alerts before this offset were written out and read
  uint64_t end = 0;   // the alerts end here
};

void WriteHeader(File& spool, SpoolRange range) {
  char line[kHeaderBytes + 1];
  std::snprintf(line, sizeof line, "%s%016" PRIx64 " %016" PRIx64 "%*s\n", kMagic, range.read,
                range.end, int(kHeaderBytes - 8 - 16 - 1 - 16 - 1), "");
  spool.WriteAt(0, std::string_view(line, kHeaderBytes));
}

// A spool cut short before its first line was written holds nothing.
SpoolRange ReadHeader(const File& spool) {
  char line[kHeaderBytes + 1] = {};
  if (spool.ReadAt(0, line, kHeaderBytes) < kHeaderBytes) return {};
  SpoolRange range;
  unsigned long long read = 0, end = 0;
  if (std::string_view(line, 8) != kMagic ||
      std::sscanf(line + 8, "%16llx %16llx", &read, &end) != 2 || read > end ||
      int64_t(kHeaderBytes + end) > spool.Size()) {
    throw IoError("cannot put back", spool.path(),
                  "not a spool file of zk-alerts (its first line is not one); move it away");
  }
  range.read = read;
  range.end = end;
  return range;
}

// Copies n bytes from one file to another through a buffer of bounded size.
void Copy(const File& from, int64_t from_at, File& to, int64_t to_at, uint64_t n) {
  std::string buffer(std::min<uint64_t>(n, kReadBytes), '\0');
  while (n > 0) {
    size_t want = size_t(std::min<uint64_t>(n, buffer.size()));
    size_t got = from.ReadAt(from_at, buffer.data(), want);
    if (got < want) throw IoError("cannot read", from.path(), "the file ended early");
    to.WriteAt(to_at, std::string_view(buffer.data(), got));
    from_at += int64_t(got);
    to_at += int64_t(got);
    n -= got;
  }
}

// Under the node file's lock: the spool's unread alerts go in front of what
// the node file holds now. What was posted meanwhile is first added to the
// spool behind its alerts (the first line still ends them there, so a take
// killed at this point puts back only its own), then the whole goes back.
void PutBack(File& spool, SpoolRange range, File& node) {
  if (range.read == range.end) return;
  const uint64_t posted = uint64_t(node.Size());
  const int64_t alerts_end = int64_t(kHeaderBytes + range.end);
  Copy(node, 0, spool, alerts_end, posted);
  const uint64_t total = range.end - range.read + posted;
  Copy(spool, int64_t(kHeaderBytes + range.read), node, 0, total);
  node.Truncate(int64_t(total));
}

// Under the node file's lock: spools of takes that were killed are put back,
// oldest name first. Answers the spool of a take still at work, if one is.
std::optional<std::string> PutBackAbandoned(const std::string& path, File& node) {
  for (const std::string& name : take_files::SpoolsOf(path)) {
    bool busy = false;
    std::optional<File> spool = take_files::OpenAbandonedSpool(name, busy);
    if (busy) return name;
    if (!spool) continue;  // its take has just ended
    EndingSignalsHeld held;
    PutBack(*spool, ReadHeader(*spool), node);
    // Closed first: no take looks at a spool without the node file's lock.
    spool.reset();
    take_files::Remove(name);
  }
  return std::nullopt;
}

// The logon's note beside a node file: one line, "ZKLOGON2 <bytes> <hash>
// <written> <boot> <pid>:<start>...": how many bytes the node file held, their
// FNV-1a hash, when the file was last written to and the processes the logon
// ran under, the parent first. The last write is kept as nanoseconds since the
// boot, reckoned with the wall clock as the logon read it, the clock the file's
// time was stamped with: a step of the clock later in the call (a time server
// setting it right) moves no alert of the call to before its start.
constexpr char kLogonMagic[] = "ZKLOGON2";
constexpr size_t kMaxNoteBytes = 16 * 1024;
// The most a logon reads to note, under the lock its node's appends wait
// for (some 60 ms); a bigger node file gets no note, and nothing is dropped.
constexpr uint64_t kMaxNotedBytes = 64 * 1024 * 1024;
// How much earlier than the shared process the node file's last write must
// be: a file's time comes from the clock of whatever holds it (a network
// share's server) and is rounded to its filesystem's steps (2 s on FAT).
constexpr int64_t kClockMarginNs = 60 * int64_t(1000000000);

struct LogonNote {
  uint64_t bytes = 0;
  uint64_t hash = 0;
  int64_t written_ns = 0;  // since the boot
  std::string boot;
  std::vector<Ancestor> line;
};

struct Digest {
  uint64_t hash = 14695981039346656037ULL;
  uint64_t line_ends = 0;
};

// The digest of a file's first n bytes, read in pieces.
Digest DigestOf(const File& file, uint64_t n) {
  Digest d;
  std::string buffer(size_t(std::min<uint64_t>(n, kReadBytes)), '\0');
  for (uint64_t at = 0; at < n;) {
    const size_t want = size_t(std::min<uint64_t>(n - at, buffer.size()));
    const size_t got = file.ReadAt(int64_t(at), buffer.data(), want);
    if (got < want) throw IoError("cannot read", file.path(), "the file ended early");
    for (size_t k = 0; k < got; ++k) {
      const unsigned char c = static_cast<unsigned char>(buffer[k]);
      d.hash = (d.hash ^ c) * 1099511628211ULL;
      if (c == '\n') ++d.line_ends;
    }
    at += got;
  }
  return d;
}

std::string FormatNote(const LogonNote& note) {
  char head[128];
  std::snprintf(head, sizeof head, "%s %" PRIu64 " %016" PRIx64 " %" PRId64 " ", kLogonMagic,
                note.bytes, note.hash, note.written_ns);
  std::string text = head + note.boot;
  for (const Ancestor& a : note.line) {
    text += " " + std::to_string(a.pid) + ":" + std::to_string(a.start);
  }
  return text + "\n";
}

// A note cut short or not one of ours is no note.
std::optional<LogonNote> ParseNote(const std::string& text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  std::istringstream in(text);
  std::string magic;
  LogonNote note;
  std::string hash;
  if (!(in >> magic >> note.bytes >> hash >> note.written_ns >> note.boot) ||
      magic != kLogonMagic || hash.size() != 16 ||
      hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  note.hash = std::stoull(hash, nullptr, 16);
  for (std::string item; in >> item;) {
    Ancestor a;
    if (std::sscanf(item.c_str(), "%" SCNd64 ":%" SCNu64, &a.pid, &a.start) != 2) {
      return std::nullopt;
    }
    note.line.push_back(a);
  }
  return note;
}

// The note beside a node file; nullopt when there is none, or none that can
// be used (cut short, refused as a link): then nothing is dropped.
std::optional<LogonNote> ReadNote(const std::string& name) {
  try {
    std::optional<File> file = take_files::OpenNodeLocked(name, false);
    if (!file) return std::nullopt;
    std::string text(size_t(std::min<int64_t>(file->Size(), int64_t(kMaxNoteBytes))), '\0');
    text.resize(file->ReadAt(0, text.data(), text.size()));
    return ParseNote(text);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

// Under the node file's lock: how many of its first bytes are certainly older
// than the caller's call, and in how many alerts (a piece without its line
// ends counts as one).
uint64_t StaleBytes(const std::string& path, const File& node, uint64_t size,
                    const Ancestry& caller, uint64_t& alerts) {
  std::optional<LogonNote> note = ReadNote(take_files::LogonNoteName(path));
  if (!note || note->bytes == 0 || note->bytes > size || note->boot != caller.boot) return 0;
  // The process both runs are under started no later than the call; the
  // bytes the logon saw were written before it.
  std::optional<Ancestor> shared = caller.NearestShared(note->line);
  if (!shared ||
      note->written_ns >= caller.StartNs(*shared) - caller.boot_time_ns - kClockMarginNs) {
    return 0;
  }
  // The same bytes still lead the file: not emptied and filled again since
  // (a BBS that shows and erases NODE files takes no lock; an alert posted
  // after that forgets the note, ForgetLogonNoteIfCut).
  const Digest digest = DigestOf(node, note->bytes);
  if (digest.hash != note->hash) return 0;
  alerts = std::max<uint64_t>(1, (digest.line_ends + 5) / 6);
  return note->bytes;
}

}  // namespace

void NoteLogon(std::string_view dos_name, const Ancestry& logon) {
  const std::string path = ResolveDosPath(dos_name);
  const std::string name = take_files::LogonNoteName(path);
  std::optional<File> node = take_files::OpenNodeLocked(path, false);
  const uint64_t size = node ? uint64_t(node->Size()) : 0;
  EndingSignalsHeld held;
  if (size == 0 || size > kMaxNotedBytes) {
    take_files::Remove(name);
    return;
  }
  LogonNote note;
  note.bytes = size;
  note.hash = DigestOf(*node, size).hash;
  note.written_ns = node->ModifiedNs() - logon.boot_time_ns;
  note.boot = logon.boot;
  note.line = logon.line;
  const std::string text = FormatNote(note);
  File file = *take_files::OpenNodeLocked(name, true);
  file.WriteAt(0, text);
  file.Truncate(int64_t(text.size()));
}

size_t AlertEnd(std::string_view bytes, size_t from) {
  size_t at = from;
  for (int line = 0; line < 6; ++line) {
    at = bytes.find('\n', at);
    if (at == std::string_view::npos) return at;
    ++at;
  }
  return at;
}

TakeOutcome TakeAlerts(std::string_view dos_name, AlertSink& sink, size_t batch_bytes,
                       const Ancestry* caller) {
  const std::string path = ResolveDosPath(dos_name);
  TakeOutcome outcome;

  // Claim: under the lock, with no other take of this file at work.
  std::optional<File> spool;
  SpoolRange range;
  for (;;) {
    std::optional<File> node = take_files::OpenNodeLocked(path, false);
    // Without a node file, a killed take's spool still makes one.
    if (!node && !take_files::SpoolsOf(path).empty()) node = take_files::OpenNodeLocked(path, true);
    if (!node) return outcome;
    std::optional<std::string> busy = PutBackAbandoned(path, *node);
    if (busy) {
      // Another take is writing out: its rest must come before ours.
      node.reset();
      while (!take_files::WaitForSpool(*busy)) {
        if (sink.Stopping()) {
          outcome.cut_short = true;
          return outcome;
        }
      }
      continue;
    }
    const uint64_t size = uint64_t(node->Size());
    if (size == 0) return outcome;
    uint64_t dropped_alerts = 0;
    const uint64_t stale = caller ? StaleBytes(path, *node, size, *caller, dropped_alerts) : 0;
    EndingSignalsHeld held;
    // The note tells of what the file holds now, which this take empties.
    take_files::Remove(take_files::LogonNoteName(path));
    outcome.alerts_dropped = dropped_alerts;
    if (stale == size) {
      node->Truncate(0);
      return outcome;
    }
    const std::string name = take_files::SpoolName(path);
    spool.emplace(take_files::CreateSpool(name));
    try {
      WriteHeader(*spool, {});
      Copy(*node, int64_t(stale), *spool, kHeaderBytes, size - stale);
      range = {0, size - stale};
      WriteHeader(*spool, range);
      node->Truncate(0);
    } catch (...) {
      // The node file still holds them all: the spool goes again.
      spool.reset();
      take_files::Remove(name);
      throw;
    }
    break;
  }

  // Written out with no lock held. `written` counts bytes the sink took;
  // `ends` holds the ends of the alerts it took whole that are not yet known
  // to be read.
  uint64_t written = 0;
  std::deque<uint64_t> ends;
  auto note_read = [&] {
    std::optional<uint64_t> unread = sink.Unread();
    if (!unread) return;
    const uint64_t read = written - std::min(*unread, written);
    uint64_t upto = range.read;
    while (!ends.empty() && ends.front() <= read) {
      upto = ends.front();
      ends.pop_front();
      ++outcome.alerts_taken;
    }
    if (upto != range.read) {
      range.read = upto;
      WriteHeader(*spool, range);
    }
  };
  auto settle = [&] {
    EndingSignalsHeld held;
    const std::string name = spool->path();
    try {
      // Under the node file's lock, so that no other take finds the spool
      // closed and takes it for one whose take was killed.
      File node = *take_files::OpenNodeLocked(path, true);
      PutBack(*spool, range, node);
      spool.reset();
      take_files::Remove(name);
    } catch (const IoError& e) {
      throw IoError(e.action(), e.file(),
                    e.reason() + "; the alerts not written out wait in " + name +
                        ", and the next take puts them back");
    }
  };

  try {
    // The spool's alerts from buffer_at on; `used` of them are given out.
    std::string buffer;
    uint64_t buffer_at = 0;
    size_t used = 0;
    while (buffer_at + used < range.end && !outcome.cut_short) {
      if (sink.Stopping()) {
        outcome.cut_short = true;
        break;
      }
      // At least one whole alert (unless the spool ends first or the alert
      // is too long to keep whole) and a batch's worth where there is one.
      auto rest = [&] { return std::string_view(buffer).substr(used); };
      while ((AlertEnd(rest(), 0) == std::string_view::npos || rest().size() < batch_bytes) &&
             rest().size() < kMaxAlertBytes && buffer_at + buffer.size() < range.end) {
        buffer.erase(0, used);
        buffer_at += used;
        used = 0;
        const size_t want =
            size_t(std::min<uint64_t>(kReadBytes, range.end - buffer_at - buffer.size()));
        const size_t old = buffer.size();
        buffer.resize(old + want);
        const size_t got =
            spool->ReadAt(int64_t(kHeaderBytes + buffer_at + old), buffer.data() + old, want);
        buffer.resize(old + got);
        if (got < want) throw IoError("cannot read", spool->path(), "the file ended early");
      }
      // A batch of whole alerts.
      const std::string_view alerts = rest();
      std::vector<size_t> batch_ends;
      for (size_t batch = 0;;) {
        size_t end = AlertEnd(alerts, batch);
        if (end == std::string_view::npos) {
          if (!batch_ends.empty()) break;
          end = std::min(alerts.size(), kMaxAlertBytes);  // a piece without its line ends
        }
        if (!batch_ends.empty() && end > batch_bytes) break;
        batch_ends.push_back(end);
        batch = end;
        if (batch >= batch_bytes || batch == alerts.size()) break;
      }
      const size_t batch = batch_ends.back();
      const size_t sent = sink.Write(alerts.substr(0, batch));
      const uint64_t at = buffer_at + used;
      size_t taken = 0;
      for (size_t end : batch_ends) {
        if (end > sent) break;
        ends.push_back(at + end);
        taken = end;
      }
      used += taken;
      written += sent;
      if (sent < batch) outcome.cut_short = true;
      note_read();
    }
    if (!outcome.cut_short) sink.WaitUntilRead();
    if (sink.ReaderGone()) {
      // What the reader had not read went with it: those alerts stay.
      note_read();
      if (!ends.empty()) outcome.cut_short = true;
    } else if (!ends.empty()) {
      // All of it is on its way to a reader who is there.
      outcome.alerts_taken += ends.size();
      range.read = ends.back();
      ends.clear();
    }
  } catch (...) {
    settle();
    throw;
  }
  outcome.kept = range.read < range.end;
  settle();
  return outcome;
}

namespace take_files {

std::string LogonNoteName(const std::string& node_path) {
  const size_t cut = node_path.find_last_of("/\\");
  const size_t at = cut == std::string::npos ? 0 : cut + 1;
  return node_path.substr(0, at) + "." + node_path.substr(at) + ".logon";
}

void ForgetLogonNoteIfCut(const std::string& node_path, uint64_t size) noexcept {
  try {
    // Posting asks only where the directory's listing has a note.
    const std::string name = LogonNoteName(node_path);
    std::FILE* in = std::fopen(name.c_str(), "rb");
    if (!in) return;
    char magic[16] = {};
    uint64_t bytes = 0;
    const bool ours = std::fscanf(in, "%15s %" SCNu64, magic, &bytes) == 2 &&
                      std::string_view(magic) == kLogonMagic;
    std::fclose(in);
    // A note that is not one of ours names no bytes and stays for the take.
    if (ours && size < bytes) Remove(name);
  } catch (...) {
  }
}

}  // namespace take_files

bool TakeLocked(std::string_view dos_name, const std::function<bool(std::string_view)>& deliver) {
  std::optional<File> file = take_files::OpenNodeLocked(ResolveDosPath(dos_name), false);
  if (!file) return false;
  std::string bytes(size_t(file->Size()), '\0');
  bytes.resize(file->ReadAt(0, bytes.data(), bytes.size()));
  if (bytes.empty() || !deliver(bytes)) return false;
  file->Truncate(0);
  return true;
}

}  // namespace zk
