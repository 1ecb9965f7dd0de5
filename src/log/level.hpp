// Private to the log module: the level a logger starts with, chosen from the
// environment (KVZ_DEBUG_LEVEL, KVZ_DEBUG, KVZ_DEBUG_MATCH) and the debug
// marker file, read when it is asked. The unit tests include it to table the
// choice.
#pragma once

#include <string>
#include <string_view>

#include "log/priority.hpp"

namespace sentrun::log {

// The level the environment (and the debug marker file) selects for a name.
Priority getDefaultLogLevel(const std::string& name);

// Whether the variable is set, whatever its value (the empty one included).
bool IsEnvExists(std::string_view name);
// Whether a path, or the path of a URI ("file:///var/cache/kvz_debug",
// percent-decoded), names something that exists, following links.
bool IsFileExist(const std::string& path);

}  // namespace sentrun::log
