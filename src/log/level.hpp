// The level a logger starts with, chosen from the environment (KVZ_DEBUG_LEVEL,
// KVZ_DEBUG, KVZ_DEBUG_MATCH) and the debug marker file, read when it is asked.
#pragma once

#include <string>
#include <string_view>

#include "log/priority.hpp"

namespace sentrun::log {

// The level the environment (and the debug marker file) selects for a name.
Priority getDefaultLogLevel(const std::string& name);
// Unanchored search of the pattern in the name; an invalid pattern complains and fails.
bool matchLogger(const std::string& name, const std::string& pattern);

// Whether the variable is set, whatever its value (the empty one included).
bool IsEnvExists(std::string_view name);
// Whether a path, or the path of a URI ("file:///var/cache/kvz_debug",
// percent-decoded), names something that exists, following links.
bool IsFileExist(const std::string& path);

}  // namespace sentrun::log
