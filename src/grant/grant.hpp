// The grant stage: every service the child listed is asked, through the bus,
// to accept the child's unique name as a caller, once the bus has shown that
// the name belongs to the child.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bus/bus.hpp"
#include "handshake/sentrun_handshake.hpp"
#include "util/error.hpp"
#include "process/process.hpp"

namespace sentrun::grant {

// Succeeds when the bus names the started child, or a process below it, as
// the holder of uniqueName. Anyone who can write into the child's start-up
// pipe (the caller can, through /proc) could otherwise have a connection of
// its own granted. The bus must first name the launcher itself as the holder
// of the launcher's own connection, by pidfd or by id: an id from the bus is
// trusted only once the bus has shown that it counts ids as the launcher
// does. Where the bus gives the holder as a pidfd, processes are compared,
// not ids. Fails with the text the launcher logs: the name "belongs to"
// another process when the holder was found and is not below the child, and
// "cannot be checked" when the holder or its chain of parents could not be
// settled.
Status checkNameOwner(bus::Connection& conn, const std::string& uniqueName, const process::Process& child,
                      std::chrono::milliseconds timeout = bus::kDefaultTimeout);

// Calls DbusInterface.SetAllowCaller(UniqueName) on every DestList entry, in
// list order and one at a time, each waiting at most timeout for its reply.
// A failed call is logged at warning level and the next entry goes on. Gives
// the outcome of every call, in list order. beforeCall, when given, runs
// right before each call is sent, after its debug line; its error stops the
// calls and is returned. Nothing else here stops them.
Result<std::vector<Status>> setServiceAllowCall(bus::Connection& conn, const UniqueMsg& msg,
                                                const std::function<Status()>& beforeCall = {},
                                                std::chrono::milliseconds timeout = bus::kDefaultTimeout);

}  // namespace sentrun::grant
