// Supplementary groups of the launcher's own process.
#pragma once

#include <string>

#include "util/error.hpp"

namespace sentrun::groups {

// Adds the comma-separated groups to the process's supplementary groups.
Status loaderAddGroup(const std::string& group);

}  // namespace sentrun::groups
