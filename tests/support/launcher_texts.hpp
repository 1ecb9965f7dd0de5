// The launcher's own words, as the tests expect them: each spelt out here
// once, beside the texts from outside the launcher (texts.hpp), and never
// taken from the launcher's headers, since a test of exact texts must not
// restate the code that it checks. A line is in the "<level> text" shape of
// the capture of the process logger (log_capture.hpp) and of the end-to-end
// harness's texts(); a *Pattern is a regular expression of a whole line.
#pragma once

#include <string>

namespace support {

// The start-up message was read and decoded: the text, and its info line
// (which holds nothing a regular expression reads specially).
inline const std::string kMessageTakenText = "get unique message form cmd succeed";
inline const std::string kMessageTaken = "<info> " + kMessageTakenText;

// The info line with the launcher's supplementary groups once the group step
// has set them: ids is the list inside the brackets ("4242 4243").
inline std::string groupIdsLine(const std::string& ids) { return "<info> group id is: [" + ids + "]"; }
// The same line as a pattern: idsPattern is a pattern of the list (any list
// by default).
inline std::string groupIdsPattern(const std::string& idsPattern = ".*") {
  return "<info> group id is: \\[" + idsPattern + "\\]";
}
// A list that ends in gid: the launcher appends the new groups to its own.
inline std::string groupIdsEndingIn(unsigned gid) { return groupIdsPattern("([0-9]+ )*" + std::to_string(gid)); }

// The owner check's refusal of a name held by a process that is not the
// child nor below it: holder is "process <pid>" or "a process that has ended".
inline std::string notTheChildsName(const std::string& name, const std::string& holder) {
  return "unique name " + name + " belongs to " + holder + ", not to the started command";
}
inline std::string notTheChildsName(const std::string& name, long holderPid) {
  return notTheChildsName(name, "process " + std::to_string(holderPid));
}

}  // namespace support
