#include "log/syslog.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>

#include "log/line.hpp"
#include "util/io.hpp"

namespace sentrun::log {

namespace {

constexpr const char* kDeliveryError = "Unix syslog delivery error";

// Room for argument zero of any usual command line; only it is read.
constexpr size_t kCmdlineLimit = 4096;

// How long connecting to the daemon, and each send to it, may block before it
// counts as failed. A send that reaches it gives the system log up for the
// rest of the run: a daemon that has stopped reading costs this once.
constexpr std::chrono::milliseconds kSyslogSendBound{500};

// The local sockets where a system-log daemon listens, searched in this order,
// first with datagram sockets over all of them, then with stream sockets.
const std::vector<std::string>& defaultSyslogPaths() {
  static const std::vector<std::string> paths{"/dev/log", "/var/run/syslog", "/var/run/log"};
  return paths;
}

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

// A close-on-exec socket of the given type connected to path, or none.
UniqueFd connectUnix(int type, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  // A daemon that stops accepting or reading must not stall the launcher. The
  // send bound also limits a stream connect: one to a listener whose queue of
  // pending connections is full gives up with EAGAIN after it, and that
  // socket counts as not reachable like any other that refuses.
  if (io::setSendBound(fd.get(), kSyslogSendBound)) return {};
  const auto* to = reinterpret_cast<const sockaddr*>(&addr);
  if (io::retryOnInterrupt([&] { return ::connect(fd.get(), to, sizeof addr); }) != 0) return {};
  return fd;
}

// The message as a stream record carries it: one final line end dropped (the
// record adds its own), every other control byte escaped.
std::string escapedForStream(const std::string& msg) {
  std::string_view text(msg);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return escapeControlBytes(text);
}

}  // namespace

std::string formatSyslogRecord(int priority, const std::string& tag, const std::string& msg, time_t when,
                               SyslogFraming framing) {
  struct tm tm {};
  localtime_r(&when, &tm);
  std::string body = framing == SyslogFraming::kStream ? escapedForStream(msg) : msg;
  if (body.empty() || body.back() != '\n' || framing == SyslogFraming::kStream) body.push_back('\n');
  return fmt::format("<{}>{} {:2} {:02}:{:02}:{:02} {}[{}]: {}", priority, kMonthNames[tm.tm_mon], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, tag, getpid(), body);
}

SyslogWriter::SyslogWriter(std::string tag, std::vector<std::string> paths)
    : tag_(std::move(tag)), paths_(std::move(paths)) {}

Status SyslogWriter::connect() {
  std::lock_guard guard(lock_);
  return connectLocked();
}

Status SyslogWriter::connectLocked() {
  sock_.reset();
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths_) {
      if (UniqueFd fd = connectUnix(type, path); fd.valid()) {
        sock_ = std::move(fd);
        stream_ = type == SOCK_STREAM;
        return {};
      }
    }
  }
  return Error{kDeliveryError};
}

Status SyslogWriter::writeLocked(int priority, time_t when, const std::string& msg) {
  // The socket in use decides the form: a reconnection may have moved the
  // writer from a datagram socket to a stream or back.
  const std::string record =
      formatSyslogRecord(priority, tag_, msg, when, stream_ ? SyslogFraming::kStream : SyslogFraming::kDatagram);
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
  // A blocking send ends this way only at the send bound: the daemon has
  // stopped reading. A reconnection would wait for the same daemon again,
  // and so would every later message; give it up for the rest of the run.
  if (failed->err == EAGAIN || failed->err == EWOULDBLOCK) {
    sock_.reset();
    stalled_ = err;
  }
  return err;
}

Status SyslogWriter::write(int severity, const std::string& msg) {
  const int priority = (kSyslogPriority & 0xf8) | (severity & 7);
  const time_t now = time(nullptr);
  std::lock_guard guard(lock_);
  if (stalled_) return *stalled_;
  if (sock_.valid()) {
    Status st = writeLocked(priority, now, msg);
    if (st.ok() || stalled_) return st;
  }
  // One reconnection and one further write; a writer left without a socket
  // comes straight here on its next message.
  if (Status st = connectLocked(); !st.ok()) return st;
  return writeLocked(priority, now, msg);
}

bool SyslogWriter::stalled() {
  std::lock_guard guard(lock_);
  return stalled_.has_value();
}

Status SyslogWriter::close() {
  std::lock_guard guard(lock_);
  return sock_.close();
}

Result<std::unique_ptr<SyslogWriter>> newSyslogWriter(const std::string& name,
                                                      const std::vector<std::string>& paths) {
  auto writer = std::make_unique<SyslogWriter>(name.empty() ? programInvocationName() : name, paths);
  if (Status st = writer->connect(); !st.ok()) return st.error();
  return writer;
}

std::unique_ptr<Backend> newBackendSyslog(const std::string& name, const std::vector<std::string>& paths) {
  auto writer = newSyslogWriter(name, paths);
  if (!writer.ok()) {
    fallbackLog("<info> syslog is not available: " + writer.error().message());
    return nullptr;
  }
  return std::make_unique<BackendSyslog>(name, std::move(writer).value());
}

std::unique_ptr<Backend> newBackendSyslog(const std::string& name) {
  return newBackendSyslog(name, defaultSyslogPaths());
}

}  // namespace sentrun::log
