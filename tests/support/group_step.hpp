// The group step's inputs that fail before any group is set: one table for
// its unit test and for the end-to-end test through the real launcher.
// "root" is a group every system has; the other names are nobody's.
#pragma once

#include <string>
#include <vector>

namespace support {

struct GroupStepFailure {
  std::string value;   // the --group value
  std::string lookUp;  // the step's debug line naming what it looks up; "" when it looks nothing up
  std::string error;   // the step's error text
};

inline const std::vector<GroupStepFailure> kGroupStepFailures = {
    {"", "", "group cannot be empty"},
    {" \t ", "", "group cannot be empty"},
    {"root,sentrun-no-such-group", "Add Group: [root sentrun-no-such-group]",
     "failed to get group :sentrun-no-such-group info,err :group: unknown group sentrun-no-such-group"},
    {" root", "Add Group: [ root]", "failed to get group : root info,err :group: unknown group  root"},
    {"root,", "Add Group: [root ]", "failed to get group : info,err :group: unknown group "},
};

}  // namespace support
