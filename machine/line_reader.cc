// The line ends and the line lengths of LineReader, the same on every
// system; opening and reading the file (Fill) are the system's own.
#include <algorithm>
#include <string>

#include "machine/files.h"

namespace zk {

bool LineReader::AtEnd() {
  return pos_ == buffer_.size() && !Fill();
}

// Adds the buffered bytes from pos_ to end to the line, as far as it has room.
void LineReader::Keep(std::string& line, size_t end) const {
  size_t room = max_line_ - std::min(max_line_, line.size());
  line.append(buffer_, pos_, std::min(end - pos_, room));
}

std::string LineReader::ReadLine() {
  if (AtEnd()) {
    throw IoError("cannot read", ShownPath(path_),
                  "the file ends before line " + std::to_string(lines_read_ + 1));
  }
  ++lines_read_;
  const bool lone_cr_ends = ends_ == LineEnds::kCrLfLfOrCr;
  std::string line;
  for (;;) {
    size_t end = buffer_.find('\n', pos_);
    if (lone_cr_ends) {
      size_t cr = buffer_.find('\r', pos_);
      if (cr < end) end = cr;
    }
    if (end == std::string::npos) {
      // No line end buffered: keep what fits and read on. A CR last in the
      // buffer stays there, since it may be the first half of CR LF.
      size_t stop = buffer_.size();
      if (!lone_cr_ends && buffer_[stop - 1] == '\r') --stop;
      Keep(line, stop);
      pos_ = stop;
      if (!Fill()) {
        Keep(line, buffer_.size());
        pos_ = buffer_.size();
        return line;
      }
      continue;
    }
    if (buffer_[end] == '\r' && end + 1 == buffer_.size()) {
      // A CR last in the buffer: whether an LF follows is in the next read.
      Keep(line, end);
      pos_ = end;
      if (!Fill()) {
        pos_ = buffer_.size();
        return line;
      }
      continue;
    }
    size_t next = end + 1;
    if (buffer_[end] == '\r' && buffer_[next] == '\n') ++next;
    // A CR held back before this LF makes CR LF.
    if (!lone_cr_ends && end > pos_ && buffer_[end - 1] == '\r') --end;
    Keep(line, end);
    pos_ = next;
    return line;
  }
}

}  // namespace zk
