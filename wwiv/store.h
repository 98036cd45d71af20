// WWIV's own instance messages, used in place of NODE<n>.RA when the door
// runs on a WWIV BBS: each alert becomes one msg<K>.json in the scratch
// directory of every other node with a caller on, which WWIV shows at that
// caller's next prompt. Besides, every run notes the call on the caller's
// node in the door's directory, so that `zk-alerts watch` can announce the
// callers who hang up (WWIV runs no logoff command for them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

// ZK_WWIV, the BBS's root directory (config.json, data/, e/); nullopt when
// unset or empty.
std::optional<std::string> WwivRootFromEnvironment();

// One node's record of data/instance.dat as far as the alerts need it.
inline constexpr size_t kInstanceRecordSize = 100;
struct WwivInstance {
  bool online = false;     // flags bit 0
  int16_t user = 0;        // the caller's user number, kept after the call
  uint32_t started = 0;    // when the node's process started: once per call
};

// The BBS's tree as config.json lays it out.
class WwivBoard {
 public:
  // Reads <root>/config.json; IoError naming it when it is missing or
  // unreadable, or not WWIV's JSON.
  explicit WwivBoard(std::string root);

  // <root>/ + scratchdir_format with %n the node (an absolute format as is).
  std::string ScratchDir(int node) const;
  // <root>/<datadir>/instance.dat
  std::string InstanceFile() const;
  // Record n is node n; a node past the end of the file has none (nullopt).
  // IoError when the file cannot be read.
  std::vector<std::optional<WwivInstance>> ReadInstances() const;

 private:
  std::string root_;
  std::string scratch_format_ = "e/%n/scratch";
  std::string data_dir_ = "data";
};

// WWIV's heart code (a colour code) and macro code.
inline constexpr char kWwivHeart = '\x03';
inline constexpr char kWwivMacro = '\x0f';

// The text with every WWIV code in it shown as typed. A `|` that WWIV would
// take as the start of a colour or macro code (a digit, #, @, { or [ after
// it) is followed by a blank and a backspace: WWIV then prints the bar as it
// is, and the next character takes the blank's place on the screen. WWIV
// never sends its heart and macro bytes (3 and 15) on, and eats the bytes
// after them: each is shown as ^C and ^O, the way a key typed with Ctrl is
// written.
std::string ShownAsTyped(std::string_view text);

// The alert as an instance message: shown as typed, and without the line
// end of its last line and the last lines that show nothing (colour codes
// alone, which are kept): WWIV ends every message with line ends of its own,
// which leave two blank rows before its prompt, as after its logon notices.
std::string InstanceMessageText(std::string_view alert);

// msg<K>.json's bytes: WWIV's fields in WWIV's order, a "user" message
// (shown after WWIV's own "[SYSTEM ANNOUNCEMENT] > " label, as WWIV's own
// logon notices are). The text is taken byte for byte: CP437 stays raw,
// control bytes and the two JSON specials are escaped, NUL bytes left out.
std::string InstanceMessageJson(int from_instance, int from_user, int dest_instance,
                                int64_t daten, std::string_view text);

// Writes bytes whole under a name WWIV never reads, then links it into place
// as msg<KKK>.json (three digits, 000..999), the first such name after the
// last message waiting in dir, as WWIV's reader orders them (by name), and
// that no file holds in any case: WWIV shows the alerts in the order they
// were written, never reads half a message, and no two writers (WWIV's own
// among them) share a name. Answers the file's name. IoError naming dir or
// the file on a failure, with no temporary file left.
std::string DeliverMessageFile(const std::string& dir, std::string_view bytes);

// What a run noted of the call on its node, in WWIVCALL.<n> of the door's
// directory: the caller (as WWIV's instance record and the drop file name
// them) and whether the logoff has been announced.
struct WwivCall {
  int16_t user = 0;
  uint32_t started = 0;
  bool seen_online = false;  // the instance record said online when noted
  bool logged_off = false;
  std::string name;
};
std::string WwivCallFileName(int16_t node);
// nullopt when there is no note (or none this program wrote).
std::optional<WwivCall> ReadWwivCall(int16_t node);
std::optional<WwivCall> ParseWwivCall(std::string_view text);  // the note's bytes
void WriteWwivCall(int16_t node, const WwivCall& call);

class WwivStore {
 public:
  // Reads config.json and instance.dat (IoError when either cannot be read).
  WwivStore(const std::string& root, int16_t own_node);

  // One instance message for node n when a caller is on it; any other node
  // is left alone. IoError when the message cannot be written.
  void Post(int16_t node, const std::string& alert);

  // Notes the call on the own node: a logon opens it, a logoff closes it.
  void NoteCall(const std::string& caller_name, bool logoff);

 private:
  // Node n's record; nullptr when instance.dat has none for it.
  const WwivInstance* Instance(int16_t node) const;

  WwivBoard board_;
  std::vector<std::optional<WwivInstance>> instances_;
  int16_t own_node_;
};

}  // namespace zk
