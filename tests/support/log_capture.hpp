// The process logger for a test: while the object lives it keeps
// "<level> text" of every message at or above a level (the position dropped).
#pragma once

#include <string>
#include <vector>

#include "log/logger.hpp"

namespace support {

class LogCapture {
 public:
  explicit LogCapture(sentrun::log::Priority level = sentrun::log::kDebug);
  ~LogCapture();  // back to the silent stand-in
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines;
};

}  // namespace support
