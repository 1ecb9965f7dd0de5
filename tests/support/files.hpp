// Reading a file whole. Header only: the fixture programs use it as well as
// the tests.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace support {

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace support
