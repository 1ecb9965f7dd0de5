#include "grant/grant.hpp"

#include <fmt/format.h>

#include "log/logger.hpp"

namespace sentrun::grant {

void setServiceAllowCall(bus::Connection& conn, const UniqueMsg& msg, std::chrono::milliseconds timeout) {
  auto& log = log::logger();
  for (const DbusMsg& dest : msg.DestList) {
    log.Debugf("call {}.{}", dest.DbusInterface, kGrantMethod);
    // The member holds no dot, so splitting at the last dot gives back
    // DbusInterface whole as the interface.
    std::string method = fmt::format("{}.{}", dest.DbusInterface, kGrantMethod);
    Status st = conn.Call(dest.DbusName, dest.DbusPath, method, msg.UniqueName, timeout);
    if (!st) log.Warning(st.error());
  }
}

}  // namespace sentrun::grant
