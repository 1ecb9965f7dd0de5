// The demonstration's system log: a receiver on a local datagram socket, the
// way a system-log daemon listens on one, so that the launcher's records show
// on a machine that runs no such daemon (or one that the demonstration must
// not write to). scripts/demo starts it inside its private namespaces.
//
//   syslog_receiver SOCKET-PATH
//
// Binds SOCKET-PATH (which must not exist yet) and writes every datagram it
// receives to standard output as one line: the facility and severity that the
// record's priority value names, a blank, then the record as it came. Control
// bytes inside a record are written as '#' and three octal digits, as
// system-log daemons write them; the record's final line feed ends the line.
// Runs until it is killed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kFacilities[] = {"kern",     "user",   "mail",     "daemon",  "auth",         "syslog",
                                       "lpr",      "news",   "uucp",     "cron",    "authpriv",     "ftp",
                                       "ntp",      "audit",  "alert",    "clock",   "local0",       "local1",
                                       "local2",   "local3", "local4",   "local5",  "local6",       "local7"};
constexpr const char* kSeverities[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

// "daemon.info" for a record that starts with "<30>", else "?".
std::string facilityAndSeverity(std::string_view record) {
  if (record.size() < 3 || record.front() != '<') return "?";
  size_t close = record.find('>');
  if (close == std::string_view::npos || close == 1 || close > 4) return "?";
  int priority = 0;
  for (char c : record.substr(1, close - 1)) {
    if (c < '0' || c > '9') return "?";
    priority = priority * 10 + (c - '0');
  }
  const size_t facility = static_cast<size_t>(priority >> 3);
  if (facility >= std::size(kFacilities)) return "?";
  return std::string(kFacilities[facility]) + "." + kSeverities[priority & 7];
}

std::string line(std::string_view record) {
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  std::string out = facilityAndSeverity(record) + " ";
  for (char ch : record) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "#%03o", c);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\n";
}

bool writeAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET-PATH\n", argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string_view path = argv[1];
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "syslog_receiver: socket path too long: %s\n", argv[1]);
    return 2;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "syslog_receiver: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Larger than any record the launcher sends in one datagram.
  static char buf[1 << 16];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "syslog_receiver: recv: %s\n", std::strerror(errno));
      return 1;
    }
    if (!writeAll(1, line(std::string_view(buf, static_cast<size_t>(n))))) return 1;
  }
}
