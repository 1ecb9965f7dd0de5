// The far end of the bus client's socket in the fuzz targets: a server whose
// every word is the fuzzer's input, queued on the socket before the client
// runs and followed by end of file. Nothing waits on the client's deadline:
// once the bytes are read the client meets end of file, and what the client
// writes stays queued at the server's end, which is never read. One thread,
// no thread start per input: that would cost more than the input itself.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

  explicit HostileServer(std::string_view bytes) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) std::abort();
    client_ = sentrun::UniqueFd(sv[0]);
    server_ = sentrun::UniqueFd(sv[1]);
    // The kernel may cap these; the default is still some 200 KiB.
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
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
