#include "log/syslog.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>

#include "log/line.hpp"
#include "util/io.hpp"
#include "util/text.hpp"

namespace sentrun::log {

namespace {

constexpr const char* kDeliveryError = "Unix syslog delivery error";

// Room for argument zero of any usual command line; only it is read.
constexpr size_t kCmdlineLimit = 4096;

// How long connecting to the daemon, and each send to it, may block before it
// counts as failed. A send that reaches it gives the system log up for the
// rest of the run: a daemon that has stopped reading costs this once.
constexpr std::chrono::milliseconds kSyslogSendBound{500};

// Severity for a level (fatal and panic: emergency, error 3, warning 4,
// info 6, debug 7), or -1 for a level outside 1 to 6.
int syslogSeverity(Priority level) {
  switch (level) {
    case kFatal:
    case kPanic: return 0;
    case kError: return 3;
    case kWarning: return 4;
    case kInfo: return 6;
    case kDebug: return 7;
    default: return -1;
  }
}

// The tag when the logger has no name: argument zero of this process.
std::string programInvocationName() {
  // The first element of the argument list, as the kernel keeps it; the
  // first bytes of a long list hold it as well as the whole.
  auto cmdline = io::readSmallFile("/proc/self/cmdline", kCmdlineLimit);
  std::string arg0(cmdline.bytes.data(), strnlen(cmdline.bytes.data(), cmdline.bytes.size()));
  if (!arg0.empty()) return arg0;
  return program_invocation_name ? program_invocation_name : "";
}

class BackendSyslog final : public Backend {
 public:
  BackendSyslog(std::string name, std::unique_ptr<SyslogWriter> writer)
      : name_(std::move(name)), writer_(std::move(writer)) {}

  Status close() override { return writer_->close(); }
  Status kept() override { return writer_->kept(); }

  Status log(Priority level, const Message& msg) override {
    int severity = syslogSeverity(level);
    if (severity < 0) return levelError();
    Status st = writer_->write(severity, msg.whole());
    // A daemon given up is as unreachable as one never found, and is told the same way, once.
    if (!st.ok() && writer_->stalled() && !complained_.exchange(true))
      fallbackLog("<info> syslog is not available: " + st.error().message());
    return st;
  }

