// The bus socket: connecting to an address entry, and reads and writes that
// never wait past a deadline.
#include "bus/stream.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "util/io.hpp"
#include "util/text.hpp"

namespace sentrun::bus::detail {

namespace {

// The most descriptors one message can carry on Linux (SCM_MAX_FD).
constexpr size_t kMaxDescriptors = 253;

// connect() on a blocking socket, bounded by the send bound (which both unix
// and inet stream connects honour), then switched to non-blocking. A signal
// interrupts a connect that waits under a bound (a caller that stops and
// continues the launcher does so): it is made again with what is left of
// the bound. A unix connect starts afresh; an inet one goes on in the
// kernel, and is then waited for and asked how it ended.
Status connectBounded(int fd, const sockaddr* addr, socklen_t len, Deadline deadline) {
  for (bool interrupted = false;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return sysError("connect", ETIMEDOUT);
    if (auto failed = io::setSendBound(fd, left)) return failed->error();
    if (::connect(fd, addr, len) == 0) break;
    int e = errno;
    if (e == EINTR) {
      interrupted = true;
      continue;
    }
    if (interrupted && e == EISCONN) break;
    if (interrupted && e == EALREADY) {
      if (auto failed = io::waitFor(fd, POLLOUT, deadline)) {
        if (failed->timedOut()) return sysError("connect", ETIMEDOUT);
        return failed->error();
      }
      socklen_t size = sizeof e;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &size) != 0) return sysError("getsockopt", errno);
      if (e == 0) break;
      return sysError("connect", e);
    }
    // A connect cut short by the timeout reports that it is still going on.
    if (e == EINPROGRESS || e == EAGAIN || e == EALREADY) e = ETIMEDOUT;
    return sysError("connect", e);
  }
  if (auto failed = io::setSendBound(fd, Clock::duration::zero())) return failed->error();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return sysError("fcntl", errno);
  return {};
}

Result<Stream> dialUnix(const AddressEntry& e, Deadline deadline) {
  bool abstract = e.path.empty();
  const std::string& name = abstract ? e.abstract : e.path;
  std::string label = "dial unix " + (abstract ? "@" + name : name);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t offset = abstract ? 1 : 0;
  // A path needs room for its terminating zero; an abstract name does not.
  if (name.size() + offset + (abstract ? 0 : 1) > sizeof sa.sun_path || name.find('\0') != std::string::npos)
    return Error{label + ": connect: " + sysMessage(abstract ? EINVAL : ENAMETOOLONG)};
  std::memcpy(sa.sun_path + offset, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{label + ": " + sysError("socket", errno).text};
  if (auto st = connectBounded(fd.get(), reinterpret_cast<sockaddr*>(&sa), len, deadline); !st)
    return Error{label + ": " + st.error().text};
  return Stream(std::move(fd), true);
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// One host-name lookup and what it works on, which must outlive it.
struct Lookup {
  std::string host, port;
  addrinfo hints{};
  gaicb request{};
};

// The addresses of host and port, looked up before deadline. getaddrinfo has
// no bound of its own: a name server that never answers holds it for as
// long as resolv.conf allows, an NSS module for as long as it likes. The
// lookup runs as a request of its own, on the C library's helper thread,
// and is waited for until the deadline; one still running then is left to
// finish by itself, with what it works on, and the launcher goes on. Gives
// the C library's reason on failure ("connection timed out" when the
// deadline passed).
Result<AddressList> lookUp(const std::string& host, const std::string& port, const addrinfo& hints,
                           Deadline deadline) {
  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->port = port;
  lookup->hints = hints;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  auto failed = [](int rc) { return Error{rc == EAI_SYSTEM ? "system error" : lowerFirst(::gai_strerror(rc))}; };
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr); rc != 0) return failed(rc);
  while (::gai_error(&lookup->request) == EAI_INPROGRESS) {
    const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    if (left > 0) {
      const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      if (::gai_suspend(requests, 1, &wait) != EAI_AGAIN || Clock::now() < deadline) continue;
    }
    const int cancelled = ::gai_cancel(&lookup->request);
    if (cancelled == EAI_ALLDONE) break;  // done at the last moment: its answer counts
    if (cancelled != EAI_CANCELED) {
      // Still running: what it works on stays where it is until the process ends.
      static auto* abandoned = new std::vector<std::unique_ptr<Lookup>>;
      abandoned->push_back(std::move(lookup));
    }
    return Error{sysMessage(ETIMEDOUT)};
  }
  if (int rc = ::gai_error(&lookup->request); rc != 0) return failed(rc);
  return AddressList(lookup->request.ar_result, &::freeaddrinfo);
}

