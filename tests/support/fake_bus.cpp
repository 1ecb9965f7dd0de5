/*
 * Plays the server side of a D-Bus connection for a test's script, and serves such scripts on a
 * listening socket. serve() accepts one connection at a time, wraps it in a Peer and runs the
 * script to its end before taking the next. A Peer reads through need() into one buffer, from
 * which the line, pattern and message readers cut their part, so bytes that arrive early wait for
 * the next step. Steps must therefore follow the client's order of sending. connectionsMade()
 * stops the server before it counts.
 */
#include "support/fake_bus.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/directory.hpp"
#include "support/socket.hpp"

using namespace std::chrono_literals;

namespace support {

bool Peer::need(size_t n) {
  char buf[4096];
  while (buf_.size() < n) {
    // The minute starts afresh for each wait, so a client that trickles bytes can take longer in
    // all.
    if (!readable(fd_, 60s, stopFd_)) return false;
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got <= 0) return false;
    buf_.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool Peer::nulByte() {
  if (!need(1) || buf_[0] != '\0') return false;
  buf_.erase(0, 1);
  return true;
}

std::string Peer::line() {
  // Asking for one byte more than is buffered means waiting for any new data; the repeated search
  // then finds a "\r\n" split between two reads.
  while (buf_.find("\r\n") == std::string::npos)
    if (!need(buf_.size() + 1)) return "<eof>";
  size_t end = buf_.find("\r\n");
  std::string l = buf_.substr(0, end);
  buf_.erase(0, end + 2);
  return l;
}

std::string Peer::until(const std::string& end) {
  size_t at;
  while ((at = buf_.find(end)) == std::string::npos)
    if (!need(buf_.size() + 1)) return std::exchange(buf_, {});
  std::string got = buf_.substr(0, at + end.size());
  buf_.erase(0, at + end.size());
  return got;
}

std::string Peer::rest() {
  untilClosed();
  return std::exchange(buf_, {});
}

std::vector<std::string> Peer::answerAuth(const std::function<std::string(const std::string& line)>& answer) {
  std::vector<std::string> lines;
  if (!nulByte()) return lines;
  for (;;) {
    // The wait happens here rather than in line(), whose "<eof>" would be recorded and answered as
    // if the client had sent it.
    while (buf_.find("\r\n") == std::string::npos)
      if (!need(buf_.size() + 1)) return lines;
    lines.push_back(line());
    sendLine(answer(lines.back()));
  }
}

void Peer::send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

MessagePtr Peer::message() {
  while (true) {
    // The length can be told only from the 16 bytes of the fixed header. With n at 200 and 150
    // bytes buffered the loop reads on; bytes after the 200th stay for the next call.
    if (buf_.size() >= 16) {
      int n = dbus_message_demarshal_bytes_needed(buf_.data(), static_cast<int>(buf_.size()));
      if (n < 0) return nullptr;
      if (n > 0 && static_cast<size_t>(n) <= buf_.size()) {
        MessagePtr m(dbus_message_demarshal(buf_.data(), n, nullptr));
        buf_.erase(0, static_cast<size_t>(n));
        return m;
      }
    }
    if (!need(buf_.size() + 1)) return nullptr;
  }
}

std::string Peer::bytesOf(DBusMessage* m, uint32_t serial) {
  dbus_message_set_serial(m, serial);
  char* data;
  int len;
  dbus_message_marshal(m, &data, &len);
  std::string out(data, static_cast<size_t>(len));
  dbus_free(data);
  return out;
}

// The serial is raised before use, so a connection's first message carries 101.
void Peer::sendMessage(DBusMessage* m, const std::vector<int>& fds) { sendBytes(bytesOf(m, ++serial_), fds); }

void Peer::sendBytes(const std::string& bytes, const std::vector<int>& fds) {
  if (fds.empty()) return send(bytes);
  // A message built with descriptor arguments names their count in its
  // header already; the descriptors themselves travel beside the bytes.
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  // CMSG_SPACE counts the padding after the data, CMSG_LEN does not: one descriptor gives 24 and
  // 20 on 64-bit Linux.
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  (void)!::sendmsg(fd_, &msg, MSG_NOSIGNAL);
}

MessagePtr Peer::busReturn(DBusMessage* call) {
  MessagePtr reply(dbus_message_new_method_return(call));
  dbus_message_set_sender(reply.get(), kBusSender);
  return reply;
}

MessagePtr Peer::credentialsReply(DBusMessage* call, std::optional<uint32_t> processId,
                                  const std::vector<int>& processFds) {
  MessagePtr reply = busReturn(call);
  appendCredentials(reply.get(), {.userId = 0, .processId = processId, .processFds = processFds});
  return reply;
}

bool Peer::acceptAuth() {
  if (!nulByte() || line() != "AUTH") return false;
  // A bare AUTH asks which mechanisms exist, so the rejection that lists EXTERNAL is the expected
  // answer and not a failure.
  sendLine("REJECTED EXTERNAL");
  if (line().rfind("AUTH EXTERNAL ", 0) != 0) return false;
  sendLine("OK 0123456789abcdef0123456789abcdef");
  if (line() != "NEGOTIATE_UNIX_FD") return false;
  sendLine("AGREE_UNIX_FD");
  return line() == "BEGIN";
}

bool Peer::acceptAuthAndHello(const std::string& uniqueName, bool forgedFirst) {
  if (!acceptAuth()) return false;
  MessagePtr hello = message();
  if (!hello || dbus_message_get_member(hello.get()) == nullptr ||
      std::strcmp(dbus_message_get_member(hello.get()), "Hello") != 0)
    return false;
  if (forgedFirst) {
    // It answers the same call as the real reply, so its sender is what shows that it is not the
    // bus's.
    MessagePtr forged(dbus_message_new_method_return(hello.get()));
    const char* other = ":1.666";
    dbus_message_append_args(forged.get(), DBUS_TYPE_STRING, &other, DBUS_TYPE_INVALID);
    dbus_message_set_sender(forged.get(), other);
    sendMessage(forged.get());
  }
  MessagePtr reply = busReturn(hello.get());
  const char* name = uniqueName.c_str();
  dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  sendMessage(reply.get());
  return true;
}

// shutdown leaves the descriptor open, since serve() owns it and closes it once the script
// returns.
void Peer::hangUp() { ::shutdown(fd_, SHUT_RDWR); }

bool Peer::sentMore() { return readable(fd_, std::chrono::minutes(1), stopFd_); }

void Peer::untilClosed() {
  while (need(buf_.size() + 1)) {
  }
}

pid_t Peer::clientPid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

FakeServer::FakeServer(Script script, size_t connections)
    : FakeServer(std::make_unique<TempDir>(), "", std::move(script), connections) {}

FakeServer::FakeServer(const std::string& path, Script script, size_t connections)
    : FakeServer(nullptr, path, std::move(script), connections) {}

// The base is initialised before dir_ takes dir over, so dir is still there to name the socket.
FakeServer::FakeServer(std::unique_ptr<TempDir> dir, const std::string& path, Script script, size_t connections)
    : SocketPeer(bindUnix(SOCK_STREAM, dir ? dir->path("s") : path), dir ? dir->path("s") : path),
      dir_(std::move(dir)),
      script_(std::move(script)),
      connections_(connections) {
  ::chmod(this->path().c_str(), 0666);
  // Comes last: serve() uses script_ and connections_, which must be built by then.
  start();
}

FakeServer::FakeServer(sentrun::UniqueFd listener, Script script, size_t connections)
    : SocketPeer(std::move(listener)), script_(std::move(script)), connections_(connections) {
  start();
}

FakeServer::~FakeServer() { stop(); }

std::string FakeServer::address() const {
  if (path().empty()) throw std::logic_error("a server on a listener of the test's has no path");
  return "unix:path=" + path();
}

size_t FakeServer::connectionsMade() {
  stop();
  size_t waiting = 0;
  // With connections_ at 1 and three clients, accepted_ is 1 and the other two are counted here;
  // the zero wait keeps accept4 from blocking once the queue is empty.
  while (support::readable(listener(), 0ms) &&
         sentrun::UniqueFd(::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC)).valid())
    ++waiting;
  return accepted_ + waiting;
}

void FakeServer::serve() {
  while (accepted_ < connections_) {
    sentrun::UniqueFd fd = accept(20s);
    if (!fd.valid()) return;
    ++accepted_;
    Peer peer(fd.get(), stopFd());
    script_(peer);
  }
}

}  // namespace support
