// The launcher's own words as the tests expect them. Every text of the
// launcher's that more than one test file checks is spelt out here, once;
// the test files build their lines and patterns from these, and a table
// keeps its rows, with these inside them. A text that one test file alone
// checks stays in that file. What others say (the system, the libraries)
// and the bytes handed to a child are in texts.hpp. Neither is taken from
// the launcher's headers, since a test of exact texts must not restate the
// code that it checks.
//
// The forms: a name alone gives the text alone, as an error carries it; a
// console line shows it after its level ("<warning> " + text: the shape of
// the capture of the process logger, log_capture.hpp, and of the end-to-end
// harness's texts()), a record after the position of the log call. A name
// ending in Line gives a whole console line, in LinePattern a regular
// expression of one. A function that takes a Form gives, with
// Form::kPattern, a regular expression of its text: its own words quoted,
// its operands read as patterns. Every pattern here reads the same in
// std::regex and in RE2.
#pragma once

#include <string>

#include "support/text.hpp"

namespace support {

// What a function below gives: its text, or a pattern of it.
enum class Form { kText, kPattern };
// A function's own words in that form.
inline std::string fixedWords(Form form, const std::string& words) { return form == Form::kPattern ? quote(words) : words; }

// The start-up message was read and decoded: the text, and its info line.
inline const std::string kMessageTaken = "get unique message form cmd succeed";
inline const std::string kMessageTakenLine = "<info> " + kMessageTaken;

// The launcher's supplementary groups once the group step has set them: ids
// is the list inside the brackets ("4242 4243").
inline std::string groupIds(const std::string& ids, Form form = Form::kText) {
  return fixedWords(form, "group id is: [") + ids + fixedWords(form, "]");
}
// Its info line, and a pattern of the line (any list by default).
inline std::string groupIdsLine(const std::string& ids) { return "<info> " + groupIds(ids); }
inline std::string groupIdsLinePattern(const std::string& idsPattern = ".*") {
  return "<info> " + groupIds(idsPattern, Form::kPattern);
}
// A pattern of a list that ends in gid: the launcher appends the new groups
// to its own.
inline std::string idsEndingIn(unsigned gid) { return "([0-9]+ )*" + std::to_string(gid); }

// The owner check's refusal of a name held by a process that is not the
// child nor below it: holder is "process <pid>" or "a process that has ended".
inline std::string notTheChildsName(const std::string& name, const std::string& holder) {
  return "unique name " + name + " belongs to " + holder + ", not to the started command";
}
inline std::string notTheChildsName(const std::string& name, long holderPid) {
  return notTheChildsName(name, "process " + std::to_string(holderPid));
}

}  // namespace support
