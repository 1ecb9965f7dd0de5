// Supplementary groups of the launcher's own process.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace sentrun::groups {

// Adds the comma-separated groups to the process's supplementary groups.
Status loaderAddGroup(const std::string& group);

// Replaces the supplementary groups of every thread of the process.
Status SetGroups(const std::vector<long long>& ids);

}  // namespace sentrun::groups
