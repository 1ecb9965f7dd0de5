/*
 * Builds the key=value audit records of one launcher run and hands them to the process logger. The
 * free functions only make text, while Trail keeps what the run reports and picks the record and
 * its severity. Trail::asked comes first, because the later records reuse the caller, group and
 * command it stores. Then either refused writes the single record of the run, or started writes
 * the start record, ready or failed stores the result, and end writes the closing record. Text
 * passes through two layers of quoting: shell quoting for each word of a command, then record
 * quoting for the whole value.
 */
#include "audit/audit.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "log/logger.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace sentrun::audit {

namespace {

// The most a directory's name may take.
constexpr size_t kLookupLimit = 1 << 20;

// The ranges are spelled out so that the locale has no say. Blank, "=", quotes and backslash are
// not in the set, so a value holding one gets quoted and cannot pass for another field.
bool bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/.,:_-+@%").find(c) != std::string_view::npos;
}

bool allBare(std::string_view text) {
  // Empty text is not bare, so it shows up as "" in a record and as '' in a command instead of
  // vanishing.
  if (text.empty()) return false;
  for (char c : text)
    if (!bare(c)) return false;
  return true;
}

// A word of a command as a shell reads it back: as it is, or in single quotes.
std::string shellWord(std::string_view word) {
  if (allBare(word)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string userName(uid_t uid) {
  std::vector<char> buf;
  passwd pw{};
  passwd* found = nullptr;
  const int rc = lookupWithRoom(_SC_GETPW_R_SIZE_MAX, buf, [&](char* room, size_t size) {
    return ::getpwuid_r(uid, &pw, room, size, &found);
  });
  // A uid without an entry gives rc 0 with found still null. pw_name points into buf, so it is
  // copied into the returned string before buf goes away.
  return rc == 0 && found != nullptr && found->pw_name != nullptr ? found->pw_name : "";
}

std::string terminal() {
  char name[256];
  // ttyname_r returns non-zero for a descriptor that is no terminal, and the next one is tried.
  for (int fd : {0, 1, 2})
    if (::ttyname_r(fd, name, sizeof name) == 0) return name;
  return "";
}

std::string workingDirectory() {
  std::string buf(4096, '\0');
  for (;;) {
    // c_str() ends the copy at the first NUL; returning buf itself would carry its zero padding
    // along.
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.c_str();
    // Only ERANGE means the buffer was too small. It doubles from 4096 up to 1048576 bytes, and a
    // longer name gives the empty string.
    if (errno != ERANGE || buf.size() * 2 > kLookupLimit) return "";
    buf.resize(buf.size() * 2);
  }
}

// user=, uid=: every record starts with the caller.
std::string callerFields(std::string_view event, const Caller& caller) {
  std::string out(event);
  out += " user=" + (caller.user.empty() ? std::string("unknown") : value(caller.user));
  out += " uid=";
  appendDecimal(out, caller.uid);
  return out;
}

// tty=, cwd=: where the caller ran it from.
std::string placeFields(const Caller& caller) {
  return " tty=" + (caller.tty.empty() ? std::string("none") : value(caller.tty)) +
         " cwd=" + (caller.cwd.empty() ? std::string("unknown") : value(caller.cwd));
}

std::string childField(std::optional<pid_t> child) {
  std::string out = " child=";
  if (child) appendDecimal(out, *child);
  else out += "none";
  return out;
}

}  // namespace

Caller whoCalls() {
  Caller c;
  c.uid = ::getuid();
  c.user = userName(c.uid);
  c.tty = terminal();
  c.cwd = workingDirectory();
  return c;
}

std::string value(std::string_view text) {
  if (allBare(text)) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // Backslash is escaped as well as the quote, so a reader can undo it: the command word
    // 'a'\''b' is recorded as "'a'\\''b'".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string commandText(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    // shellWord never returns empty text, so out is empty only before the first word, even when
    // that word is empty.
    if (!out.empty()) out.push_back(' ');
    out += shellWord(w);
  }
  return out;
}

