// The grant stage: every service the child listed is asked, through the bus,
// to accept the child's unique name as a caller.
#pragma once

#include <chrono>

#include "bus/bus.hpp"
#include "util/types.hpp"

namespace sentrun::grant {

// The method every listed service offers on its interface.
inline constexpr const char* kGrantMethod = "SetAllowCaller";

// Calls DbusInterface.SetAllowCaller(UniqueName) on every DestList entry, in
// list order and one at a time, each waiting at most timeout for its reply.
// A failed call is logged at warning level and the next entry goes on; nothing
// here stops the run.
void setServiceAllowCall(bus::Connection& conn, const UniqueMsg& msg,
                         std::chrono::milliseconds timeout = bus::kDefaultTimeout);

}  // namespace sentrun::grant
