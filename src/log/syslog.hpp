// Private to the log module: the system-log backend. Every message that passes
// the logger's filter goes to the local system-log daemon as one record with
// facility daemon, a severity from the message's level, the logger's name as
// tag and the pid. The unit tests include it to run the writer against
// daemons of their own.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/backend.hpp"
#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/sys.hpp"

namespace sentrun::log {

// Facilities a record may carry: the system's own lines go out at daemon,
// the audit records at authpriv.
inline constexpr int kDaemonFacility = 3 << 3;
inline constexpr int kAuthprivFacility = 10 << 3;
// Facility daemon with the default severity 0.
inline constexpr int kSyslogPriority = kDaemonFacility;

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

// A record as it goes to the daemon, and whether it had to be cut to
// kRecordLimit to get there.
struct SyslogRecord {
  std::string bytes;
  bool cut = false;
};

// "<prio>Mmm dd HH:MM:SS tag[pid]: message\n" with the day padded by a blank.
// As a datagram the message is kept as it is and the line end is added only
// when it does not end with one. On a stream one final line end of the message
// is dropped, every other control byte (below 0x20 except tab, and 0x7f) is
// written as '#' and three octal digits ("#012" for a line feed), the way
// system-log daemons write them, and the record ends with one line end.
// The record is stamped with the given time in the process's zone. A record
// longer than kRecordLimit is cut to it, at a character boundary and never
// inside an escape, and its message ends with kCutMark.
SyslogRecord formatSyslogRecord(int priority, const std::string& tag, std::string_view msg, time_t when,
                                SyslogFraming framing = SyslogFraming::kDatagram);

// Whether a failure to reach the daemon or to hand it a record comes from a
// limit that the caller of the launcher sets for it: descriptors (EMFILE,
// ENFILE) and memory (ENOMEM, ENOBUFS), which prlimit(2) or a memory cgroup
// can lower on a running process of the caller's own. A daemon that is
// missing, refuses or stops reading is the machine's affair, not the caller's.
bool withinCallersReach(int err);

// What a writer promises about the records it hands over.
enum class Delivery {
  // As any system-log client: each send waits at most the send bound; one
  // that runs out gives the daemon up for the rest of the writer's life.
  kBestEffort,
  // The run's record, for a launcher whose caller owns its limits: every
  // wait of the writer's life together (connecting and sending) stays
  // within kRecordWaits, after which a send is one try that does not wait;
  // a first search that a limit of the caller's stopped is made again at
  // the next record; and a record that had to be cut is sent cut but counts
  // as not delivered. Each record is delivered whole or the write fails.
  kWhole,
};

// How long all the waits for the daemon of one kWhole writer may take together.
inline constexpr std::chrono::milliseconds kRecordWaits{2000};

// A connection to the local system-log daemon. One lock covers writing,
// reconnecting and closing, so records of concurrent callers never mix and no
// write uses a socket that another thread is closing.
class SyslogWriter {
 public:
  SyslogWriter(std::string tag, std::vector<std::string> paths, Delivery delivery = Delivery::kBestEffort);
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  int priority() const { return kSyslogPriority; }
  const std::string& tag() const { return tag_; }

  // Searches the paths for a daemon; "Unix syslog delivery error" when none answers.
  Status connect();
  // Why the last search or write failed, when that was within the caller's
  // reach ("socket: too many open files"); nothing otherwise.
  std::optional<Error> limitedBy();
  // One record with the given severity and facility, framed for the kind of
  // socket it goes out on. A failed write (or no socket at all) leads to one
  // reconnection and one further write; the last failure is returned (for a
  // kWhole writer, the limit of the caller's that stopped it, where one did).
  // A send that waits longer than it may fails with "write: resource
  // temporarily unavailable"; for a kBestEffort writer it also ends all
  // that: the writer closes its socket and from then on returns that error at
  // once, with no reconnection and no further send.
  Status write(int severity, std::string_view msg, int facility = kDaemonFacility);
  // Whether a send has timed out and a kBestEffort writer has given the daemon up.
  bool stalled();
  // Closes the socket, if any; success when none is open.
  Status close();

 private:
  Status connectLocked();
  // Sends one record on the socket in use: whether it had to be cut, or
  // where the send failed.
  Result<bool> writeLocked(int priority, std::string_view msg);
  // The point a wait that starts now may not pass.
  Deadline waitDeadline() const;
  // Counts what a wait that started at `from` took against the writer's bound.
  void waited(Clock::time_point from);

  std::string tag_;
  std::vector<std::string> paths_;
  const Delivery delivery_;
  std::mutex lock_;
  UniqueFd sock_;
  bool stream_ = false;
  std::optional<Error> stalled_;  // the send that timed out (kBestEffort)
  std::optional<Error> limited_;  // the last failure, when within the caller's reach
  Clock::duration waitsLeft_ = kRecordWaits;  // kWhole
};

// A connected writer with priority 24 and the name (or, when empty, argument
// zero) as tag, or the connection error; the paths are searched in place of
// the system's fixed ones.
Result<std::unique_ptr<SyslogWriter>> newSyslogWriter(const std::string& name,
                                                      const std::vector<std::string>& paths,
                                                      Delivery delivery = Delivery::kBestEffort);

// The local sockets where a system-log daemon listens, in search order.
const std::vector<std::string>& defaultSyslogPaths();

// The backend on a connected writer, or the connection error. A kWhole
// writer that could not connect for a cause within the caller's reach still
// gives a backend: it searches again at its first record, and a record it
// cannot deliver then is not delivered, not lost without a word.
Result<std::unique_ptr<Backend>> connectBackendSyslog(const std::string& name, const std::vector<std::string>& paths,
                                                      Delivery delivery = Delivery::kBestEffort);

// The backend, or null (which AddBackend refuses) when the daemon cannot be
// reached; that case is reported once through the fallback logger, and so is
// a daemon that stops reading during the run (the writer gives it up).
std::unique_ptr<Backend> newBackendSyslog(Result<std::unique_ptr<Backend>> connected);
std::unique_ptr<Backend> newBackendSyslog(const std::string& name, const std::vector<std::string>& paths);

}  // namespace sentrun::log
