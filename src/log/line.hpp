// Private to the log module: the pieces every line of this library is made
// of, namely the source position in front of a message, the month names of a
// system-log style date, and control bytes made harmless. The fallback
// logger, which carries the library's own complaints, is the plainest user.
#pragma once

#include <array>
#include <source_location>
#include <string>
#include <string_view>

namespace sentrun::log {

// What follows the last slash of a path: a source file as a position names it.
std::string_view baseName(std::string_view path);

// "<file base name>:<line>: <text>".
std::string withPosition(std::source_location where, std::string_view text);

// Spelled out here, not taken from the locale: readers of system-log style
// dates (the daemon among them) expect the English ones.
inline constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Every control byte of text (below 0x20 except tab, and 0x7f) as '#' and
// three octal digits ("#012" for a line feed, "#033" for ESC), the way
// system-log daemons write them. A message carries texts from outside (a
// path, a service's error); escaped, they can neither end a line or a record
// early nor steer the terminal that shows them. Other bytes stay as they are.
std::string escapeControlBytes(std::string_view text);

}  // namespace sentrun::log
