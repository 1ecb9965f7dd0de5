#include "log/syslog.hpp"

#include <errno.h>
#include <fcntl.h>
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
#include "log/logger.hpp"
#include "util/io.hpp"
#include "util/text.hpp"

namespace sentrun::log {

namespace {

constexpr const char* kDeliveryError = "Unix syslog delivery error";

// Room for argument zero of any usual command line; only it is read.
constexpr size_t kCmdlineLimit = 4096;

// How long connecting to the daemon, and each send to it, may wait before it
// counts as failed. A kBestEffort writer whose send reaches it gives the
// system log up for the rest of the run: a daemon that has stopped reading
// costs this once.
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

  Status log(Priority level, const Message& msg) override {
    int severity = syslogSeverity(level);
    if (severity < 0) return levelError();
    return sent(writer_->write(severity, msg.whole()));
  }

  Status audit(int severity, std::string_view text) override {
    return sent(writer_->write(severity, text, kAuthprivFacility));
  }

 private:
  Status sent(Status st) {
    // A daemon given up is as unreachable as one never found, and is told the same way, once.
    if (!st.ok() && writer_->stalled() && !complained_.exchange(true))
      fallbackLog("<info> syslog is not available: ", st.error().message());
    return st;
  }

  std::string name_;
  std::unique_ptr<SyslogWriter> writer_;
  std::atomic<bool> complained_{false};
};

// A close-on-exec socket of the given type connected to path, or the step
// that failed with its errno.
Result<UniqueFd, io::Failure> connectUnix(int type, const std::string& path, Clock::duration bound) {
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
  if (auto failed = io::setSendBound(fd.get(), std::max(bound, Clock::duration(std::chrono::microseconds(1)))))
    return *failed;
  const auto* to = reinterpret_cast<const sockaddr*>(&addr);
  if (io::retryOnInterrupt([&] { return ::connect(fd.get(), to, sizeof addr); }) != 0)
    return io::Failure{"connect", errno};
  // Sends wait for room by polling, each until a deadline of the writer's.
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) return io::Failure{"fcntl", errno};
  return fd;
}

// The message as a stream record carries it: one final line end dropped (the
// record adds its own), every other control byte escaped.
std::string escapedForStream(std::string_view text) {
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

SyslogRecord formatSyslogRecord(int priority, const std::string& tag, std::string_view msg, time_t when,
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
  std::string body = stream ? escapedForStream(msg) : std::string(msg);
  if (body.empty() || body.back() != '\n' || stream) body.push_back('\n');
  const bool cut = record.size() + body.size() > kRecordLimit;
  if (cut) {
    const size_t room = kRecordLimit - std::min(kRecordLimit, record.size() + kCutMark.size() + 1);
    body.resize(cutPoint(body, room, stream));
    body.append(kCutMark).push_back('\n');
  }
  return {record.append(body), cut};
}

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> paths, Delivery delivery)
    : tag_(std::move(tag)), paths_(std::move(paths)), delivery_(delivery) {}

Status SyslogWriter::connect() {
  std::lock_guard guard(lock_);
  return connectLocked();
}

std::optional<Error> SyslogWriter::limitedBy() {
  std::lock_guard guard(lock_);
  return limited_;
}

Deadline SyslogWriter::waitDeadline() const {
  const auto now = Clock::now();
  return now + (delivery_ == Delivery::kWhole ? std::max(waitsLeft_, Clock::duration::zero())
                                              : Clock::duration(kSyslogSendBound));
}

void SyslogWriter::waited(Clock::time_point from) {
  if (delivery_ == Delivery::kWhole) waitsLeft_ -= Clock::now() - from;
}

Status SyslogWriter::connectLocked() {
  sock_.reset();
  limited_.reset();
  const auto from = Clock::now();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths_) {
      auto fd = connectUnix(type, path, waitDeadline() - Clock::now());
      if (fd) {
        sock_ = std::move(fd).value();
        stream_ = type == SOCK_STREAM;
        limited_.reset();
        waited(from);
        return {};
      }
      // One attempt that a limit stopped is enough: without the limit, the
      // daemon might have been reached there.
      if (withinCallersReach(fd.error().err)) limited_ = fd.error().error();
    }
  }
  waited(from);
  return Error{kDeliveryError};
}

