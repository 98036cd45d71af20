// WWIV's own instance messages, used in place of NODE<n>.RA when the door
// runs on a WWIV BBS: each alert becomes one msg<K>.json in the scratch
// directory of every other node with a caller on, which WWIV shows at that
// caller's next prompt. Besides, every run notes the call on the caller's
// node in the door's directory, with the nodes told, so that `zk-alerts
// watch` can announce the callers who hang up (WWIV runs no logoff command
// for them) and finish what a run cut short left undone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/files.h"
#include "machine/take_files.h"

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
// them), how far the call's alerts have gone, and which nodes each reached.
// ZK120LI writes it before it posts the logon, ZK120LO before it posts the
// logoff; both, and the watch, change it only under its lock, in place, so
// that a run cut short (an I/O error, a signal, a full disk) leaves a note
// that says exactly which nodes were told.
inline constexpr char kCallOn = 'I';       // on: the logon posted (or being posted)
inline constexpr char kCallLeaving = 'O';  // the logoff being posted
inline constexpr char kCallDone = 'D';     // the logoff posted to every node
// One mark per node, from node 1, for the alert of the phase.
inline constexpr char kNodePending = '-';  // not yet
inline constexpr char kNodeTold = '+';
inline constexpr char kNodeSkipped = '.';  // nobody on, the caller's own node, or the same user
inline constexpr char kNodeFailed = '!';   // could not be written (reported)
struct WwivCall {
  int16_t user = 0;
  uint32_t started = 0;
  bool seen_online = false;  // the instance record said online when noted
  // Noted before WWIV marked its call online, then taken by the watch for
  // the next call the record showed online (seen_online set with it): its
  // user and start time are the record's, which may be a later call's.
  bool bound = false;
  char phase = kCallOn;
  int64_t posted_at = 0;     // when the logon was posted (Unix time)
  std::string told;
  std::string name;
  bool logged_off() const { return phase == kCallDone; }
  char Mark(int16_t node) const {
    return node >= 1 && size_t(node) <= told.size() ? told[size_t(node) - 1] : kNodePending;
  }
};
std::string WwivCallFileName(int16_t node);
// nullopt when there is no note (or none this program wrote). A note of the
// first format ("user started seen logged_off name") reads as a call on or
// done, with no node marked.
std::optional<WwivCall> ReadWwivCall(int16_t node);
std::optional<WwivCall> ParseWwivCall(std::string_view text);  // the note's bytes
std::string WwivCallText(const WwivCall& call);
void WriteWwivCall(int16_t node, const WwivCall& call);

// A node's note, open and locked (the lock AppendLocked takes) while it lives.
class WwivNote {
 public:
  // nullopt when there is no note and `create` is false. IoError when it
  // cannot be opened or locked, or is a link or no regular file.
  static std::optional<WwivNote> Open(int16_t node, bool create);
  const std::optional<WwivCall>& call() const { return call_; }
  // The whole note, written in place (the file keeps its name, and its lock).
  void Write(const WwivCall& call);
  // One byte changed in place: never needs room the file does not have.
  void SetPhase(char phase);
  void Mark(int16_t node, char mark);

 private:
  explicit WwivNote(take_files::File file);
  take_files::File file_;
  std::optional<WwivCall> call_;
  size_t told_at_ = 0;
};

// Whether the call a note is about has ended, from the note and the node's
// record read after it: once a call was seen online, a record offline or of
// another call (another start time) ends it. A note made before WWIV marked
// its call online carries the start time of the call before: its call is
// the next one the record shows online (`bind` set: the note should take
// that start time), and it has ended once the record shows offline with
// another start time than the note's.
bool WwivCallEnded(const WwivCall& call, const WwivInstance& now, bool* bind);

class WwivStore {
 public:
  // Reads config.json and instance.dat (IoError when either cannot be read).
  // `from_user`, when given, is the caller's user number (else the own
  // node's record says it).
  WwivStore(const std::string& root, int16_t own_node, std::optional<int16_t> from_user = {});

  // One instance message for node n when a caller is on it who is not the
  // same user; any other node is left alone. True when posted. IoError when
  // the message cannot be written.
  bool Post(int16_t node, const std::string& alert);

  // The alert of a call to nodes 1..node_count but the own node, the call
  // noted first: a logon opens the note, a logoff marks it leaving and then
  // done, every node marked as it is told. A logoff already part-way posted
  // for this call goes on with the nodes not yet told. IoError at the first
  // node that cannot be written (the nodes before it keep their alert and
  // their mark), or when the note cannot be written (a logon is posted all
  // the same, a logoff is not: the watch announces it once the call ends).
  // A logon that finds the note of an earlier call on its node whose logoff
  // was not posted whole (its caller hung up, and this call came before the
  // watch looked) posts that logoff first, built by `earlier_logoff` from
  // the earlier caller's name (nullopt: left as it is).
  using EarlierLogoff = std::function<std::optional<std::string>(const std::string& name)>;
  void PostCall(int node_count, const std::string& alert, const std::string& caller_name,
                bool logoff, const EarlierLogoff& earlier_logoff = {});

  // The alert to nodes 1..node_count but the own node; with a note, only
  // to the nodes it marks pending, each marked as it is told (or skipped).
  // A node that cannot be written throws IoError, or with `failed` given is
  // marked failed, handed to `failed`, and the next node is posted.
  void PostEach(int node_count, const std::string& alert, WwivNote* note,
                const std::function<void(const IoError&)>& failed = {});

  int16_t from_user() const;
  const WwivBoard& board() const { return board_; }
  // Node n's record; nullptr when instance.dat has none for it.
  const WwivInstance* Instance(int16_t node) const;

 private:
  void FinishEarlierCall(WwivNote& note, int nodes, const EarlierLogoff& earlier_logoff,
                         bool took_this_call);

  WwivBoard board_;
  std::vector<std::optional<WwivInstance>> instances_;
  int16_t own_node_;
  std::optional<int16_t> from_user_;
};

}  // namespace zk
