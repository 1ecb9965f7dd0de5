// Private to the log module: the system-log backend. Every message that passes
// the logger's filter goes to the local system-log daemon as one record with
// facility daemon, a severity from the message's level, the logger's name as
// tag and the pid. The unit tests include it to run the writer against
// daemons of their own.
#pragma once

#include <ctime>
#include <deque>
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

// The most bytes one record takes, line end included: rsyslog's default
// largest message, the smallest that the usual daemons take whole (syslog-ng
// takes 64 KiB, journald more). rsyslog cuts a longer record at this length
// without a word, and a datagram larger than the socket's send buffer is
// refused outright; cut here, with a mark, every record arrives and says so.
inline constexpr size_t kRecordLimit = 8096;
// What ends a record cut at the limit, before its line end.
inline constexpr std::string_view kCutMark = "...[cut]";

// "<prio>Mmm dd HH:MM:SS tag[pid]: message\n" with the day padded by a blank.
// As a datagram the message is kept as it is and the line end is added only
// when it does not end with one. On a stream one final line end of the message
// is dropped, every other control byte (below 0x20 except tab, and 0x7f) is
// written as '#' and three octal digits ("#012" for a line feed), the way
// system-log daemons write them, and the record ends with one line end.
// The record is stamped with the given time in the process's zone. A record
// longer than kRecordLimit is cut to it, at a character boundary and never
// inside an escape, and its message ends with kCutMark.
std::string formatSyslogRecord(int priority, const std::string& tag, const std::string& msg, time_t when,
                               SyslogFraming framing = SyslogFraming::kDatagram);

// Whether a failure to reach the daemon or to hand it a record comes from a
// limit that the caller of the launcher sets for it: descriptors (EMFILE,
// ENFILE) and memory (ENOMEM, ENOBUFS), which prlimit(2) or a memory cgroup
// can lower on a running process of the caller's own. A daemon that is
// missing, refuses or stops reading is the machine's affair, not the caller's.
bool withinCallersReach(int err);

// What a writer does with a record that it could not hand to the daemon.
enum class Undelivered {
  // It is lost, as for any system-log client.
  kLost,
  // When the cause is within the caller's reach, the record is kept, with its
  // time, and handed over (in order, before any newer one) at the next record
  // or the next kept() that finds the daemon reachable again. For a
  // privileged launcher whose caller must not be able to erase the run's record.
  kKept,
};

// A connection to the local system-log daemon. One lock covers writing,
// reconnecting and closing, so records of concurrent callers never mix and no
// write uses a socket that another thread is closing.
class SyslogWriter {
 public:
  SyslogWriter(std::string tag, std::vector<std::string> paths, Undelivered undelivered = Undelivered::kLost);
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  int priority() const { return kSyslogPriority; }
  const std::string& tag() const { return tag_; }

  // Searches the paths for a daemon; "Unix syslog delivery error" when none answers.
  Status connect();
  // Why the last search or write failed, when that was within the caller's
  // reach ("socket: too many open files"); nothing otherwise.
  std::optional<Error> limitedBy();
  // One record with the given severity, framed for the kind of socket it goes
  // out on. A failed write (or no socket at all) leads to one reconnection and
  // one further write; the last failure is returned. A send that times out
  // ends all that: the writer closes its socket and from then on returns that
  // error at once, with no reconnection and no further send.
  Status write(int severity, const std::string& msg);
  // Whether a send has timed out and the writer has given the daemon up.
  bool stalled();
  // Succeeds when the daemon has every record that this writer keeps
  // (Undelivered::kKept): the kept ones are handed over first. Otherwise
  // fails with the cause within the caller's reach that still stops them.
  Status kept();
  // Closes the socket, if any; success when none is open.
  Status close();

 private:
  struct Record {
    int priority;
    time_t when;
    std::string msg;
  };
  Status connectLocked();
  Status writeLocked(const Record& record);
  // One record: a write, and after a failure one reconnection and one more write.
  Status deliverLocked(const Record& record);
  // Hands over the kept records in order; stops at one that fails for a
  // cause within the caller's reach, which stays kept.
  Status flushLocked();

  std::string tag_;
  std::vector<std::string> paths_;
  const Undelivered undelivered_;
  std::mutex lock_;
  UniqueFd sock_;
  bool stream_ = false;
  std::optional<Error> stalled_;  // the send that timed out
  std::optional<Error> limited_;  // the last failure, when within the caller's reach
  std::deque<Record> kept_;       // not yet delivered, oldest first
};

// A connected writer with priority 24 and the name (or, when empty, argument
// zero) as tag, or the connection error; the paths are searched in place of
// the system's fixed ones.
Result<std::unique_ptr<SyslogWriter>> newSyslogWriter(const std::string& name,
                                                      const std::vector<std::string>& paths,
                                                      Undelivered undelivered = Undelivered::kLost);

// The local sockets where a system-log daemon listens, in search order.
const std::vector<std::string>& defaultSyslogPaths();

// The backend on a connected writer, or the connection error. A writer that
// keeps records and could not connect for a cause within the caller's reach
// still gives a backend: it keeps every record until it can connect.
Result<std::unique_ptr<Backend>> connectBackendSyslog(const std::string& name, const std::vector<std::string>& paths,
                                                      Undelivered undelivered = Undelivered::kLost);

// The backend, or null (which AddBackend refuses) when the daemon cannot be
// reached; that case is reported once through the fallback logger, and so is
// a daemon that stops reading during the run (the writer gives it up).
std::unique_ptr<Backend> newBackendSyslog(Result<std::unique_ptr<Backend>> connected);
std::unique_ptr<Backend> newBackendSyslog(const std::string& name, const std::vector<std::string>& paths);

}  // namespace sentrun::log
