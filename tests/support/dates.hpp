// What the tests know of a system-log style date ("Dec 16 09:05:01"): the
// month names, and the date as a system-log record and as the console's
// prefix write it. Patterns that both std::regex and RE2 read.
#pragma once

#include <string>

namespace support {

inline const std::string kMonthPattern = "(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";

// A record's date: the day padded with a blank to two places ("Mar  7").
inline const std::string kRecordDate = kMonthPattern + R"( [ 123]\d \d\d:\d\d:\d\d)";

// The console prefix's date: the day as it is ("Mar 7").
inline const std::string kConsoleDate = kMonthPattern + R"( [1-9]\d? \d\d:\d\d:\d\d)";

}  // namespace support
