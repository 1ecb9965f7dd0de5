// What the tests know of a system-log style date ("Dec 16 09:05:01"): the
// month names, as a group that both std::regex and RE2 read.
#pragma once

#include <string>

namespace support {

inline const std::string kMonthPattern = "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";

}  // namespace support
