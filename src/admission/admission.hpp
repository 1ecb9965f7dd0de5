// The gate before anything is started: where the program lives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/types.hpp"

namespace sentrun::admission {

// Resolves every symbolic link, component by component; a relative path stays
// relative unless a link leads somewhere absolute. The result is cleaned.
Result<std::string> evalSymlinks(const std::string& path);

// Lexical clean: drops "." and doubled or trailing separators, ".." removes the element before it.
std::string cleanPath(std::string_view path);

// True when an absolute path comes back unchanged from a walk: clean,
// present, and without a link anywhere in it.
bool isLinkFree(const std::string& absolute);

// Admitted path when the command path resolves into the allowed directory or
// onto the allow list and that absolute path is link-free when looked at again;
// resolution failures are logged here at warning level.
std::optional<AdmittedPath> isInAllowPath(const std::string& commandPath);

}  // namespace sentrun::admission
