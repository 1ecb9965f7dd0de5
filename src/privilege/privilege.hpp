// The launcher's one privilege: CAP_SETGID, given by a file capability. The
// run sequence checks that the launcher holds it before anything is started
// and then lowers it: permitted, not effective, so that nothing the caller
// can write (the start-up message, which anyone who may write to the child's
// descriptor 3 can forge) is read or decoded with it. The group stage raises
// it for its one setgroups call, and the run sequence gives it up for good
// before the first byte comes from the bus.
#pragma once

#include <functional>

#include "util/error.hpp"

namespace sentrun::privilege {

// True when CAP_SETGID is in the effective set the process holds now.
bool checkCap();

// Takes CAP_SETGID out of the effective set and keeps it permitted; the
// other capabilities stay as they are.
Status lowerCap();

// Runs step with CAP_SETGID effective and lowers it again after; gives step's
// status, or the failure to lower it. A failure to raise it is not reported
// on its own: step then runs without it, and the kernel's refusal of what
// needs it is step's failure.
Status withCapSetgid(const std::function<Status()>& step);

// Empties the effective, permitted and inheritable capability sets of the
// calling thread for good. The launcher calls it while it has one thread, so
// that thread is the whole process.
Status dropCapabilities();

}  // namespace sentrun::privilege
