// Private to the log module: the system-log backend. Every message that passes
// the logger's filter goes to the local system-log daemon as one record with
// facility daemon, a severity from the message's level, the logger's name as
// tag and the pid. The unit tests include it to run the writer against
// daemons of their own.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/backend.hpp"
#include "util/error.hpp"
#include "util/sys.hpp"

namespace sentrun::log {

// Facility daemon (3 << 3) with the default severity 0.
inline constexpr int kSyslogPriority = 24;

// How a record travels to the daemon. A datagram is one record whatever it
// holds. On a stream a line feed ends a record, so a message could otherwise
// carry a second record of its own making.
enum class SyslogFraming { kDatagram, kStream };

// "<prio>Mmm dd HH:MM:SS tag[pid]: message\n" with the day padded by a blank.
// As a datagram the message is kept as it is and the line end is added only
// when it does not end with one. On a stream one final line end of the message
// is dropped, every other control byte (below 0x20 except tab, and 0x7f) is
// written as '#' and three octal digits ("#012" for a line feed), the way
// system-log daemons write them, and the record ends with one line end.
// The record is stamped with the given time.
std::string formatSyslogRecord(int priority, const std::string& tag, const std::string& msg, time_t when,
                               SyslogFraming framing = SyslogFraming::kDatagram);

// A connection to the local system-log daemon. One lock covers writing,
// reconnecting and closing, so records of concurrent callers never mix and no
// write uses a socket that another thread is closing.
class SyslogWriter {
 public:
  SyslogWriter(std::string tag, std::vector<std::string> paths);
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  int priority() const { return kSyslogPriority; }
  const std::string& tag() const { return tag_; }

  // Searches the paths for a daemon; "Unix syslog delivery error" when none answers.
  Status connect();
  // One record with the given severity, framed for the kind of socket it goes
  // out on. A failed write (or no socket at all) leads to one reconnection and
  // one further write; the last failure is returned. A send that times out
  // ends all that: the writer closes its socket and from then on returns that
  // error at once, with no reconnection and no further send.
  Status write(int severity, const std::string& msg);
  // Whether a send has timed out and the writer has given the daemon up.
  bool stalled();
  // Closes the socket, if any; success when none is open.
  Status close();

 private:
  Status connectLocked();
  Status writeLocked(int priority, time_t when, const std::string& msg);

  std::string tag_;
  std::vector<std::string> paths_;
  std::mutex lock_;
  UniqueFd sock_;
  bool stream_ = false;
  std::optional<Error> stalled_;  // the send that timed out
};

// A connected writer with priority 24 and the name (or, when empty, argument
// zero) as tag, or the connection error; the paths are searched in place of
// the system's fixed ones.
Result<std::unique_ptr<SyslogWriter>> newSyslogWriter(const std::string& name,
                                                      const std::vector<std::string>& paths);

// The backend, or null (which AddBackend refuses) when the daemon cannot be
// reached; that case is reported once through the fallback logger, and so is
// a daemon that stops reading during the run (the writer gives it up).
std::unique_ptr<Backend> newBackendSyslog(const std::string& name);
std::unique_ptr<Backend> newBackendSyslog(const std::string& name, const std::vector<std::string>& paths);

}  // namespace sentrun::log
