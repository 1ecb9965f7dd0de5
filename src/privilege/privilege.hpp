// The launcher's one privilege: CAP_SETGID, given by a file capability. The
// launcher asks whether it holds it and lowers it as the first thing it does,
// before it reads anything the caller wrote (environment, arguments, a log
// pattern, the start-up message, which anyone who may write to the child's
// descriptor 3 can forge): from then on it is permitted, not effective. The
// group stage raises it for its one setgroups call, and the run sequence
// gives up every capability before the first byte comes from the bus.
#pragma once

#include <functional>

#include "util/error.hpp"

namespace sentrun::privilege {

// True when CAP_SETGID is in the effective set the process holds now. Loads
// the process's sets, once, for the steps below.
bool checkCap();

// Takes CAP_SETGID out of the effective set and keeps it permitted; the
// other capabilities stay as they are.
Status lowerCap();

// Runs step with CAP_SETGID effective and lowers it again after; gives
// step's status, or the failure to lower it. When the capability cannot be
// raised, step does not run and the failure says why.
Status withCapSetgid(const std::function<Status()>& step);

// Empties the effective, permitted and inheritable capability sets of the
// calling thread for good. The launcher calls it while it has one thread, so
// that thread is the whole process.
Status dropCapabilities();

}  // namespace sentrun::privilege
