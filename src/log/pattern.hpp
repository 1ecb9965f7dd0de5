// Private to the log module: the search of a KVZ_DEBUG_MATCH pattern (RE2
// syntax) in a logger's name. The unit tests include it to table the search.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace sentrun::log {

// Whether the pattern is found anywhere in the text (an unanchored search).
// The error is RE2's own text for a pattern it cannot compile, or what
// stopped the compilation (no memory left, say).
Result<bool> searchPattern(std::string_view text, std::string_view pattern);

}  // namespace sentrun::log
