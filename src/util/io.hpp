// The descriptor I/O rules, each written once: a system call that a signal
// interrupts is made again; a write goes on until every byte is out, and waits
// for a full descriptor only until the caller's deadline; a wait never passes
// its deadline, which becomes a poll timeout or a socket option here and
// nowhere else; and a small file is read whole, up to a limit, only when it is
// a regular file.
//
// A failure is the errno of the step that failed, with that step's name, so
// that each caller words it its own way: the launcher as its log texts read
// (Failure::error), the child-side library as its own. io.cpp uses only the C
// library and what these headers define inline, so that the child-side
// library compiles it in alone; Failure::error, which that library never
// calls, is the one piece that needs sys.cpp.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/deadline.hpp"
#include "util/error.hpp"
#include "util/sys.hpp"

namespace sentrun::io {

// Where a transfer or a wait stopped.
struct Failure {
  // The step that failed, as the texts name it: "open", "stat", "read",
  // "write", "poll", "setsockopt".
  std::string_view call;
  // Its errno; ETIMEDOUT when the deadline passed first.
  int err = 0;
  // Set in place of an errno when a rule of this module refused, worded like
  // a system message ("not a regular file").
  std::string_view refusal = {};

  bool timedOut() const { return refusal.empty() && err == ETIMEDOUT; }

  // "<call> <subject>: <reason>", or "<call>: <reason>" without a subject:
  // the launcher's text for it.
  Error error(std::string_view subject = {}) const {
    std::string op(call);
    if (!subject.empty()) op.append(" ").append(subject);
    if (!refusal.empty()) return Error{op + ": " + std::string(refusal)};
    return sysError(op, err);
  }
};

// Makes the call again for as long as a signal interrupts it (it returns a
// negative value with errno EINTR), and gives what it last returned. Nothing
// else is repeated: a protocol that needs exactly one read or one write
// request gets exactly one.
template <class Call>
auto retryOnInterrupt(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Waits until fd is ready for events (POLLIN, POLLOUT). Nothing when it is; a
// "poll" failure when the wait fails (EBADF when fd is not open), ETIMEDOUT
// when the deadline passes first.
[[nodiscard]] std::optional<Failure> waitFor(int fd, short events, Deadline deadline);

// How writeAll hands bytes to the kernel: write(2) on any descriptor, or
// send(2) with MSG_NOSIGNAL on a socket, where a peer that has gone away is
// an EPIPE failure and never a SIGPIPE.
enum class Via { Write, Send };

// What one write request moved, or where it failed.
struct Moved {
  size_t bytes = 0;
  std::optional<Failure> failure;
};

// Makes one write request (request() returns bytes moved, or -1 with errno)
// as soon as fd takes it: again after an interruption, and, while fd is full
// (EAGAIN), after waiting for room until the deadline ("write" failing with
// ETIMEDOUT after it). Without a deadline a full descriptor is a failure like
// any other: a blocking socket says EAGAIN only when its send bound ran out.
template <class Request>
Moved whenWritable(int fd, std::optional<Deadline> deadline, Request&& request) {
  for (;;) {
    const auto n = retryOnInterrupt(request);
    if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
    const int err = errno;
    if ((err != EAGAIN && err != EWOULDBLOCK) || !deadline) return {0, Failure{"write", err}};
    if (auto failed = waitFor(fd, POLLOUT, *deadline)) {
      if (failed->timedOut()) return {0, Failure{"write", ETIMEDOUT}};
      return {0, failed};
    }
  }
}

// Writes every byte of data. Each request asks for all that is left, so what
// the kernel takes whole goes out in one piece and a line written under a
// lock is never mixed with another; a short write is carried on from. A
// request that moves nothing fails with EIO. Waiting as whenWritable does.
[[nodiscard]] std::optional<Failure> writeAll(int fd, std::string_view data, Via via = Via::Write,
                                              std::optional<Deadline> deadline = std::nullopt);

// Writes every byte of the pieces, in one request as far as the kernel takes
// them, so that a line made of pieces reaches a pipe whole; a short write is
// carried on from. Allocates nothing.
[[nodiscard]] std::optional<Failure> writevAll(int fd, iovec* pieces, size_t count);

// Bounds how long one send on the blocking socket fd (and a connect) may
// wait before it fails with EAGAIN; zero takes the bound away.
[[nodiscard]] std::optional<Failure> setSendBound(int fd, Clock::duration bound);

// A small file read whole, or where reading it stopped.
struct FileContents {
  std::string bytes;  // everything read; the first `limit` bytes of a file that is too large
  std::optional<Failure> failure;
};

// Reads the file at path when it is a regular file of at most limit bytes. It
// is opened close-on-exec and without waiting, so that a FIFO cannot stall
// the reader at the open; anything but a regular file is refused ("not a
// regular file"), and so is a file over the limit ("file too large").
[[nodiscard]] FileContents readSmallFile(const std::string& path, size_t limit);

}  // namespace sentrun::io
