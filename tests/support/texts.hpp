// What the tests expect from outside the launcher's own words: the bytes it
// hands a child, and what the system and its libraries say. Each is spelt
// out here once and never taken from the launcher's headers, since a test of
// exact bytes must not restate the code that it checks.
#pragma once

#include <string>

#include "support/text.hpp"

namespace support {

// The readiness message a child reads on its descriptor 4 once every grant
// has been tried.
inline const std::string kReadyMessage = R"({"Result":true,"Message":""})";

// Why the logger cannot use the system log: no daemon reachable at any of its
// sockets, or a daemon whose queue stayed full for the whole send bound.
inline const std::string kSyslogUnreachable = "Unix syslog delivery error";
inline const std::string kSyslogStalled = "write: resource temporarily unavailable";

// The logger's one complaint on standard error about a system log it cannot
// use, as a pattern of the whole line (std::regex and RE2 read it alike).
inline std::string syslogComplaint(const std::string& why = kSyslogUnreachable) {
  return R"(syslog\.cpp:\d+: <info> syslog is not available: )" + quote(why) + "\n";
}

// The complaint on standard error about a KVZ_DEBUG_MATCH value that is no
// valid pattern: the logger's words, then the pattern compiler's, on one line.
inline const std::string kMatchComplaint = R"([a-z_]+\.cpp:\d+: match variable \$KVZ_DEBUG_MATCH failed [^\n]+\n)";

}  // namespace support
