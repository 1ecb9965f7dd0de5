// Supplementary groups of the launcher's own process.
#pragma once

#include <functional>
#include <string>

#include "util/error.hpp"

namespace sentrun::groups {

// Adds the comma-separated groups to the process's supplementary groups.
// beforeSet, when given, runs right before the groups are set, once every id
// is known and logged; its error stops the step with the groups untouched.
Status loaderAddGroup(const std::string& group, const std::function<Status()>& beforeSet = {});

}  // namespace sentrun::groups
