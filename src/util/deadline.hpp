// Bounded waiting: a point on the monotonic clock that a wait may not pass.
// Every time bound of the launcher is one of these or a std::chrono duration;
// util/io turns them into what a system call takes, and nothing else does.
#pragma once

#include <chrono>

namespace sentrun {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// now + timeout, with the timeout capped at a year so that a huge bound
// cannot overflow the clock.
inline Deadline deadlineAfter(std::chrono::milliseconds timeout) {
  const auto now = Clock::now();
  if (timeout > std::chrono::hours(24 * 365)) return now + std::chrono::hours(24 * 365);
  return now + timeout;
}

}  // namespace sentrun
