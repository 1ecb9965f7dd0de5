// The pieces every line of this library is made of: the source position in
// front of a message and a line written whole to a descriptor. The fallback
// logger, which carries the library's own complaints, is the plainest user of both.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace sentrun::log {

// What follows the last slash of a path: a source file as a position names it.
std::string_view baseName(std::string_view path);

// "<file base name>:<line>: <text>".
std::string withPosition(std::source_location where, std::string_view text);

// Writes all of line in one write call where the system allows; the rest is
// retried only after a short write, so a line is never mixed with another
// holder of the caller's lock. Failures are ignored: the line is lost.
void writeLine(int fd, std::string_view line);

// The library's own complaints: "<file>:<line>: <text>" on standard error,
// one write per line under a lock of its own.
void fallbackLog(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace sentrun::log