std::string startRecord(const Caller& caller, const std::string& group, const AdmittedPath& program,
                        std::span<const std::string> arguments) {
  // The admitted path stands in for the command's first word, so the record names the resolved
  // program.
  std::vector<std::string> words{program.value};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return callerFields("start", caller) + placeFields(caller) + " groups=" + value(group) +
         " command=" + value(commandText(words));
}

std::string refusedRecord(const Caller& caller, std::span<const std::string> command, const Error& reason) {
  return callerFields("refused", caller) + placeFields(caller) + " command=" + value(commandText(command)) +
         " reason=" + value(reason.text);
}

std::string readyRecord(const Caller& caller, pid_t child, const std::string& name, std::span<const DbusMsg> dests,
                        std::span<const Status> outcomes, const std::optional<Error>& notReady) {
  std::string out = callerFields("end", caller) + " result=" + (notReady ? "unnotified" : "ready") +
                    childField(child) + " name=" + value(name) + " services=";
  appendDecimal(out, static_cast<long long>(dests.size()));
  for (size_t i = 0; i < dests.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    out += " service" + n + "=" + value(dests[i].DbusName);
    out += " outcome" + n + "=";
    out += i < outcomes.size() && !outcomes[i].ok() ? value(outcomes[i].error().text) : "accepted";
  }
  if (notReady) out += " reason=" + value(notReady->text);
  return out;
}

std::string failedRecord(const Caller& caller, std::optional<pid_t> child, bool killed, const Error& reason,
                         bool refused) {
  return callerFields("end", caller) + " result=" + (refused ? "refused" : "failed") + childField(child) +
         " killed=" + (killed ? "yes" : "no") + " reason=" + value(reason.text);
}

void Trail::asked(const std::string& group, std::vector<std::string> command) {
  caller_ = whoCalls();
  group_ = group;
  command_ = std::move(command);
}

void Trail::refused(const Error& why) {
  ended_ = true;
  (void)log::logger().Audit(log::AuditSeverity::kWarning, refusedRecord(caller_, command_, why));
}

void Trail::started(const AdmittedPath& program) {
  startWritten_ = true;
  // Skips the program's name as the caller typed it; the test keeps begin() from passing end()
  // when the command is empty.
  const std::span<const std::string> arguments(command_.begin() + (command_.empty() ? 0 : 1), command_.end());
  // Whether the system log took it counts for the run's record, which the
  // run sequence asks before each privileged step.
  (void)log::logger().Audit(log::AuditSeverity::kNotice, startRecord(caller_, group_, program, arguments));
}

void Trail::failed(const Error& why, bool refused) {
  // Returning here also keeps refused_ paired with the stored reason, so a later failure cannot
  // change the severity.
  if (failed_) return;  // the first failure is the reason
  failed_ = why;
  refused_ = refused;
}

void Trail::ready(std::string name, std::vector<DbusMsg> dests, std::vector<Status> outcomes,
                  std::optional<Error> notReady) {
  ready_ = true;
  name_ = std::move(name);
  dests_ = std::move(dests);
  outcomes_ = std::move(outcomes);
  notReady_ = std::move(notReady);
}

Status Trail::end(std::optional<pid_t> child, bool killed) noexcept {
  if (!startWritten_ || ended_) return {};
  // Set before the record is made, so a second call writes nothing even if this one throws.
  ended_ = true;
  try {
    // A stored ready result wins over a stored failure, but its record needs a pid; without a
    // child the failure record is written.
    if (ready_ && child) {
      const auto severity = notReady_ ? log::AuditSeverity::kWarning : log::AuditSeverity::kNotice;
      return log::logger().Audit(severity, readyRecord(caller_, *child, name_, dests_, outcomes_, notReady_));
    }
    const Error why = failed_ ? *failed_ : Error{"the run ended without a reason"};
    const auto severity = refused_ ? log::AuditSeverity::kErr : log::AuditSeverity::kWarning;
    return log::logger().Audit(severity, failedRecord(caller_, child, killed, why, refused_));
  } catch (...) {
    // No memory to make it: the caller says so without any.
    return Status(Error{});
  }
}

}  // namespace sentrun::audit
