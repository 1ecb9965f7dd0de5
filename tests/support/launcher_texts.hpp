// The launcher's own words as the tests expect them: the texts of its
// console and system-log lines, of its errors, refusals and warnings, of
// its complaints on standard error and about its command line, and of its
// audit records. Each such text that more than one test file checks is
// spelt out here once, as a constant or as a small function that builds it
// or a pattern of it, and every place that checks it builds it from here; a
// table keeps its rows, with these inside them. A text that one test file
// alone checks stays in that file. Not here: what others say (texts.hpp
// holds what the tests share of it and the bytes handed to a child; the
// system's error texts that the launcher passes on inside its own are
// written where they are checked), and the shape around a text: a line's
// level, a record's head, the position of the log call. Nothing here is
// taken from the launcher's headers, since a test of exact texts must not
// restate the code that it checks.
//
// The forms: a name without one of the endings below gives the text alone,
// as an error carries it; a console line shows it after its level
// ("<warning> " + text: the shape of the capture of the process logger,
// log_capture.hpp, and of the end-to-end harness's texts()), a record after
// the position of the log call. A name ending in Line gives a whole console
// line; one ending in Head or Tail the words of a text before or after what
// varies. A regular expression comes from a name ending in Pattern (of a
// whole line where its comment says so), from startingWith and idsEndingIn,
// and from a function that takes a Form, given Form::kPattern: then its own
// words are quoted and its operands read as patterns. Every pattern here
// reads the same in std::regex and in RE2.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace support {

// What a function below gives: its text, or a pattern of it.
enum class Form { kText, kPattern };
// A function's own words in that form.
inline std::string fixedWords(Form form, const std::string& words) {
  return form == Form::kPattern ? quote(words) : words;
}

// A pattern of any text that begins with head.
inline std::string startingWith(const std::string& head) { return quote(head) + ".*"; }

// The command line's complaints: an option it does not define (name without
// its dashes and value), an option without its value, an argument that is
// no option's syntax (as given); then, on standard error, the summary of
// the options, which -h gives alone: program is the launcher's argv[0].
inline std::string undefinedFlag(const std::string& name) { return "flag provided but not defined: -" + name; }
inline std::string flagWithoutValue(const std::string& name) { return "flag needs an argument: -" + name; }
inline std::string badFlagSyntax(const std::string& argument) { return "bad flag syntax: " + argument; }
inline std::string usageOf(const std::string& program) {
  return "Usage of " + program + ":\n  -group string\n    \tSpecify the group\n";
}

// The refusals before the start: a command outside the allowed directory
// (the words after its path, and the whole text), and a launcher without
// CAP_SETGID.
inline const std::string kNotAdmittedTail =
    " is not allowed to run by sentrun because path is not under /usr/libexec/kavrin/";
inline std::string notAdmitted(const std::string& path) { return path + kNotAdmittedTail; }
inline const std::string kNoSetgidCapability = "sentrun-exec don't have setgid cap";

// The pipe that carries the readiness message could not be made: why is the
// system's text.
inline std::string pipeFailed(const std::string& why) { return "create pipe failed:" + why; }

// The debug line of the child's start: command is its words as the child
// gets them, joined by spaces.
inline const std::string kStartedCommandHead = "Run Subcommand: ";
inline std::string startedCommand(const std::string& command, Form form = Form::kText) {
  return fixedWords(form, kStartedCommandHead + "[") + command + fixedWords(form, "]");
}
// A command that cannot be started, and the start's own words for why: path
// is the admitted path, why the system's text.
inline std::string startFailed(const std::string& why) { return "failed to start command: " + why; }
inline std::string forkExecFailed(const std::string& path, const std::string& why) {
  return "fork/exec " + path + ": " + why;
}

// The debug line of the start-up message as it was read, bytes as they came.
inline const std::string kStartupMessageHead = "cmd unique message is: ";
inline std::string startupMessage(const std::string& message, Form form = Form::kText) {
  return fixedWords(form, kStartupMessageHead) + message;
}
// The start-up message was read and decoded: the text, and its info line.
inline const std::string kMessageTaken = "get unique message form cmd succeed";
inline const std::string kMessageTakenLine = "<info> " + kMessageTaken;
// No start-up message within the bound; one that could not be read or decoded.
inline const std::string kStartupTimeout = "get unique message form cmd timeout";
inline const std::string kStartupFailed = "get unique message form cmd failed";
// The warning before kStartupFailed about a message the decoder refused: why
// is the decoder's text, such as the one for a UniqueName that is a number.
inline std::string undecodedMessage(const std::string& why, Form form = Form::kText) {
  return fixedWords(form, "failed to unmarshal cmd unique message: ") + why;
}
inline const std::string kUniqueNameNotAString = "cannot unmarshal number into UniqueMsg.UniqueName of type string";

