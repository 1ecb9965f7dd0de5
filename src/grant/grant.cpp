#include "grant/grant.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "log/logger.hpp"

namespace sentrun::grant {

namespace {

// The method every listed service offers on its interface.
constexpr const char* kGrantMethod = "SetAllowCaller";

// The launcher's own connection as the bus sees it must be the launcher: a
// bus that counts ids in another pid namespace names, for every id, some
// other process here.
Status busSeesThisProcess(bus::ProcessCredentials& own) {
  const pid_t self = ::getpid();
  if (own.processFd.valid()) {
    auto seen = process::fromPidfd(std::move(own.processFd));
    if (!seen && seen.error().kind == process::Fault::Kind::CannotLook) return seen.error().error;
    if (!seen || seen.value().pid != self)
      return Error{"the bus's process descriptor for the launcher names another process"};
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

Status checkNameOwner(bus::Connection& conn, const std::string& uniqueName, const process::Process& child,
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

  auto creds = conn.GetConnectionCredentials(bus::BusName{uniqueName}, timeout);
  if (!creds) return cannotCheck(creds.error());
  // The process that connected: held as the bus gives it, whose id may
  // since have passed to another process while the descriptor has not; or
  // pinned by the id the bus recorded for whoever connected. An id stays
  // with its process only while nobody reaps it: the child's own cannot pass
  // on (the launcher never waits for it), but a process that connected and
  // has ended may have left its id to another, and the walk below then
  // answers for whoever holds it now (sentrun(8), SECURITY, tells the route
  // this leaves open on a bus that gives ids alone).
  bus::ProcessCredentials& found = creds.value();
  if (!found.processFd.valid() && !found.processId) return cannotCheck(Error{"the bus gives no process id"});
  auto holder = found.processFd.valid() ? process::fromPidfd(std::move(found.processFd))
                                        : process::pin(static_cast<pid_t>(*found.processId));
  if (!holder) {
    switch (holder.error().kind) {
      case process::Fault::Kind::Ended:
        return notTheChilds("a process that has ended");
      case process::Fault::Kind::OutsideNamespace:
        return notTheChilds("a process outside the launcher's pid namespace");
      default:
        return cannotCheck(holder.error().error);
    }
  }
  // A walk that could not be made says nothing about whose the name is.
  auto below = process::isSelfOrDescendant(holder.value(), child);
  if (!below) return cannotCheck(below.error().error);
  if (!below.value()) return notTheChilds(fmt::format("process {}", holder.value().pid));
  return {};
}

Result<std::vector<Status>> setServiceAllowCall(bus::Connection& conn, const UniqueMsg& msg,
                                                const std::function<Status()>& beforeCall,
                                                std::chrono::milliseconds timeout) {
  auto& log = log::logger();
  std::vector<Status> outcomes;
  outcomes.reserve(msg.DestList.size());
  for (const DbusMsg& dest : msg.DestList) {
    log.Debugf("call {}.{}", dest.DbusInterface, kGrantMethod);
    if (beforeCall)
      if (Status ready = beforeCall(); !ready) return ready.error();
    Status st = conn.Call(bus::BusName{dest.DbusName}, bus::ObjectPath{dest.DbusPath},
                          bus::InterfaceName{dest.DbusInterface}, bus::MemberName{kGrantMethod}, msg.UniqueName,
                          timeout);
    if (!st) log.Warning(st.error());
    outcomes.push_back(std::move(st));
  }
  return outcomes;
}

}  // namespace sentrun::grant
