// Processes held by a descriptor. A process id names a process only while
// someone holds it (an unreaped child, say); a pidfd names one process for as
// long as the descriptor is open, and a signal sent through it can never reach
// another process that has since taken the same id.
#pragma once

#include <sys/types.h>

#include "util/error.hpp"
#include "util/sys.hpp"

namespace sentrun {

// A process started or found by the launcher: its id in the launcher's pid
// namespace and, where the kernel gives one, a pidfd that holds it.
struct Process {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// A pidfd (close-on-exec) for the process that has this id now.
Result<UniqueFd> openPidfd(pid_t pid);

// What a pidfd's process is called in the launcher's pid namespace: its id
// (> 0) while it has not been reaped, 0 when it lives in a namespace that the
// launcher cannot see into, and -1 once it has ended and been reaped.
Result<pid_t> pidOfPidfd(int pidfd);

// Sends sig to the process: through its pidfd when there is one, else to its
// id (which must be a real process id: 0 and negative ids name whole groups).
Status signalProcess(const Process& process, int sig);

}  // namespace sentrun
