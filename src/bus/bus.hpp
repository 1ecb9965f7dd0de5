// The launcher's own D-Bus client: one connection to a bus (address, transport,
// authentication, Hello) and method calls that wait for their reply within a
// bound. The wire format is libdbus's; the socket, framing, serials and waiting
// are ours, so the launcher never runs libdbus's connection machinery.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/sys.hpp"

namespace sentrun::bus {

// How long setting up a connection (connect, authentication, Hello) and each
// call may take before it is given up.
inline constexpr std::chrono::milliseconds kDefaultTimeout{25000};

// The names a method call is addressed with, each its own type so that one
// cannot stand where another belongs. They hold the text as it was given: the
// connection checks every one before it builds a message.
struct BusName {
  std::string value;  // a unique (":1.42") or well-known ("org.example.Svc") name
};
struct ObjectPath {
  std::string value;
};
struct InterfaceName {
  std::string value;  // empty: the call names no interface
};
struct MemberName {
  std::string value;  // the method, as "SetAllowCaller"
};

// What the bus says about the process behind a connection.
struct ProcessCredentials {
  // The process id as the bus counts it: in the bus's pid namespace, and the
  // id of whoever connected, even after that process has gone.
  std::optional<uint32_t> processId;
  // A pidfd for that process, where the bus gives one: it names one process
  // for good, whichever namespace it lives in.
  UniqueFd processFd;
};

// One connection, used by one flow at a time: a call sends, then reads and
// dispatches until its reply arrives, so no other task touches the socket.
class Connection {
 public:
  // Internal state, defined where the connection is made.
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Calls destination's interface.member on path with one string argument and
  // no flags, and waits at most timeout for the reply. While it waits, other
  // incoming messages are handled: signals dropped, method calls answered.
  // Every value is checked before a message is built, so no value can make
  // libdbus abort the process. Success means a method return arrived; an error
  // reply gives its first argument when that is a string, else its name.
  Status Call(const BusName& destination, const ObjectPath& path, const InterfaceName& interface,
              const MemberName& member, const std::string& stringArg,
              std::chrono::milliseconds timeout = kDefaultTimeout);

  // Asks the bus which process holds a connection name, or gives the bus's
  // error text (for a name nobody holds, say). Only a reply from the bus
  // itself is taken.
  Result<ProcessCredentials> GetConnectionCredentials(const BusName& name,
                                                      std::chrono::milliseconds timeout = kDefaultTimeout);

  // The unique name the bus gave in answer to Hello.
  const std::string& UniqueName() const;
  // True once reading or writing has failed, or the bus was found gone before
  // a call: every later call fails at once.
  bool closed() const;
  // Whether the bus agreed to descriptor passing (unix transport only).
  bool unixFdPassing() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's one system-bus connection: made on the first request, the
// same connection on every later one.
Result<std::shared_ptr<Connection>> SystemBus();

}  // namespace sentrun::bus
