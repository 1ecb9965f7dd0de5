// Private to the log module: the search of a KVZ_DEBUG_MATCH pattern (RE2
// syntax) in a logger's name. RE2 is loaded from its shared library the
// first time a pattern is searched, so only a run whose environment sets a
// pattern pays for it: a launcher that linked it would resolve RE2's symbols
// and those of the C++ stream and locale code it uses at every start. The
// unit tests include it to name a library that cannot be loaded.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace sentrun::log {

// Whether the pattern is found anywhere in the text (an unanchored search).
// The error is RE2's own text for a pattern it cannot compile, or the
// loader's for a library that cannot be loaded.
Result<bool> searchPattern(std::string_view text, std::string_view pattern);

// The same with RE2 loaded from the named library (a file name that the
// dynamic loader searches for, as in dlopen), loaded afresh on every call.
Result<bool> searchPatternWith(const char* library, std::string_view text, std::string_view pattern);

}  // namespace sentrun::log
