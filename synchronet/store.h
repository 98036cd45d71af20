// Synchronet's own node messages, used in place of NODE<n>.RA when the door
// runs on a Synchronet BBS: each alert is appended to data/msgs/nNNN.msg of
// the node and the node's message flag set in ctrl/node.dab, under the locks
// Synchronet itself takes, so that the node shows it at its next prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "machine/files.h"
#include "machine/record_file.h"

namespace zk {

struct SynchronetDirs {
  std::string ctrl;  // holds node.dab
  std::string data;  // holds msgs/
};

// From the settings: ZK_SYNCHRONET=DIR gives DIR/ctrl and DIR/data, each
// overridden by ZK_SYNCHRONET_CTRL and ZK_SYNCHRONET_DATA; both of those
// alone do as well. nullopt when none is set (empty counts as unset). One
// of the two without ZK_SYNCHRONET is an IoError naming what is missing.
std::optional<SynchronetDirs> SynchronetDirsFrom(const char* dir, const char* ctrl,
                                                 const char* data);
std::optional<SynchronetDirs> SynchronetDirsFromEnvironment();

// The layout of one node's record in node.dab: 15 bytes at (n-1)*15.
inline constexpr size_t kNodeRecordSize = 15;
inline constexpr size_t kNodeStatusAt = 0;
inline constexpr size_t kNodeUserAt = 3;  // 16 bits, little-endian; kept after the call
inline constexpr size_t kNodeMiscAt = 7;  // 16 bits, little-endian
inline constexpr uint8_t kNodeInUse = 3;
inline constexpr uint8_t kNodeInUseQuiet = 4;
inline constexpr uint16_t kNodeAlertsOff = 0x0020;  // no logon or logoff notices
inline constexpr uint16_t kNodeMessageWaiting = 0x0800;

class SynchronetStore {
 public:
  // Opens node.dab (IoError when it cannot be opened) and reads the record
  // of the caller's own node, as Synchronet's own logon and logoff notices
  // do: a caller in quiet mode is announced to no one, and a node where the
  // same user is on is not told about them.
  SynchronetStore(const SynchronetDirs& dirs, int16_t own_node);

  // Gives the alert, in Synchronet's Ctrl-A colour codes, to node n when a
  // caller is on it (in use, quiet or not) who has not turned activity
  // alerts off and is not the user announced; any other node is left alone.
  // IoError when the message file or node.dab cannot be written.
  void Post(int16_t node, const std::string& alert);

  // The points of a post at which Synchronet's reader on that node may come
  // between the door's steps; tests bring it there.
  enum class Step { kRecordRead, kMessageWritten, kRecordReadAgain };
  void SetStepHook(std::function<void(Step)> hook) { step_hook_ = std::move(hook); }

  // data/msgs/nNNN.msg, NNN the node's number in at least three digits.
  static std::string MessageFileName(const std::string& msgs_dir, int16_t node);

 private:
  void Reached(Step step);

  std::string msgs_dir_;
  DosDirectory msgs_;
  RecordFile nodes_;
  bool quiet_ = false;        // the caller is on in quiet mode
  uint16_t caller_user_ = 0;  // their user number; 0 when not known
  std::function<void(Step)> step_hook_;
};

}  // namespace zk
