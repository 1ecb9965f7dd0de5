// The scripted bus of both test binaries: the server end of bus connections,
// each driven step by step by a test's script, for what a real bus will not
// do on request (broken authentication, silence, stray replies, descriptors,
// credentials of the test's choosing), and for a server of a caller's
// choosing that only keeps what a client tells it. A scenario is a script
// made of the steps of Peer.
#pragma once

#include <dbus/dbus.h>
#include <sys/types.h>

#include <atomic>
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
  // fd: the connection; stopFd: readable once the server stops, which ends
  // every wait of the script (-1 for none).
  explicit Peer(int fd, int stopFd = -1) : fd_(fd), stopFd_(stopFd) {}

  // Reads until n bytes are buffered; false on end of file, a long silence
  // (a minute) or the server's stop.
  bool need(size_t n);
  bool nulByte();
  // One authentication line without its "\r\n"; "<eof>" when none comes.
  std::string line();
  void send(const std::string& bytes);
  void sendLine(const std::string& l) { send(l + "\r\n"); }

  // The bytes the client sends up to and including `end`; everything it sent
  // when it closes or goes silent first.
  std::string until(const std::string& end);
  // Everything the client sends from here on, once it has closed its end.
  std::string rest();
  // After the NUL byte that opens the client's side, answers each
  // authentication line with answer(line) until the client closes its end;
  // the lines it sent, in order.
  std::vector<std::string> answerAuth(const std::function<std::string(const std::string& line)>& answer);

  // The next message from the client; null on end of file or garbage.
  MessagePtr message();
  // A message's wire form under a serial.
  static std::string bytesOf(DBusMessage* m, uint32_t serial);
  // Sends a message, with descriptors attached to its first byte, as a bus
  // forwards them.
  void sendMessage(DBusMessage* m, const std::vector<int>& fds = {});
  // The same for a message's wire form, made by hand.
  void sendBytes(const std::string& bytes, const std::vector<int>& fds = {});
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
  // Waits (bounded) until the client has sent more, and leaves it unread:
  // a connection closed with it unread fails the client's next read with
  // "connection reset by peer" instead of ending it. False when nothing came.
  bool sentMore();
  // Waits until the client closes its end.
  void untilClosed();
  // The client's process as the socket's credentials name it.
  pid_t clientPid() const;

 private:
  int fd_;
  int stopFd_;
  std::string buf_;
  uint32_t serial_ = 100;
};

// Takes connections on a listening socket, one after another, and runs the
// script on each (within 20 seconds of the last: a server that nobody calls
// gives up).
class FakeServer final : public SocketPeer {
 public:
  using Script = std::function<void(Peer&)>;
  // For `connections`: every connection until the server stops.
  static constexpr size_t kEvery = static_cast<size_t>(-1);

  // At a path of a temporary directory of its own.
  explicit FakeServer(Script script, size_t connections = 1);
  // At path (which any user may connect to), e.g. the system bus socket.
  FakeServer(const std::string& path, Script script, size_t connections = 1);
  // On a listening socket the test made (a TCP one, say).
  FakeServer(sentrun::UniqueFd listener, Script script, size_t connections = 1);
  ~FakeServer() override;
  // The address of a server at a path.
  std::string address() const;
  // Stops the server and says how many connections were made to it: those
  // it took and those still waiting to be taken.
  size_t connectionsMade();

 private:
  // dir: the directory the socket sits in when the server made its own; the
  // socket is then dir's "s", else path.
  FakeServer(std::unique_ptr<TempDir> dir, const std::string& path, Script script, size_t connections);
  void serve() override;

  std::unique_ptr<TempDir> dir_;
  const Script script_;
  const size_t connections_;
  std::atomic<size_t> accepted_{0};
};

}  // namespace support