Result<Stream> dialTcp(const AddressEntry& e, Deadline deadline) {
  bool v6Literal = e.host.find(':') != std::string::npos;
  std::string label = "dial tcp " + (v6Literal ? "[" + e.host + "]" : e.host) + ":" + e.port;
  addrinfo hints{};
  hints.ai_family = e.family == "ipv4" ? AF_INET : e.family == "ipv6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: with only loopback configured (a private network
  // namespace) it would refuse 127.0.0.1 itself.
  auto looked = lookUp(e.host, e.port, hints, deadline);
  if (!looked) return Error{label + ": lookup " + e.host + ": " + looked.error().text};
  AddressList owned = std::move(looked).value();
  addrinfo* list = owned.get();

  Error last{label + ": connect: " + sysMessage(EADDRNOTAVAIL)};
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Error{label + ": " + sysError("socket", errno).text};
      continue;
    }
    if (auto st = connectBounded(fd.get(), ai->ai_addr, ai->ai_addrlen, deadline); !st) {
      last = Error{label + ": " + st.error().text};
      continue;
    }
    Stream s(std::move(fd), false);
    if (e.transport == Transport::NonceTcp) {
      auto nonce = io::readSmallFile(e.noncefile, 4096);
      if (nonce.failure) return nonce.failure->error(e.noncefile);
      if (auto st = s.writeAll(nonce.bytes, deadline); !st) return Error{label + ": " + st.error().text};
    }
    return s;
  }
  return last;
}

}  // namespace

Status Stream::writeAll(std::string_view data, Deadline deadline) {
  if (auto failed = io::writeAll(fd_.get(), data, io::Via::Send, deadline)) return failed->error();
  return {};
}

Status Stream::sendNulByte(Deadline deadline) {
  if (!unix_) return writeAll(std::string_view("\0", 1), deadline);
  char nul = 0;
  iovec iov{&nul, 1};
  union {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(ucred))];
  } control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  ucred cred{::getpid(), ::geteuid(), ::getegid()};
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  const io::Moved sent =
      io::whenWritable(fd_.get(), deadline, [&] { return ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL); });
  if (!sent.failure) {
    if (sent.bytes == 1) return {};
    return sysError("write", EIO);
  }
  // The kernel may refuse the credentials (another namespace); the server
  // still learns them from the socket itself.
  const io::Failure& failed = *sent.failure;
  if (failed.call == "write" && (failed.err == EPERM || failed.err == EINVAL))
    return writeAll(std::string_view("\0", 1), deadline);
  return failed.error();
}

Result<bool> Stream::fill(Deadline deadline) {
  char buf[8192];
  // Room for as many descriptors as one message may carry on Linux.
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
  } control;
  while (true) {
    if (!fd_.valid()) return Error{"read: " + sysMessage(EBADF)};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    const ssize_t n = io::retryOnInterrupt([&] { return ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC); });
    if (n >= 0) {
      // Every descriptor that arrived is owned from here, whatever follows.
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds_.emplace_back(fd);
        }
      }
      // Descriptors lost to a short control buffer would leave every later
      // message with descriptors that are not its own.
      if (msg.msg_flags & MSG_CTRUNC) return Error{"dbus: descriptors from the bus were cut short"};
    }
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return Error{"EOF"};
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", errno);
    if (auto failed = io::waitFor(fd_.get(), POLLIN, deadline)) {
      if (failed->timedOut()) return false;
      return failed->error();
    }
  }
}

Status Stream::takePending() {
  // A fill that may not wait takes what is there; a bus that never stops
  // sending must not hold the caller here, so what is left after this much is
  // read by the next wait instead.
  for (const size_t before = in_.size(); in_.size() - before < (1u << 20);) {
    auto got = fill(Clock::now());
    if (!got) return got.error();
    if (!got.value()) return {};
  }
  return {};
}

Result<std::string> Stream::readLine(Deadline deadline, size_t maxLength) {
  while (true) {
    size_t end = in_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = in_.substr(0, end);
      in_.erase(0, end + 2);
      return line;
    }
    if (in_.size() > maxLength) return Error{"dbus: authentication protocol error"};
    auto got = fill(deadline);
    if (!got) return got.error();
    if (!got.value()) return Error{"dbus: authentication timed out"};
  }
}

Result<Stream> dial(const AddressEntry& entry, Deadline deadline) {
  if (entry.transport == Transport::Unix) return dialUnix(entry, deadline);
  return dialTcp(entry, deadline);
}

}  // namespace sentrun::bus::detail
