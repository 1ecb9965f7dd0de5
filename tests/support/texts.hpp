// Texts from outside the launcher's own words (those are in
// launcher_texts.hpp) that the tests share: the bytes the launcher hands a
// child, and what the system says of a system log that takes nothing more.
// Neither is taken from the launcher's headers, since a test of exact bytes
// must not restate the code that it checks. The system's error texts that
// the launcher passes on inside its own ("no such file or directory") are
// written where they are checked.
#pragma once

#include <string>

namespace support {

// The readiness message a child reads on its descriptor 4 once every grant
// has been tried.
inline const std::string kReadyMessage = R"({"Result":true,"Message":""})";

// Why a send to the system log failed when the daemon's queue stayed full
// for the whole send bound.
inline const std::string kSyslogStalled = "write: resource temporarily unavailable";

}  // namespace support
