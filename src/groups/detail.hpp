// Private to the group stage: the pieces of loaderAddGroup that touch no
// system state. The unit tests include it to table them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sentrun::groups {

// True when the text is empty or only white space (Unicode white space, UTF-8).
bool isBlank(std::string_view text);
// The value split at every comma; pieces are kept as they are, empty ones included.
std::vector<std::string> splitGroupNames(const std::string& group);

}  // namespace sentrun::groups
