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
// id on the way can pass to another process unseen. The ancestor is held
// unreaped, so while it lives no other process has its id: reaching that id
// from a held process is reaching it.
Result<bool> isSelfOrDescendantProcess(const UniqueFd& holder, const Process& ancestor) {
  auto first = pidOfPidfd(holder.get());
  if (!first) return first.error();
  const UniqueFd* current = &holder;
  UniqueFd parentFd;
  auto heldParent = [&](pid_t pid) -> std::optional<pid_t> {
    auto parent = procParent(pid);
    if (!parent || *parent <= 0) return std::nullopt;
    auto held = openPidfd(*parent);
    if (!held) return std::nullopt;
    // The id read before counts only if the current process still has it
    // and still has that parent, now that the parent is held.
    auto still = pidOfPidfd(current->get());
    if (!still || still.value() != pid || procParent(pid) != parent) return std::nullopt;
    parentFd = std::move(held).value();
    current = &parentFd;
    return parent;
  };
  return isSelfOrDescendant(first.value(), ancestor.pid, heldParent);
}

// The launcher's own connection as the bus sees it must be the launcher: a
// bus that counts ids in another pid namespace names, for every id, some
// other process here.
Status busSeesThisProcess(const bus::ProcessCredentials& own) {
  const pid_t self = ::getpid();
  if (own.processFd.valid()) {
    auto pid = pidOfPidfd(own.processFd.get());
    if (!pid) return pid.error();
    if (pid.value() != self) return Error{"the bus's process descriptor for the launcher names another process"};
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
  auto cannotCheck = [&](const Error& why) { return wrap("unique name {} cannot be checked: {}", uniqueName, why); };
  auto notTheChilds = [&](const std::string& holder) {
    return wrap("unique name {} belongs to {}, not to the started command", uniqueName, holder);
  };
  // A well-known name can pass to another owner at any time; only a unique
  // name stays with the connection that holds it now.
  if (!uniqueName.starts_with(':')) return cannotCheck(Error{"not a unique connection name"});
  auto own = conn.GetConnectionCredentials(bus::BusName{conn.UniqueName()}, timeout);
  if (!own) return cannotCheck(own.error());
  if (auto seen = busSeesThisProcess(own.value()); !seen) return cannotCheck(seen.error());

  auto holder = conn.GetConnectionCredentials(bus::BusName{uniqueName}, timeout);
  if (!holder) return cannotCheck(holder.error());
  const bus::ProcessCredentials& creds = holder.value();
  if (creds.processFd.valid()) {
    // The process that connected, held: its id may since have passed to
    // another process, the descriptor has not.
    auto below = isSelfOrDescendantProcess(creds.processFd, child);
    if (!below) return cannotCheck(below.error());
    if (below.value()) return {};
    auto pid = pidOfPidfd(creds.processFd.get());
    const pid_t seen = pid ? pid.value() : -1;
    if (seen > 0) return notTheChilds(fmt::format("process {}", seen));
    if (seen == 0) return notTheChilds("a process outside the launcher's pid namespace");
    return notTheChilds("a process that has ended");
  }
  if (!creds.processId) return cannotCheck(Error{"the bus gives no process id"});
  // Only an id: the child is never waited for, so its own id cannot pass to
  // another process while the launcher runs; the holder's id is the bus's
  // record of whoever connected.
  if (!isSelfOrDescendant(static_cast<pid_t>(*creds.processId), child.pid))
    return notTheChilds(fmt::format("process {}", *creds.processId));
  return {};
}

Status setServiceAllowCall(bus::Connection& conn, const UniqueMsg& msg, const std::function<Status()>& beforeCall,
                           std::chrono::milliseconds timeout) {
  auto& log = log::logger();
  for (const DbusMsg& dest : msg.DestList) {
    log.Debugf("call {}.{}", dest.DbusInterface, kGrantMethod);
    if (beforeCall)
      if (Status ready = beforeCall(); !ready) return ready;
    Status st = conn.Call(bus::BusName{dest.DbusName}, bus::ObjectPath{dest.DbusPath},
                          bus::InterfaceName{dest.DbusInterface}, bus::MemberName{kGrantMethod}, msg.UniqueName,
                          timeout);
    if (!st) log.Warning(st.error());
  }
  return {};
}

}  // namespace sentrun::grant
