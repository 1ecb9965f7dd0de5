// The far end of the bus client's socket in the fuzz targets: a server whose
// every word is the fuzzer's input, queued on the socket before the client
// runs and followed by end of file. Nothing waits on the client's deadline:
// once the bytes are read the client meets end of file, and what the client
// writes stays queued at the server's end, which is never read. One thread,
// no thread start per input: that would cost more than the input itself.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bus/stream.hpp"

// With FUZZ_VERBOSE set, the targets print what each step gave, to check what
// a seed or a finding reaches.
inline void report(const char* step, const std::string& outcome) {
  static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s: %s\n", step, outcome.c_str());
}

class HostileServer {
 public:
  // Far more than any input the targets are run with (a few KiB) and than
  // what the client writes in answer; a longer input is cut here.
  static constexpr int kBuffer = 1 << 20;

  // With descriptors > 0, that many copies of the null device travel with
  // the first bytes, as a bus hands over the descriptors of a message: the
  // input's messages that name descriptors take them.
  explicit HostileServer(std::string_view bytes, int descriptors = 0) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) std::abort();
    client_ = sentrun::UniqueFd(sv[0]);
    server_ = sentrun::UniqueFd(sv[1]);
    // The kernel may cap these; the default is still some 200 KiB.
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    if (descriptors > 0 && !bytes.empty()) {
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null < 0 || descriptors > 8) std::abort();
      int fds[8];
      for (int i = 0; i < descriptors; ++i) fds[i] = null;
      char control[CMSG_SPACE(sizeof fds)] = {};
      iovec iov{const_cast<char*>(bytes.data()), 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(descriptors * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(descriptors * sizeof(int));
      std::memcpy(CMSG_DATA(c), fds, descriptors * sizeof(int));
      if (::sendmsg(sv[1], &msg, MSG_NOSIGNAL) != 1) std::abort();
      ::close(null);
      bytes.remove_prefix(1);
    }
    while (!bytes.empty()) {
      ssize_t n = ::send(sv[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // full: the rest is cut
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(sv[1], SHUT_WR);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  // The client's end of the connection, non-blocking as the dialer gives it.
  sentrun::bus::detail::Stream stream(bool unixTransport) { return {std::move(client_), unixTransport}; }

 private:
  sentrun::UniqueFd client_;
  sentrun::UniqueFd server_;
};

// The descriptors this process has open among the first few hundred: what a
// run leaves open that it did not find is a leak.
inline int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 256; ++fd) n += ::fcntl(fd, F_GETFD) >= 0;
  return n;
}