Result<bool> SyslogWriter::writeLocked(int priority, std::string_view msg) {
  // The socket in use decides the form: a reconnection may have moved the
  // writer from a datagram socket to a stream or back.
  const SyslogRecord record = formatSyslogRecord(priority, tag_, msg, time(nullptr),
                                                 stream_ ? SyslogFraming::kStream : SyslogFraming::kDatagram);
  const std::string_view bytes = record.bytes;
  // A datagram goes out whole or not at all, in one send; on a stream a
  // short send is completed, so the record still reaches the daemon as one
  // piece. Either waits for room until the writer's deadline.
  const auto from = Clock::now();
  const Deadline deadline = waitDeadline();
  std::optional<io::Failure> failed;
  if (stream_) {
    failed = io::writeAll(sock_.get(), bytes, io::Via::Send, deadline);
  } else {
    const io::Moved sent = io::whenWritable(
        sock_.get(), deadline, [&] { return ::send(sock_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (sent.failure) failed = sent.failure;
    else if (sent.bytes != bytes.size()) failed = io::Failure{"write", EMSGSIZE};
  }
  waited(from);
  if (!failed) return record.cut;
  // A send that ran out of time: the daemon has stopped reading. It is told
  // as the kernel tells a send bound that ran out.
  if (failed->timedOut()) failed->err = EAGAIN;
  Error err = failed->error();
  if (withinCallersReach(failed->err)) limited_ = err;
  if (failed->err == EAGAIN) {
    // What part of a record went out on a stream cannot be taken back: the
    // next record needs a new connection.
    sock_.reset();
    // A reconnection would wait for the same daemon again, and so would
    // every later message: a kBestEffort writer gives it up for good.
    if (delivery_ == Delivery::kBestEffort) stalled_ = err;
  }
  return err;
}

Status SyslogWriter::write(int severity, std::string_view msg, int facility) {
  const int priority = (facility & 0xf8) | (severity & 7);
  std::lock_guard guard(lock_);
  if (stalled_) return *stalled_;
  limited_.reset();
  std::optional<Result<bool>> sent;
  if (sock_.valid()) sent = writeLocked(priority, msg);
  // One reconnection and one further write after a failed one; a writer
  // left without a socket comes straight here on its next message.
  if ((!sent || !sent->ok()) && !stalled_) {
    Status connected = connectLocked();
    sent = connected.ok() ? writeLocked(priority, msg) : Result<bool>(connected.error());
  }
  if (!sent->ok()) {
    // The limit of the caller's that stopped it says more than the search's usual error.
    if (delivery_ == Delivery::kWhole && limited_) return *limited_;
    return sent->error();
  }
  if (sent->value() && delivery_ == Delivery::kWhole)
    return Error{fmt::format("a record longer than {} bytes was cut", kRecordLimit)};
  return {};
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
                                         Delivery delivery) {
  return std::make_unique<SyslogWriter>(name.empty() ? programInvocationName() : name, paths, delivery);
}

}  // namespace

Result<std::unique_ptr<SyslogWriter>> newSyslogWriter(const std::string& name,
                                                      const std::vector<std::string>& paths,
                                                      Delivery delivery) {
  auto writer = makeWriter(name, paths, delivery);
  if (Status st = writer->connect(); !st.ok()) return st.error();
  return writer;
}

Result<std::unique_ptr<Backend>> connectBackendSyslog(const std::string& name, const std::vector<std::string>& paths,
                                                      Delivery delivery) {
  auto writer = makeWriter(name, paths, delivery);
  // A limit that the caller lowered does not make the system log go away:
  // the writer searches again at its first record.
  if (Status st = writer->connect(); !st.ok() && !(delivery == Delivery::kWhole && writer->limitedBy()))
    return st.error();
  return std::unique_ptr<Backend>(std::make_unique<BackendSyslog>(name, std::move(writer)));
}

std::unique_ptr<Backend> newBackendSyslog(Result<std::unique_ptr<Backend>> connected) {
  if (!connected.ok()) {
    fallbackLog("<info> syslog is not available: ", connected.error().message());
    return nullptr;
  }
  return std::move(connected).value();
}

std::unique_ptr<Backend> newBackendSyslog(const std::string& name, const std::vector<std::string>& paths) {
  return newBackendSyslog(connectBackendSyslog(name, paths));
}

}  // namespace sentrun::log
