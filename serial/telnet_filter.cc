#include "serial/telnet_filter.h"

#include <array>

namespace zk {
namespace {

// What a byte means to the filter.
enum ByteClass : uint8_t {
  kOtherByte,
  kNulByte,
  kLfByte,
  kCrByte,
  kSeByte,
  kSbByte,
  kWillByte,  // WILL, WONT, DO, DONT
  kIacByte,
  kClassCount
};

constexpr std::array<ByteClass, 256> MakeClasses() {
  std::array<ByteClass, 256> classes{};
  classes[0] = kNulByte;
  classes[10] = kLfByte;
  classes[13] = kCrByte;
  classes[240] = kSeByte;
  classes[250] = kSbByte;
  for (int b = 251; b <= 254; ++b) classes[b] = kWillByte;
  classes[255] = kIacByte;
  return classes;
}
constexpr std::array<ByteClass, 256> kClasses = MakeClasses();

struct Step {
  bool keep;  // the byte is caller data
  TelnetFilter::State next;
};

constexpr auto kData = TelnetFilter::kData, kCr = TelnetFilter::kAfterCr, kIac = TelnetFilter::kIac,
               kOpt = TelnetFilter::kOption, kSub = TelnetFilter::kSub,
               kSubIac = TelnetFilter::kSubIac;
// K keeps the byte as data, D drops it; both name the next state.
// clang-format off
constexpr Step K(TelnetFilter::State next) { return {true, next}; }
constexpr Step D(TelnetFilter::State next) { return {false, next}; }

// One row per state, one column per byte class.
// kData: everything is data; CR may start CR NUL or CR LF, IAC a command.
// kCr: the NUL or LF of CR NUL and CR LF is dropped.
// kIac: IAC IAC is a data 255; WILL, WONT, DO and DONT take an option byte
// (kOpt); SB opens a subnegotiation; any other command is two bytes in all.
// kSub: everything up to IAC SE belongs to the subnegotiation, in which
// IAC IAC stands for a 255 (kSubIac).
constexpr Step kSteps[TelnetFilter::kStateCount][kClassCount] = {
  //             other     NUL       LF        CR        SE        SB        WILL..DONT IAC
  /* kData   */ {K(kData), K(kData), K(kData), K(kCr),   K(kData), K(kData), K(kData), D(kIac)},
  /* kCr     */ {K(kData), D(kData), D(kData), K(kCr),   K(kData), K(kData), K(kData), D(kIac)},
  /* kIac    */ {D(kData), D(kData), D(kData), D(kData), D(kData), D(kSub),  D(kOpt),  K(kData)},
  /* kOpt    */ {D(kData), D(kData), D(kData), D(kData), D(kData), D(kData), D(kData), D(kData)},
  /* kSub    */ {D(kSub),  D(kSub),  D(kSub),  D(kSub),  D(kSub),  D(kSub),  D(kSub),  D(kSubIac)},
  /* kSubIac */ {D(kSub),  D(kSub),  D(kSub),  D(kSub),  D(kData), D(kSub),  D(kSub),  D(kSub)},
};
// clang-format on

}  // namespace

size_t TelnetFilter::Filter(uint8_t* bytes, size_t n) {
  size_t kept = 0;
  State state = state_;
  for (size_t i = 0; i < n; ++i) {
    const Step& step = kSteps[state][kClasses[bytes[i]]];
    if (step.keep) bytes[kept++] = bytes[i];
    state = step.next;
  }
  state_ = state;
  return kept;
}

void TelnetEscape(std::string_view bytes, std::string& out) {
  const char iac = static_cast<char>(kTelnetIac);
  size_t from = 0;
  for (size_t at = bytes.find(iac); at != std::string_view::npos; at = bytes.find(iac, from)) {
    out.append(bytes.substr(from, at + 1 - from));
    out.push_back(iac);
    from = at + 1;
  }
  out.append(bytes.substr(from));
}

}  // namespace zk
