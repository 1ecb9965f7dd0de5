// What the logger hands every message that passes its filter to. Each backend
// (the console, the system log) writes the message its own way; the logger
// knows them only through this interface.
#pragma once

#include <string>

#include "log/priority.hpp"
#include "util/error.hpp"

namespace sentrun::log {

// Returned by every backend for a level outside 1 to 6: one value for the whole library.
inline const Error& levelError() {
  static const Error e{"unknown log level"};
  return e;
}

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status close() = 0;
  virtual Status log(Priority level, const std::string& msg) = 0;
};

}  // namespace sentrun::log
