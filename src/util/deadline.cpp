/*
 * Waits with poll until a descriptor is ready or a point on the steady clock has passed, working
 * out the time left anew for each poll.
 */
#include "util/deadline.hpp"

#include <poll.h>

#include <cerrno>

#include "util/sys.hpp"

namespace sentrun {

Deadline deadlineAfter(std::chrono::milliseconds timeout) {
  auto now = Clock::now();
  if (timeout > std::chrono::hours(24 * 365)) return now + std::chrono::hours(24 * 365);
  return now + timeout;
}

namespace {

// Milliseconds left before deadline for poll, rounded up, never negative.
int msLeft(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(left);
}

}  // namespace

Result<bool> waitFor(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0) {
      // A 0 from poll can come before the deadline when msLeft cut the wait to 1,000,000,000 ms,
      // about 11.5 days, so the clock decides.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno == EINTR) continue;
    return sysError("poll", errno);
  }
}

}  // namespace sentrun
