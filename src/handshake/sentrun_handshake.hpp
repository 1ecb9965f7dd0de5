// The start-up handshake between sentrun and the program it starts, as both
// sides speak it: the launcher (which decodes the start-up message and writes
// the readiness message) and the child-side library (which encodes the one and
// reads the other). Installed with the child-side library's header.
//
// The program finds the suffix "--fd1" "3" "--fd2" "4" at the end of its
// arguments. It writes its start-up message, one JSON object, to descriptor 3
// in one write of at most 4096 bytes, within 5 seconds of its start. The
// launcher then asks every listed service, one after another, to accept the
// program as a caller (SetAllowCaller), and answers on descriptor 4 with the
// readiness message once it has made the last of those calls, whatever the
// services replied: a service that refused, failed or never answered is only
// logged. The message means that the launcher is done and the program runs
// on; it does not mean that any service accepted the program. Whether one
// did, the program learns from the service itself, by calling it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sentrun {

// One service that must accept the child as a caller.
struct DbusMsg {
  std::string DbusName;       // bus name of the service
  std::string DbusPath;       // object path
  std::string DbusInterface;  // interface that carries SetAllowCaller
};

// The child's start-up message.
struct UniqueMsg {
  std::string UniqueName;  // the child's own unique connection name on the system bus
  std::vector<DbusMsg> DestList;
  std::string ErrorMsg;  // not empty: the child gives up, and the launcher with it
};

// Written out rather than defaulted: the header is also read by programs built
// as C++17.
inline bool operator==(const DbusMsg& a, const DbusMsg& b) {
  return a.DbusName == b.DbusName && a.DbusPath == b.DbusPath && a.DbusInterface == b.DbusInterface;
}
inline bool operator!=(const DbusMsg& a, const DbusMsg& b) { return !(a == b); }
inline bool operator==(const UniqueMsg& a, const UniqueMsg& b) {
  return a.UniqueName == b.UniqueName && a.DestList == b.DestList && a.ErrorMsg == b.ErrorMsg;
}
inline bool operator!=(const UniqueMsg& a, const UniqueMsg& b) { return !(a == b); }

namespace handshake {

// The descriptors the child finds its two pipe ends on, and the arguments
// that name them.
inline constexpr int kStartupFd = 3;
inline constexpr int kNotifyFd = 4;
inline constexpr std::string_view kStartupFdFlag = "--fd1";
inline constexpr std::string_view kNotifyFdFlag = "--fd2";

// The start-up message is read in one read of at most this many bytes.
inline constexpr std::size_t kMessageLimit = 4096;
// How long the launcher waits for it, counted from the child's start.
inline constexpr std::chrono::seconds kStartupTimeout{5};

// The member names of the two records, in the order their fields are declared
// (and encoded). A decoder matches them without regard to letter case.
enum class UniqueMsgField { UniqueName, DestList, ErrorMsg };
enum class DbusMsgField { DbusName, DbusPath, DbusInterface };
inline constexpr std::string_view kUniqueMsgFields[] = {"UniqueName", "DestList", "ErrorMsg"};
inline constexpr std::string_view kDbusMsgFields[] = {"DbusName", "DbusPath", "DbusInterface"};
inline constexpr std::string_view fieldName(UniqueMsgField f) { return kUniqueMsgFields[static_cast<std::size_t>(f)]; }
inline constexpr std::string_view fieldName(DbusMsgField f) { return kDbusMsgFields[static_cast<std::size_t>(f)]; }

// What the launcher writes to descriptor 4, in one write, once the services
// have been asked (Result is true whatever they answered); the launcher then
// closes its end. End of file without it: the write failed, which the
// launcher only logs.
inline constexpr std::string_view kReadyMessage = R"({"Result":true,"Message":""})";
// How long the launcher waits for room in the notification pipe. A child
// that reads descriptor 4 always leaves room; one whose pipe was filled
// (through /proc/<pid>/fd/4, by itself or another process) gets no readiness
// message, only end of file.
inline constexpr std::chrono::seconds kReadyTimeout{5};

// The start-up message as JSON text, members in declaration order and every
// string escaped; bytes that are not UTF-8 become U+FFFD. Never throws.
std::string encodeUniqueMsg(const UniqueMsg& msg);

}  // namespace handshake
}  // namespace sentrun
