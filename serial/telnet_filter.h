// The least of telnet a door must speak on a raw telnet socket: commands and
// option negotiations are taken out of what the caller sends (the BBS did the
// negotiating before it handed the line over), IAC IAC is one 255, and the
// caller's CR NUL and CR LF arrive as a single CR. Going out, 255 is doubled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zk {

inline constexpr uint8_t kTelnetIac = 255;

class TelnetFilter {
 public:
  enum State : uint8_t { kData, kAfterCr, kIac, kOption, kSub, kSubIac, kStateCount };

  // Filters bytes in place and answers how many data bytes are left at the
  // front. A sequence split across calls is carried over in the state.
  size_t Filter(uint8_t* bytes, size_t n);
  State state() const { return state_; }

 private:
  State state_ = kData;
};

// Appends bytes to out with every 255 doubled.
void TelnetEscape(std::string_view bytes, std::string& out);

}  // namespace zk