 private:
  std::string name_;
  std::unique_ptr<SyslogWriter> writer_;
  std::atomic<bool> complained_{false};
};

// A close-on-exec socket of the given type connected to path, or the step
// that failed with its errno.
Result<UniqueFd, io::Failure> connectUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return io::Failure{"connect", ENAMETOOLONG};
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return io::Failure{"socket", errno};
  // A daemon that stops accepting or reading must not stall the launcher. The
  // send bound also limits a stream connect: one to a listener whose queue of
  // pending connections is full gives up with EAGAIN after it, and that
  // socket counts as not reachable like any other that refuses.
  if (auto failed = io::setSendBound(fd.get(), kSyslogSendBound)) return *failed;
  const auto* to = reinterpret_cast<const sockaddr*>(&addr);
  if (io::retryOnInterrupt([&] { return ::connect(fd.get(), to, sizeof addr); }) != 0)
    return io::Failure{"connect", errno};
  return fd;
}

// The message as a stream record carries it: one final line end dropped (the
// record adds its own), every other control byte escaped.
std::string escapedForStream(const std::string& msg) {
  std::string_view text(msg);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return escapeControlBytes(text);
}

// Where a text may be cut at or before at: not inside a UTF-8 character,
// and, in an escaped text, not inside a '#' and its three octal digits.
size_t cutPoint(std::string_view text, size_t at, bool escaped) {
  at = std::min(at, text.size());
  if (escaped) {
    const size_t from = at >= 3 ? at - 3 : 0;
    if (size_t hash = text.substr(from, at - from).rfind('#'); hash != std::string_view::npos) at = from + hash;
  }
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// A value from 0 to 99 in two places: below 10, pad and the digit.
void appendTwoDigits(std::string& out, int value, char pad) {
  out.push_back(value < 10 ? pad : static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

bool withinCallersReach(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

const std::vector<std::string>& defaultSyslogPaths() {
  // Searched in this order, first with datagram sockets over all of them,
  // then with stream sockets.
  static const std::vector<std::string> paths{"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

std::string formatSyslogRecord(int priority, const std::string& tag, const std::string& msg, time_t when,
                               SyslogFraming framing) {
  struct tm tm {};
  localtime_r(&when, &tm);
  const bool stream = framing == SyslogFraming::kStream;
  // "<prio>Mmm dd HH:MM:SS tag[pid]: ", put together piece by piece: every
  // record is made this way, and fmt reads a format anew at every call.
  std::string record;
  record.reserve(32 + tag.size());
  record.push_back('<');
  appendDecimal(record, priority);
  record.push_back('>');
  record.append(kMonthNames[tm.tm_mon]);
  record.push_back(' ');
  appendTwoDigits(record, tm.tm_mday, ' ');
  record.push_back(' ');
  appendTwoDigits(record, tm.tm_hour, '0');
  record.push_back(':');
  appendTwoDigits(record, tm.tm_min, '0');
  record.push_back(':');
  appendTwoDigits(record, tm.tm_sec, '0');
  record.push_back(' ');
  record.append(tag);
  record.push_back('[');
  appendDecimal(record, getpid());
  record.append("]: ");
  std::string body = stream ? escapedForStream(msg) : msg;
  if (body.empty() || body.back() != '\n' || stream) body.push_back('\n');
  if (record.size() + body.size() > kRecordLimit) {
    const size_t room = kRecordLimit - std::min(kRecordLimit, record.size() + kCutMark.size() + 1);
    body.resize(cutPoint(body, room, stream));
    body.append(kCutMark).push_back('\n');
  }
  return record.append(body);
}

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> paths, Undelivered undelivered)
    : tag_(std::move(tag)), paths_(std::move(paths)), undelivered_(undelivered) {}

Status SyslogWriter::connect() {
  std::lock_guard guard(lock_);
  return connectLocked();
}

std::optional<Error> SyslogWriter::limitedBy() {
  std::lock_guard guard(lock_);
  return limited_;
}

Status SyslogWriter::connectLocked() {
  sock_.reset();
  limited_.reset();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths_) {
      auto fd = connectUnix(type, path);
      if (fd) {
        sock_ = std::move(fd).value();
        stream_ = type == SOCK_STREAM;
        limited_.reset();
        return {};
      }
      // One attempt that a limit stopped is enough: without the limit, the
      // daemon might have been reached there.
      if (withinCallersReach(fd.error().err)) limited_ = fd.error().error();
    }
  }
  return Error{kDeliveryError};
}

Status SyslogWriter::writeLocked(const Record& r) {
  // The socket in use decides the form: a reconnection may have moved the
  // writer from a datagram socket to a stream or back.
  const std::string record =
      formatSyslogRecord(r.priority, tag_, r.msg, r.when, stream_ ? SyslogFraming::kStream : SyslogFraming::kDatagram);
  // A datagram goes out whole or not at all, in one send; on a stream a
  // short send is completed, so the record still reaches the daemon as one
  // piece.
  std::optional<io::Failure> failed;
  if (stream_) {
    failed = io::writeAll(sock_.get(), record, io::Via::Send);
  } else {
    const ssize_t n =
        io::retryOnInterrupt([&] { return ::send(sock_.get(), record.data(), record.size(), MSG_NOSIGNAL); });
    if (n < 0) failed = io::Failure{"write", errno};
    else if (static_cast<size_t>(n) != record.size()) return Error{"write: short datagram"};
  }
  if (!failed) return {};
  Error err = failed->error();
  if (withinCallersReach(failed->err)) limited_ = err;
  // A blocking send ends this way only at the send bound: the daemon has
  // stopped reading. A reconnection would wait for the same daemon again,
  // and so would every later message; give it up for the rest of the run.
  if (failed->err == EAGAIN || failed->err == EWOULDBLOCK) {
    sock_.reset();
    stalled_ = err;
  }
  return err;
}

Status SyslogWriter::deliverLocked(const Record& r) {
  limited_.reset();
  if (sock_.valid()) {
    Status st = writeLocked(r);
    if (st.ok() || stalled_) return st;
  }
  // One reconnection and one further write; a writer left without a socket
  // comes straight here on its next message.
  if (Status st = connectLocked(); !st.ok()) return st;
  return writeLocked(r);
}

Status SyslogWriter::flushLocked() {
  Status last;
  while (!kept_.empty()) {
    Status st = deliverLocked(kept_.front());
    if (!st.ok() && limited_ && !stalled_) return st;
    // Delivered, or lost for a cause that no later try can be expected to
    // remove (the daemon is missing or has stopped reading).
    kept_.pop_front();
    if (!st.ok()) last = st;
    if (stalled_) kept_.clear();
  }
  return last;
}

Status SyslogWriter::write(int severity, const std::string& msg) {
  Record record{(kSyslogPriority & 0xf8) | (severity & 7), time(nullptr), msg};
  std::lock_guard guard(lock_);
  if (stalled_) return *stalled_;
  if (undelivered_ == Undelivered::kLost) return deliverLocked(record);
  // Kept records go first, so that the daemon gets the run in order.
  kept_.push_back(std::move(record));
  return flushLocked();
}

Status SyslogWriter::kept() {
  std::lock_guard guard(lock_);
  if (kept_.empty()) return {};
  if (flushLocked().ok() || kept_.empty()) return {};
  return *limited_;
}

bool SyslogWriter::stalled() {
  std::lock_guard guard(lock_);
  return stalled_.has_value();
}

Status SyslogWriter::close() {
  std::lock_guard guard(lock_);
  return sock_.close();
}

namespace {

// A writer, not yet connected, whose tag is the name or, when empty, argument zero.
std::unique_ptr<SyslogWriter> makeWriter(const std::string& name, const std::vector<std::string>& paths,
                                         Undelivered undelivered) {
  return std::make_unique<SyslogWriter>(name.empty() ? programInvocationName() : name, paths, undelivered);
}

}  // namespace

Result<std::unique_ptr<SyslogWriter>> newSyslogWriter(const std::string& name,
                                                      const std::vector<std::string>& paths,
                                                      Undelivered undelivered) {
  auto writer = makeWriter(name, paths, undelivered);
  if (Status st = writer->connect(); !st.ok()) return st.error();
  return writer;
}

Result<std::unique_ptr<Backend>> connectBackendSyslog(const std::string& name, const std::vector<std::string>& paths,
                                                      Undelivered undelivered) {
  auto writer = makeWriter(name, paths, undelivered);
  // A limit that the caller lowered does not make the system log go away:
  // the writer keeps the records until it can connect.
  if (Status st = writer->connect(); !st.ok() && !(undelivered == Undelivered::kKept && writer->limitedBy()))
    return st.error();
  return std::unique_ptr<Backend>(std::make_unique<BackendSyslog>(name, std::move(writer)));
}

std::unique_ptr<Backend> newBackendSyslog(Result<std::unique_ptr<Backend>> connected) {
  if (!connected.ok()) {
    fallbackLog("<info> syslog is not available: " + connected.error().message());
    return nullptr;
  }
  return std::move(connected).value();
}

std::unique_ptr<Backend> newBackendSyslog(const std::string& name, const std::vector<std::string>& paths) {
  return newBackendSyslog(connectBackendSyslog(name, paths));
}

}  // namespace sentrun::log
