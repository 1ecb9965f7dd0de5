// Texts that the tests build byte by byte.
#pragma once

#include <string>
#include <string_view>

namespace support {

// before, a NUL byte, after.
inline std::string withNul(std::string_view before, std::string_view after) {
  std::string s(before);
  s.push_back('\0');
  s.append(after);
  return s;
}

}  // namespace support
