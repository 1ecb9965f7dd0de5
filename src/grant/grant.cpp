#include "grant/grant.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "util/sys.hpp"

namespace sentrun::grant {

namespace {

// Far more than any real chain of processes; it only keeps a corrupt answer
// from /proc from looping for ever.
constexpr int kMaxChain = 1 << 16;

}  // namespace

std::optional<pid_t> procParent(pid_t pid) {
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the
  // fields are counted from its last closing parenthesis.
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 4 > stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);  // "S ppid ..."
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(blank + 1);
  pid_t ppid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return ppid;
}

bool isSelfOrDescendant(pid_t pid, pid_t ancestor, const ParentOf& parentOf) {
  if (ancestor <= 0) return false;
  for (int steps = 0; steps < kMaxChain && pid > 0; ++steps) {
    if (pid == ancestor) return true;
    auto parent = parentOf(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return false;
}

Status checkNameOwner(bus::Connection& conn, const std::string& uniqueName, pid_t child,
                      std::chrono::milliseconds timeout) {
  // A well-known name can pass to another owner at any time; only a unique
  // name stays with the connection that holds it now.
  if (!uniqueName.starts_with(':'))
    return wrap("unique name {} cannot be checked: not a unique connection name", uniqueName);
  auto owner = conn.GetConnectionUnixProcessID(bus::BusName{uniqueName}, timeout);
  if (!owner) return wrap("unique name {} cannot be checked: {}", uniqueName, owner.error());
  const pid_t pid = static_cast<pid_t>(owner.value());
  // The child is never waited for, so its id cannot pass to another process
  // while the launcher runs.
  if (!isSelfOrDescendant(pid, child))
    return wrap("unique name {} belongs to process {}, not to the started command", uniqueName, owner.value());
  return {};
}

void setServiceAllowCall(bus::Connection& conn, const UniqueMsg& msg, std::chrono::milliseconds timeout) {
  auto& log = log::logger();
  for (const DbusMsg& dest : msg.DestList) {
    log.Debugf("call {}.{}", dest.DbusInterface, kGrantMethod);
    Status st = conn.Call(bus::BusName{dest.DbusName}, bus::ObjectPath{dest.DbusPath},
                          bus::InterfaceName{dest.DbusInterface}, kGrantMethod, msg.UniqueName, timeout);
    if (!st) log.Warning(st.error());
  }
}

}  // namespace sentrun::grant
