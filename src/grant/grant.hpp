// The grant stage: every service the child listed is asked, through the bus,
// to accept the child's unique name as a caller, once the bus has shown that
// the name belongs to the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "bus/bus.hpp"
#include "handshake/sentrun_handshake.hpp"
#include "util/error.hpp"
#include "util/process.hpp"

namespace sentrun::grant {

// The method every listed service offers on its interface.
inline constexpr const char* kGrantMethod = "SetAllowCaller";

// Succeeds when the bus names the started child, or a process below it, as
// the holder of uniqueName. Anyone who can write into the child's start-up
// pipe (the caller can, through /proc) could otherwise have a connection of
// its own granted. Where the bus gives the holder as a pidfd, processes are
// compared, not ids; an id from the bus is trusted only once the bus has
// shown that it counts ids as the launcher does (its own connection's id is
// the launcher's). Fails with the text the launcher logs.
Status checkNameOwner(bus::Connection& conn, const std::string& uniqueName, const Process& child,
                      std::chrono::milliseconds timeout = bus::kDefaultTimeout);

// The parent of a process, or nullopt when it cannot be read (gone, say).
using ParentOf = std::function<std::optional<pid_t>(pid_t)>;
// The parent as /proc/<pid>/stat gives it.
std::optional<pid_t> procParent(pid_t pid);
// True when pid is ancestor itself or one of its descendants, following the
// parent chain upwards.
bool isSelfOrDescendant(pid_t pid, pid_t ancestor, const ParentOf& parentOf = procParent);

// The same walk over processes held by pidfds: every step holds the parent it
// read before it trusts that process's own parent, so no id on the way can
// pass to another process unseen. ancestor must be held (an unreaped child).
// Gives the holder's id (0: outside the launcher's pid namespace, -1: ended)
// when it is not below ancestor.
Result<bool> isSelfOrDescendantProcess(const UniqueFd& holder, const Process& ancestor);

// Calls DbusInterface.SetAllowCaller(UniqueName) on every DestList entry, in
// list order and one at a time, each waiting at most timeout for its reply.
// A failed call is logged at warning level and the next entry goes on; nothing
// here stops the run.
void setServiceAllowCall(bus::Connection& conn, const UniqueMsg& msg,
                         std::chrono::milliseconds timeout = bus::kDefaultTimeout);

}  // namespace sentrun::grant
