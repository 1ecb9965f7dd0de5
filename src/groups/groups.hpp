// Supplementary groups of the launcher's own process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace sentrun::groups {

// Adds the comma-separated groups to the process's supplementary groups.
Status loaderAddGroup(const std::string& group);

// Replaces the supplementary groups of every thread of the process.
Status SetGroups(const std::vector<long long>& ids);

// The pieces of loaderAddGroup that touch no system state.

// True when the text is empty or only white space (Unicode white space, UTF-8).
bool isBlank(std::string_view text);
// The value split at every comma; pieces are kept as they are, empty ones included.
std::vector<std::string> splitGroupNames(const std::string& group);

}  // namespace sentrun::groups
