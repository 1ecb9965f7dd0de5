// A scripted bus: the server end of one bus connection, driven step by step
// by a test's script, for what a real bus will not do on request (broken
// authentication, silence, stray replies, descriptors, credentials of the
// test's choosing).
#pragma once

#include <dbus/dbus.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bus_credentials.hpp"
#include "support/socket_peer.hpp"

namespace support {

class TempDir;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// The name every message of the bus itself carries as its sender.
inline constexpr const char* kBusSender = DBUS_SERVICE_DBUS;

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // Reads until n bytes are buffered; false on end of file or a long silence.
  bool need(size_t n);
  bool nulByte();
  // One authentication line without its "\r\n"; "<eof>" when none comes.
  std::string line();
  void send(const std::string& bytes);
  void sendLine(const std::string& l) { send(l + "\r\n"); }

  // The next message from the client; null on end of file or garbage.
  MessagePtr message();
  // A message's wire form under a serial.
  static std::string bytesOf(DBusMessage* m, uint32_t serial);
  // Sends a message, with descriptors attached to its first byte, as a bus
  // forwards them.
  void sendMessage(DBusMessage* m, const std::vector<int>& fds = {});
  // A reply of the bus itself (its sender set to the bus) to call.
  static MessagePtr busReturn(DBusMessage* call);
  // The bus's answer to GetConnectionCredentials (bus_credentials.hpp):
  // UnixUserID 0, ProcessID when given, and processFds. Send it with the same
  // descriptors.
  static MessagePtr credentialsReply(DBusMessage* call, std::optional<uint32_t> processId,
                                     const std::vector<int>& processFds = {});

  // The whole happy authentication (EXTERNAL, descriptor passing agreed),
  // up to and including the client's BEGIN; false when the client strays.
  bool acceptAuth();
  // acceptAuth, then Hello answered by the bus with uniqueName; with forgedFirst, an
  // answer from another sender, naming another name, comes before it.
  bool acceptAuthAndHello(const std::string& uniqueName = ":1.42", bool forgedFirst = false);
  // Ends the connection from this side at once: the client reads end of file.
  void hangUp();
  // Waits until the client closes its end.
  void untilClosed();
  // The client's process as the socket's credentials name it.
  pid_t clientPid() const;

 private:
  int fd_;
  std::string buf_;
  uint32_t serial_ = 100;
};

// Takes one connection at a socket path and runs the script on it.
class FakeServer final : public SocketPeer {
 public:
  // At a path of a temporary directory of its own.
  explicit FakeServer(std::function<void(Peer&)> script);
  // At path (which any user may connect to), e.g. the system bus socket.
  FakeServer(const std::string& path, std::function<void(Peer&)> script);
  ~FakeServer() override;
  std::string address() const { return "unix:path=" + path(); }

 private:
  // dir: the directory the socket sits in when the server made its own; the
  // socket is then dir's "s", else path.
  FakeServer(std::unique_ptr<TempDir> dir, const std::string& path, std::function<void(Peer&)> script);
  void serve() override;

  std::unique_ptr<TempDir> dir_;
  const std::function<void(Peer&)> script_;
};

}  // namespace support
