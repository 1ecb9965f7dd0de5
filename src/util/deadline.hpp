// Bounded waiting: a point on the monotonic clock that a wait may not pass.
// Signals that interrupt a wait never extend it.
#pragma once

#include <chrono>

#include "util/error.hpp"

namespace sentrun {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// now + timeout, with the timeout capped at a year so that a huge bound
// cannot overflow the clock.
Deadline deadlineAfter(std::chrono::milliseconds timeout);

// Waits until fd is ready for events or the deadline passes (false).
Result<bool> waitFor(int fd, short events, Deadline deadline);

}  // namespace sentrun
