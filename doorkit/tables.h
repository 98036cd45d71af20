// The door kit's two parameter tables, numbered from 1 as the kit knows them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zk {

struct DoorTables {
  std::array<std::string, 38> strings;  // DoorStrings(1..37); [0] unused
  std::array<int16_t, 21> settings{};   // DoorSettings(1..20); [0] unused

  std::string& S(int n) { return strings.at(n); }
  const std::string& S(int n) const { return strings.at(n); }
  int16_t& N(int n) { return settings.at(n); }
  int16_t N(int n) const { return settings.at(n); }
};

}  // namespace zk