// The group step's debug line of the names it looks up, as they were given
// between the commas, joined by spaces.
inline const std::string kGroupsAskedHead = "Add Group: ";
inline std::string groupsAsked(const std::string& names, Form form = Form::kText) {
  return fixedWords(form, kGroupsAskedHead + "[") + names + fixedWords(form, "]");
}
// A --group value that is empty or blank; a name the group database does
// not give (why is the look-up's failure).
inline const std::string kEmptyGroup = "group cannot be empty";
inline std::string groupLookupFailed(const std::string& name, const std::string& why) {
  return "failed to get group :" + name + " info,err :" + why;
}
// CAP_SETGID could not be raised for the step, or dropped after it: step is
// "raise" or "drop", why the system's text.
inline std::string capabilityStepFailed(const std::string& step, const std::string& why) {
  return "failed to " + step + " capabilities: " + why;
}
// The launcher's supplementary groups once the group step has set them: ids
// is the list inside the brackets ("4242 4243").
inline const std::string kGroupIdsHead = "group id is: ";
inline std::string groupIds(const std::string& ids, Form form = Form::kText) {
  return fixedWords(form, kGroupIdsHead + "[") + ids + fixedWords(form, "]");
}
// Its info line, and a pattern of the line (any list by default).
inline std::string groupIdsLine(const std::string& ids) { return "<info> " + groupIds(ids); }
inline std::string groupIdsLinePattern(const std::string& idsPattern = ".*") {
  return "<info> " + groupIds(idsPattern, Form::kPattern);
}
// A pattern of a list that ends in gid: the launcher appends the new groups
// to its own.
inline std::string idsEndingIn(unsigned gid) { return "([0-9]+ )*" + std::to_string(gid); }
// The run stops at the group step: group is the --group value as given, why
// the step's failure.
inline const std::string kGroupStepFailedHead = "loader failed to add group ";
inline std::string groupStepFailed(const std::string& group, const std::string& why) {
  return kGroupStepFailedHead + group + ": " + why;
}

// The system bus cannot be reached: where is the transport and the address
// ("unix /run/x", "tcp host:port"), why the step that failed and the
// system's text ("connect: connection refused"). The same at the standard
// socket, and the warning of a run that finds no bus there.
inline std::string cannotDial(const std::string& where, const std::string& why) { return "dial " + where + ": " + why; }
inline std::string cannotDialSystemBus(const std::string& why) {
  return cannotDial("unix /var/run/dbus/system_bus_socket", why);
}
inline const std::string kNoBusWarning = cannotDialSystemBus("connect: no such file or directory");
// An address entry without the host or the port that its transport needs.
inline const std::string kAddressWithoutHostAndPort = "dbus: unsupported address (must set host and port)";
// The bus accepted none of the mechanisms the launcher tried.
inline const std::string kAuthFailed = "dbus: authentication failed";
// No reply to a call within its bound: call is "<interface>.<member>".
inline std::string replyTimedOut(const std::string& call) { return "dbus: timed out waiting for reply to " + call; }
// Every call after the connection was lost.
inline const std::string kConnectionClosed = "dbus: connection closed by user";
// A call that the launcher refuses to send: what is the value at fault, in
// the words below.
inline std::string invalidMessage(const std::string& what) { return "dbus: invalid message: " + what; }
inline const std::string kInvalidPathName = invalidMessage("invalid path name");
inline const std::string kInvalidInterfaceName = invalidMessage("invalid interface name");
inline const std::string kInvalidDestinationName = invalidMessage("invalid destination name");

// The owner check's refusal of a name held by a process that is not the
// child nor below it: holder is "process <pid>" or "a process that has ended".
inline std::string notTheChildsName(const std::string& name, const std::string& holder) {
  return "unique name " + name + " belongs to " + holder + ", not to the started command";
}
inline std::string notTheChildsName(const std::string& name, long holderPid) {
  return notTheChildsName(name, "process " + std::to_string(holderPid));
}
// A name whose holder cannot be told: why is what stood in the way, such as
// a name that is no unique one, or ids from the bus that name other
// processes here (seen is the id the bus gives the launcher, own its own).
inline std::string nameUncheckable(const std::string& name, const std::string& why, Form form = Form::kText) {
  return fixedWords(form, "unique name ") + name + fixedWords(form, " cannot be checked: ") + why;
}
inline const std::string kNotAUniqueName = "not a unique connection name";
inline std::string busSeesAnotherLauncher(const std::string& seen, const std::string& own, Form form = Form::kText) {
  return fixedWords(form, "the bus sees the launcher as process ") + seen + fixedWords(form, ", not ") + own +
         fixedWords(form,
                    ": its process ids name other processes here (a bus in another pid namespace, or something "
                    "between the launcher and the bus)");
}

// The debug line of a grant's call to the service: interface is the
// message's DbusInterface, as it was given.
inline std::string grantCall(const std::string& interface) { return "call " + interface + ".SetAllowCaller"; }

