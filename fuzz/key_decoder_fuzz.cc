// Arbitrary bytes from the sysop's terminal through the key decoder, whole
// and cut into reads at points taken from the input: keys arriving at one
// moment must decode the same however the reads were cut, every key must be
// a character code 1..255 or minus a BIOS scan code, and giving up a pending
// sequence must leave nothing pending.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "machine/keys.h"

namespace {

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "key decoder: %s\n", what);
  std::abort();
}

constexpr int64_t kNow = 1000;
constexpr int64_t kMuchLater = 1'000'000;

std::deque<zk::KeyPress> Whole(const std::string& bytes) {
  zk::KeyDecoder decoder;
  std::deque<zk::KeyPress> keys;
  decoder.Feed(bytes, kNow, keys);
  decoder.Expire(kMuchLater, keys);
  Expect(decoder.Deadline() == -1, "a sequence stayed pending after its deadline");
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const uint8_t cut_seed = provider.ConsumeIntegral<uint8_t>();
  const std::string input = provider.ConsumeRemainingBytesAsString();

  std::deque<zk::KeyPress> whole = Whole(input);
  for (const zk::KeyPress& key : whole) {
    Expect(key.code != 0, "a key with code 0");
    Expect(key.code <= 255 && key.code >= -255, "a key code outside the BIOS range");
    Expect(!key.alt || key.code < 0, "an Alt key with a character code");
  }

  zk::KeyDecoder cut_decoder;
  std::deque<zk::KeyPress> cut;
  size_t at = 0;
  for (size_t step = cut_seed % 7 + 1; at < input.size(); step = step * 5 % 13 + 1) {
    cut_decoder.Feed(std::string_view(input).substr(at, step), kNow, cut);
    at += step;
  }
  cut_decoder.Expire(kMuchLater, cut);
  Expect(cut == whole, "cut reads at one moment decoded differently");

  // Each byte alone, each after the deadline of the one before: nothing may
  // grow without end or crash, and every byte gives at most a few keys.
  zk::KeyDecoder slow;
  std::deque<zk::KeyPress> slow_keys;
  int64_t now = 0;
  for (char byte : input.substr(0, 256)) {
    slow.Feed(std::string_view(&byte, 1), now, slow_keys);
    now += 100;
    slow.Expire(now, slow_keys);
  }
  Expect(slow_keys.size() <= 3 * std::min<size_t>(input.size(), 256), "too many keys");
  return 0;
}
