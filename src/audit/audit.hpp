// The audit trail: beside the launcher's own lines, every run that names a
// program leaves records at facility authpriv that say who ran what, from
// where, and how the run ended, in the key=value form administrators grep:
//
//   start user=alice uid=1000 tty=/dev/pts/0 cwd=/home/alice groups=lightdm,netdev command="/usr/libexec/kavrin/x a1"
//   end user=alice uid=1000 result=ready child=4711 name=:1.42 services=1 service1=org.example.A outcome1=accepted
//   end user=alice uid=1000 result=failed child=4711 killed=yes reason="get unique message form cmd timeout"
//   refused user=alice uid=1000 tty=none cwd=/ command=/tmp/x reason="..."
//
// A value stands bare when it is made only of ASCII letters, digits and
// / . , : _ - + @ %, and in double quotes otherwise, with " and \ inside
// preceded by a backslash. A command is its words joined by blanks, each
// word in single quotes when it holds anything else ('\'' for a quote).
// Control bytes are left to the system log's transport, which keeps a
// record whole: one datagram, or on a stream escaped as every record is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handshake/sentrun_handshake.hpp"
#include "util/error.hpp"
#include "util/types.hpp"

namespace sentrun::audit {

// Who runs the launcher, and from where.
struct Caller {
  uid_t uid = 0;
  std::string user;  // the password database's name for uid; empty when it has none
  std::string tty;   // the terminal on standard input, output or error; empty when none is one
  std::string cwd;   // the working directory; empty when it cannot be read
};

// The caller of this process: its real uid and that uid's name in the
// password database (never the environment's word for it), the terminal of
// its standard descriptors and its working directory.
Caller whoCalls();

// One value in a record, quoted as the header says.
std::string value(std::string_view text);
// A command (the program, then its arguments) as one value's text.
std::string commandText(std::span<const std::string> words);

// The records themselves.
std::string startRecord(const Caller& caller, const std::string& group, const AdmittedPath& program,
                        std::span<const std::string> arguments);
std::string refusedRecord(const Caller& caller, std::span<const std::string> command, const Error& reason);
// The child was started and the grants made: the outcome of each, in list
// order (an empty list is "services=0"); reason, when given, is why the
// readiness message could not be written.
std::string readyRecord(const Caller& caller, pid_t child, const std::string& name, std::span<const DbusMsg> dests,
                        std::span<const Status> outcomes, const std::optional<Error>& notReady);
// The run failed after its start record; refused: a check that guards the
// grants stopped it. child is empty when no child was started.
std::string failedRecord(const Caller& caller, std::optional<pid_t> child, bool killed, const Error& reason,
                         bool refused);

// One run's trail: the run sequence tells it what happens, and the records
// go to the process logger's system log.
class Trail {
 public:
  // The caller asks for command with the group value: who calls and from
  // where is read now.
  void asked(const std::string& group, std::vector<std::string> command);
  // The program was not admitted, or the launcher cannot work: the record
  // of the refusal, with no start record before it (warning).
  void refused(const Error& why);
  // The program was admitted: the start record (notice).
  void started(const AdmittedPath& program);
  // The run failed after the start record, with the warning it gave;
  // refused: stopped by a check that guards the grants (err).
  void failed(const Error& why, bool refused);
  // The grants were made (outcomes in list order) and the readiness
  // message written, or not (notReady).
  void ready(std::string name, std::vector<DbusMsg> dests, std::vector<Status> outcomes,
             std::optional<Error> notReady);
  // The end record, once the run is over: child is the started program (if
  // any), killed whether the run ended by killing it. Nothing when no start
  // record was written. Fails when the system log, carrying the run's
  // record, did not take it whole; a record that could not be made fails too.
  Status end(std::optional<pid_t> child, bool killed) noexcept;

 private:
  Caller caller_;
  std::string group_;
  std::vector<std::string> command_;
  bool startWritten_ = false;
  bool ended_ = false;
  std::optional<Error> failed_;
  bool refused_ = false;
  std::string name_;
  std::vector<DbusMsg> dests_;
  std::vector<Status> outcomes_;
  std::optional<Error> notReady_;
  bool ready_ = false;
};

}  // namespace sentrun::audit
