// The group step's inputs that fail before any group is set: one table for
// its unit test and for the end-to-end test through the real launcher.
// "root" is a group every system has; the other names are nobody's.
#pragma once

#include <string>
#include <vector>

#include "support/launcher_texts.hpp"

namespace support {

struct GroupStepFailure {
  std::string value;   // the --group value
  std::string lookUp;  // the step's debug line naming what it looks up; "" when it looks nothing up
  std::string error;   // the step's error text
};

inline const std::vector<GroupStepFailure> kGroupStepFailures = {
    {"", "", kEmptyGroup},
    {" \t ", "", kEmptyGroup},
    {"root,sentrun-no-such-group", groupsAsked("root sentrun-no-such-group"),
     groupLookupFailed("sentrun-no-such-group", "group: unknown group sentrun-no-such-group")},
    {" root", groupsAsked(" root"), groupLookupFailed(" root", "group: unknown group  root")},
    {"root,", groupsAsked("root "), groupLookupFailed("", "group: unknown group ")},
};

}  // namespace support
