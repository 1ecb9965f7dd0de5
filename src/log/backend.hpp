// What the logger hands every message that passes its filter to. Each backend
// (the console, the system log) writes the message its own way; the logger
// knows them only through this interface.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "log/priority.hpp"
#include "util/error.hpp"

namespace sentrun::log {

// Returned by every backend for a level outside 1 to 6: one value for the whole library.
inline const Error& levelError() {
  static const Error e{"unknown log level"};
  return e;
}

// A message as the logger hands it to its backends: the position and the
// text, and for the levels 1 to 3 the caller trace ("\n  ->  file:line" per
// frame). They are kept apart because the trace's line ends are the
// library's own, while the text may carry bytes from outside (a path, a
// service's error) that a terminal must not get as they are.
struct Message {
  Message(std::string text, std::string trace = {}) : text(std::move(text)), trace(std::move(trace)) {}
  Message(const char* text) : text(text) {}
  // The message as one text: what a record in the system log carries.
  std::string whole() const { return text + trace; }

  std::string text;
  std::string trace;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status close() = 0;
  virtual Status log(Priority level, const Message& msg) = 0;
  // An audit record: a system-log severity and the text as it is. Only a
  // backend that writes to the system log takes it; the others pass it over.
  virtual Status audit(int /*severity*/, std::string_view /*text*/) { return {}; }
};

}  // namespace sentrun::log
