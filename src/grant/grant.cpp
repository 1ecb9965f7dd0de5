#include "grant/grant.hpp"
#include "grant/detail.hpp"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "util/io.hpp"
#include "util/sys.hpp"

namespace sentrun::grant {

namespace {

// The method every listed service offers on its interface.
constexpr const char* kGrantMethod = "SetAllowCaller";

// Far more than any real chain of processes; it only keeps a corrupt answer
// from /proc from looping for ever.
constexpr int kMaxChain = 1 << 16;

// Far more than the few hundred bytes of a /proc/<pid>/stat.
constexpr size_t kProcStatLimit = 4096;

}  // namespace

std::optional<pid_t> procParent(pid_t pid) {
  auto file = io::readSmallFile(fmt::format("/proc/{}/stat", pid), kProcStatLimit);
  if (file.failure || file.bytes.empty()) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the
  // fields are counted from its last closing parenthesis.
  std::string_view stat = file.bytes;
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

namespace {

// The walk of isSelfOrDescendant over processes held by pidfds: every step
// holds the parent it read before it trusts that process's own parent, so no
// id on the way can pass to another process unseen. ancestor must be held (an
// unreaped child).
Result<bool> isSelfOrDescendantProcess(const UniqueFd& holder, const Process& ancestor) {
  if (ancestor.pid <= 0) return false;
  auto first = pidOfPidfd(holder.get());
  if (!first) return first.error();
  pid_t pid = first.value();
  const UniqueFd* current = &holder;
  UniqueFd parentFd;
  for (int steps = 0; steps < kMaxChain && pid > 0; ++steps) {
    // The ancestor is held unreaped, so while it lives no other process has
    // its id: reaching that id from a held process is reaching it.
    if (pid == ancestor.pid) return true;
    auto parent = procParent(pid);
    if (!parent || *parent <= 0) return false;
    auto held = openPidfd(*parent);
    if (!held) return false;
    // Only now is the parent held; the id read before counts if the current
    // process is still the one with that id and still has that parent.
    auto still = pidOfPidfd(current->get());
    if (!still || still.value() != pid || procParent(pid) != parent) return false;
    parentFd = std::move(held).value();
    current = &parentFd;
    pid = *parent;
  }
  return false;
}

// The launcher's own connection as the bus sees it must be the launcher: a
// bus that counts ids in another pid namespace names, for every id, some
// other process here.
Status busSeesThisProcess(const bus::ProcessCredentials& own) {
  const pid_t self = ::getpid();
  if (own.processFd.valid()) {
    auto pid = pidOfPidfd(own.processFd.get());
    if (!pid) return pid.error();
    if (pid.value() != self) return wrap("the bus's process descriptor for the launcher names another process");
    return {};
  }
  if (!own.processId) return Error{"the bus gives no process id"};
  if (*own.processId != static_cast<uint32_t>(self))
    return wrap("the bus sees the launcher as process {}, not {}: its process ids name other processes here (a bus "
                "in another pid namespace, or something between the launcher and the bus)",
                *own.processId, self);
  return {};
}

}  // namespace

Status checkNameOwner(bus::Connection& conn, const std::string& uniqueName, const Process& child,
                      std::chrono::milliseconds timeout) {
  // A well-known name can pass to another owner at any time; only a unique
  // name stays with the connection that holds it now.
  if (!uniqueName.starts_with(':'))
    return wrap("unique name {} cannot be checked: not a unique connection name", uniqueName);
  auto own = conn.GetConnectionCredentials(bus::BusName{conn.UniqueName()}, timeout);
  if (!own) return wrap("unique name {} cannot be checked: {}", uniqueName, own.error());
  if (auto seen = busSeesThisProcess(own.value()); !seen)
    return wrap("unique name {} cannot be checked: {}", uniqueName, seen.error());

  auto holder = conn.GetConnectionCredentials(bus::BusName{uniqueName}, timeout);
  if (!holder) return wrap("unique name {} cannot be checked: {}", uniqueName, holder.error());
  const bus::ProcessCredentials& creds = holder.value();
  if (creds.processFd.valid()) {
    // The process that connected, held: its id may since have passed to
    // another process, the descriptor has not.
    auto below = isSelfOrDescendantProcess(creds.processFd, child);
    if (!below) return wrap("unique name {} cannot be checked: {}", uniqueName, below.error());
    if (below.value()) return {};
    auto pid = pidOfPidfd(creds.processFd.get());
    const pid_t seen = pid ? pid.value() : -1;
    if (seen > 0) return wrap("unique name {} belongs to process {}, not to the started command", uniqueName, seen);
    if (seen == 0)
      return wrap("unique name {} belongs to a process outside the launcher's pid namespace, not to the started command",
                  uniqueName);
    return wrap("unique name {} belongs to a process that has ended, not to the started command", uniqueName);
  }
  if (!creds.processId) return wrap("unique name {} cannot be checked: the bus gives no process id", uniqueName);
  // Only an id: the child is never waited for, so its own id cannot pass to
  // another process while the launcher runs; the holder's id is the bus's
  // record of whoever connected.
  const pid_t pid = static_cast<pid_t>(*creds.processId);
  if (!isSelfOrDescendant(pid, child.pid))
    return wrap("unique name {} belongs to process {}, not to the started command", uniqueName, *creds.processId);
  return {};
}

void setServiceAllowCall(bus::Connection& conn, const UniqueMsg& msg, std::chrono::milliseconds timeout) {
  auto& log = log::logger();
  for (const DbusMsg& dest : msg.DestList) {
    log.Debugf("call {}.{}", dest.DbusInterface, kGrantMethod);
    Status st = conn.Call(bus::BusName{dest.DbusName}, bus::ObjectPath{dest.DbusPath},
                          bus::InterfaceName{dest.DbusInterface}, bus::MemberName{kGrantMethod}, msg.UniqueName,
                          timeout);
    if (!st) log.Warning(st.error());
  }
}

}  // namespace sentrun::grant
