// Texts that the tests build byte by byte. Header only, on the C++ library
// alone: the fuzzing seed tool (fuzz/tools) uses it as well as the tests.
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

// The hex form of a text, two lower-case digits a byte, as the bus's
// authentication lines carry data (a user id, a cookie challenge).
inline std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// A text with the characters that mean something in a regular expression
// escaped, so that it matches itself (in std::regex and in RE2).
inline std::string quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace support
