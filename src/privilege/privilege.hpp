// The launcher's one privilege: CAP_SETGID, given by a file capability. The
// run sequence checks that the launcher holds it before anything is started,
// the group stage spends it on setgroups, and the run sequence gives it up
// for good before the first byte comes from the bus.
#pragma once

#include "util/error.hpp"

namespace sentrun::privilege {

// True when CAP_SETGID is in the effective set the process holds now.
bool checkCap();

// Empties the effective, permitted and inheritable capability sets of the
// calling thread for good. The launcher calls it while it has one thread, so
// that thread is the whole process.
Status dropCapabilities();

}  // namespace sentrun::privilege