// The readiness message could not be written to the child: why is the
// failure of the write.
inline std::string notifyFailed(const std::string& why) { return "failed to write notify msg: " + why; }

// A backend asked to log at a level outside those it has.
inline const std::string kUnknownLevel = "unknown log level";
// No system-log daemon answers at any of the logger's sockets.
inline const std::string kSyslogUnreachable = "Unix syslog delivery error";
// The logger's one complaint on standard error about a system log it cannot
// use (why is kSyslogUnreachable, or the failure of the send), as a pattern
// of the whole line.
inline std::string syslogComplaintPattern(const std::string& why = kSyslogUnreachable) {
  return R"(syslog\.cpp:\d+: <info> syslog is not available: )" + quote(why) + "\n";
}
// The complaint on standard error about a KVZ_DEBUG_MATCH value that is no
// valid pattern, as a pattern of the whole line: the logger's words, then
// the pattern compiler's.
inline const std::string kMatchComplaintPattern =
    R"([a-z_]+\.cpp:\d+: match variable \$KVZ_DEBUG_MATCH failed [^\n]+\n)";

// A record longer than any daemon takes whole goes cut, its message ended by
// the cut mark; the run's record then counts as not delivered, for this.
inline const std::string kCutMark = "...[cut]";
inline const std::string kRecordTooLong = "a record longer than 8096 bytes was cut";
// A run stops before anything privileged when a record of it did not reach
// the system log whole (why is what stood in the way), and says so on
// standard error about the audit record of its end.
inline std::string recordsNotTaken(const std::string& why) {
  return "the system log cannot take this run's records: " + why;
}
inline std::string endRecordNotWhole(const std::string& why) {
  return "the audit record of this run's end did not reach the system log whole: " + why;
}

// The audit trail's records. Each value is given as the record shows it:
// bare, or in double quotes when it holds anything but letters, digits and
// / . , : _ - + @ % (inQuotes, for a value with no quote or backslash
// inside). Who calls: user and uid; from where: tty and cwd. A field with
// nothing to name (no terminal, no child) shows kAuditNone.
inline std::string inQuotes(const std::string& value) { return "\"" + value + "\""; }
inline const std::string kAuditNone = "none";
// Before the start: the --group value and the command as a shell reads it.
inline std::string auditStart(const std::string& user, const std::string& uid, const std::string& tty,
                              const std::string& cwd, const std::string& groups, const std::string& command) {
  return "start user=" + user + " uid=" + uid + " tty=" + tty + " cwd=" + cwd + " groups=" + groups +
         " command=" + command;
}
// A refusal before the start, the one record of its run.
inline std::string auditRefused(const std::string& user, const std::string& uid, const std::string& tty,
                                const std::string& cwd, const std::string& command, const std::string& reason) {
  return "refused user=" + user + " uid=" + uid + " tty=" + tty + " cwd=" + cwd + " command=" + command +
         " reason=" + reason;
}
// The record of the run's end: its head, up to the child, and the fields
// that follow it.
inline std::string auditEnd(const std::string& user, const std::string& uid, const std::string& result,
                            const std::string& child) {
  return "end user=" + user + " uid=" + uid + " result=" + result + " child=" + child;
}
// A run that released its child: the child's unique name, then each service
// of the start-up message with its outcome (kAuditAccepted, or the error it
// answered). Unnotified: the readiness message could not be written, for
// the reason given.
inline const std::string kAuditAccepted = "accepted";
inline std::string auditServices(const std::string& name,
                                 const std::vector<std::pair<std::string, std::string>>& outcomes) {
  std::string fields = " name=" + name + " services=" + std::to_string(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    fields += " service" + n + "=" + outcomes[i].first + " outcome" + n + "=" + outcomes[i].second;
  }
  return fields;
}
inline std::string auditReady(const std::string& user, const std::string& uid, const std::string& child,
                              const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& outcomes) {
  return auditEnd(user, uid, "ready", child) + auditServices(name, outcomes);
}
inline std::string auditUnnotified(const std::string& user, const std::string& uid, const std::string& child,
                                   const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& outcomes,
                                   const std::string& reason) {
  return auditEnd(user, uid, "unnotified", child) + auditServices(name, outcomes) + " reason=" + reason;
}
// A run that did not release its child: failed, or refused by a check that
// guards the grants; killed says whether the launcher killed the child.
inline std::string auditKilled(bool killed, const std::string& reason) {
  return std::string(" killed=") + (killed ? "yes" : "no") + " reason=" + reason;
}
inline std::string auditFailed(const std::string& user, const std::string& uid, const std::string& child,
                               bool killed, const std::string& reason) {
  return auditEnd(user, uid, "failed", child) + auditKilled(killed, reason);
}
inline std::string auditEndRefused(const std::string& user, const std::string& uid, const std::string& child,
                                   bool killed, const std::string& reason) {
  return auditEnd(user, uid, "refused", child) + auditKilled(killed, reason);
}

}  // namespace support
