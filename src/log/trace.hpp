// Private to the log module: the caller trace of the severe levels.
#pragma once

#include <source_location>
#include <string>

namespace sentrun::log {

// The caller trace of a severe message: one "\n  ->  file:line" per frame
// outward from the caller of the function whose return address is `site`
// (the logging statement at `where`), stopping where two frames in a row
// stand at the same place. The debug information reader is loaded on first
// use only.
std::string callerTrace(const void* site, std::source_location where);

}  // namespace sentrun::log
