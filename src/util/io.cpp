/*
 * Waits on descriptors, writes whole buffers or lists of pieces, bounds socket sends and reads
 * small regular files, giving what went wrong as a Failure value. writeAll sends its requests
 * through whenWritable, which comes back to waitFor here when the descriptor is full and a
 * deadline was given. writevAll takes no deadline and makes its requests directly, so a full
 * non-blocking descriptor is a failure there.
 */
#include "util/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>

namespace sentrun::io {

namespace {

// The time left before deadline as poll takes it: whole milliseconds, rounded
// up so that a wait never ends before its deadline, never negative, and within
// what an int holds (a longer wait is made of several polls).
int pollTimeout(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left);
}

}  // namespace

std::optional<Failure> waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, pollTimeout(deadline));
    // A descriptor that is not open is never ready: poll says so in revents.
    if (n > 0) return (p.revents & POLLNVAL) ? std::optional<Failure>(Failure{"poll", EBADF}) : std::nullopt;
    if (n == 0) {
      if (Clock::now() >= deadline) return Failure{"poll", ETIMEDOUT};
      continue;
    }
    if (errno != EINTR) return Failure{"poll", errno};
  }
}

std::optional<Failure> writeAll(int fd, std::string_view data, Via via, std::optional<Deadline> deadline) {
  while (!data.empty()) {
    Moved moved = whenWritable(fd, deadline, [&] {
      return via == Via::Send ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                              : ::write(fd, data.data(), data.size());
    });
    if (moved.failure) return moved.failure;
    // data would stay as it is, and the loop could go round forever.
    if (moved.bytes == 0) return Failure{"write", EIO};
    data.remove_prefix(moved.bytes);
  }
  return std::nullopt;
}

std::optional<Failure> writevAll(int fd, iovec* pieces, size_t count) {
  while (count > 0) {
    // With a non-empty piece in front, a 0 from writev below means no progress, not that nothing
    // was asked for.
    if (pieces->iov_len == 0) {
      ++pieces, --count;
      continue;
    }
    // writev refuses more than IOV_MAX pieces with EINVAL; the rest go out in later rounds.
    const ssize_t n = retryOnInterrupt([&] { return ::writev(fd, pieces, static_cast<int>(std::min<size_t>(count, IOV_MAX))); });
    if (n < 0) return Failure{"write", errno};
    if (n == 0) return Failure{"write", EIO};
    // The caller's array is used up in place. With pieces of 5 and 10 bytes and n = 8, the first
    // is dropped and the second moves on by 3, leaving 7.
    for (auto left = static_cast<size_t>(n); left > 0;) {
      const size_t taken = std::min(left, pieces->iov_len);
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + taken;
      pieces->iov_len -= taken;
      left -= taken;
      if (pieces->iov_len == 0) ++pieces, --count;
    }
  }
  return std::nullopt;
}

std::optional<Failure> setSendBound(int fd, Clock::duration bound) {
  // Rounded up so that a bound of 500 ns becomes 1 us and not 0, which would mean no bound.
  const auto us = std::max<long long>(std::chrono::ceil<std::chrono::microseconds>(bound).count(), 0);
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Failure{"setsockopt", errno};
  return std::nullopt;
}

FileContents readSmallFile(const std::string& path, size_t limit) {
  FileContents file;
  UniqueFd fd(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd.valid()) {
    file.failure = Failure{"open", errno};
    return file;
  }
  // Asked of the open descriptor, not the path, so the answer is about the very file that is read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    file.failure = Failure{"stat", errno};
    return file;
  }
  if (!S_ISREG(st.st_mode)) {
    file.failure = Failure{"read", 0, "not a regular file"};
    return file;
  }
  // One byte beyond the limit tells a file that is too large.
  char buf[4096];
  while (file.bytes.size() <= limit) {
    // Never 0, since the loop runs only while size <= limit. With limit 5000, a 5000-byte file
    // takes reads of 4096 and 904, then a 1-byte request that gives 0 and ends it.
    const size_t want = std::min(sizeof buf, limit + 1 - file.bytes.size());
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), buf, want); });
    if (n < 0) {
      file.failure = Failure{"read", errno};
      return file;
    }
    if (n == 0) return file;
    file.bytes.append(buf, static_cast<size_t>(n));
  }
  file.bytes.resize(limit);
  file.failure = Failure{"read", 0, "file too large"};
  return file;
}

}  // namespace sentrun::io
