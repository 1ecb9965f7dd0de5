// Private to admission: the path walk that isInAllowPath is made of. The unit
// tests include it to run the walk over trees of their own.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace sentrun::admission {

// Resolves every symbolic link, component by component; a relative path stays
// relative unless a link leads somewhere absolute. The result is cleaned.
Result<std::string> evalSymlinks(const std::string& path);

// Lexical clean: drops "." and doubled or trailing separators, ".." removes the element before it.
std::string cleanPath(std::string_view path);

// True when an absolute path comes back unchanged from a walk: clean,
// present, and without a link anywhere in it.
bool isLinkFree(const std::string& absolute);

}  // namespace sentrun::admission
