/*
 * Gives fake daemons their Unix sockets, with each wait going through one poll helper. The
 * datagram receiver reads its queue one message at a time, and drain repeats that with a zero
 * bound until nothing is left. The two fakes of a stuck daemon fill a queue the same way:
 * non-blocking sockets send or connect until the kernel answers EAGAIN, with 1000 sockets as the
 * limit before they throw.
 */
#include "support/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {

namespace {

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The struct starts zeroed, so copying at most one byte less than the array holds leaves the
  // path terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

// The unlink comes first because bind fails with EADDRINUSE on an existing path, even one left
// behind by a closed socket.
sentrun::UniqueFd bindUnix(int type, const std::string& path, int backlog) {
  ::unlink(path.c_str());
  sentrun::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = unixAddress(path);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
  if (type == SOCK_STREAM && ::listen(fd.get(), backlog) != 0)
    throw std::runtime_error("listen " + path + ": " + std::strerror(errno));
  return fd;
}

sentrun::UniqueFd connectUnix(const std::string& path) {
  sentrun::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = unixAddress(path);
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

bool readable(int fd, std::chrono::milliseconds bound, int stopFd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  // Without a stopFd only the first entry is polled, and the second keeps its zero revents and
  // passes the test. When both are ready, the stop wins. A poll that fails, for instance on a
  // signal, counts as not readable.
  return ::poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(bound.count())) > 0 && p[1].revents == 0 &&
         p[0].revents != 0;
}

std::string readUntil(int fd, const std::string& end, std::chrono::milliseconds bound) {
  std::string got;
  char buf[1024];
  // The whole text is searched each time, so an end split over two reads, "rea" then "dy\n", is
  // still found. The bound starts anew with each read, so a slow writer can stretch the total
  // beyond it.
  while (got.find(end) == std::string::npos && readable(fd, bound)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// path_ is declared before fd_ and so is set first; bindUnix depends on that order.
DatagramReceiver::DatagramReceiver(std::string path) : path_(std::move(path)), fd_(bindUnix(SOCK_DGRAM, path_)) {}

std::optional<std::string> DatagramReceiver::next(std::chrono::milliseconds bound) {
  if (!readable(fd_.get(), bound)) return std::nullopt;
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
  // An empty datagram gives an empty string, which differs from the nullopt of a timeout.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

std::vector<std::string> DatagramReceiver::drain() {
  std::vector<std::string> out;
  while (auto d = next(std::chrono::milliseconds(0))) out.push_back(*d);
  return out;
}

void DatagramReceiver::fill() {
  const sockaddr_un addr = unixAddress(path_);
  // A sender also stops when its own send buffer is full, and then another
  // one could still get through: the queue is full only once a fresh sender
  // cannot send a single datagram.
  for (int senders = 0; senders < 1000; ++senders) {
    sentrun::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect " + path_ + ": " + std::strerror(errno));
    int sent = 0;
    while (::send(fd.get(), "filler", 6, 0) == 6) ++sent;
    if (errno != EAGAIN) throw std::runtime_error("filling " + path_ + ": " + std::strerror(errno));
    fillers_.push_back(std::move(fd));
    // If three senders get 10, 1 and 0 datagrams through, the third ends the loop.
    if (sent == 0) return;
  }
  throw std::runtime_error("the queue of " + path_ + " never filled");
}

void DatagramReceiver::stop() {
  // A second call does nothing, so the destructor does not unlink a path that was bound again
  // after an explicit stop.
  if (fd_.valid()) {
    fd_.reset();
    ::unlink(path_.c_str());
  }
}

FullListener::FullListener(std::string path) : path_(std::move(path)), listen_(bindUnix(SOCK_STREAM, path_, 0)) {
  const sockaddr_un addr = unixAddress(path_);
  for (int i = 0; i < 1000; ++i) {
    sentrun::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (c.valid() && ::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // The client stays open and unaccepted, so it keeps its place in the queue.
      waiting_.push_back(std::move(c));
      continue;
    }
    // Saved before the message is built, since building a string may change errno.
    int e = errno;
    if (e == EAGAIN) return;
    throw std::runtime_error(std::string("filling the backlog: ") + std::strerror(e));
  }
  throw std::runtime_error("the backlog never filled");
}

FullListener::~FullListener() {
  close();
  waiting_.clear();
  ::unlink(path_.c_str());
}

}  // namespace support
