// Private to the process module: the two ways of reading a parent's id, and
// the parent step and the walk over a chosen way. The unit tests include it
// to run every case on both ways and to step in between the reads of one
// parent step.
#pragma once

#include <sys/types.h>

#include <functional>

#include "process/process.hpp"

namespace sentrun::process::detail {

// Reads the id of p's parent as this pid namespace counts it: 0 when the
// parent has no id here.
using ParentIdRead = std::function<Answer<pid_t>(const Process& p)>;

// Through PIDFD_GET_INFO on p's pidfd: the kernel answers about the process
// the descriptor holds, so nothing needs verifying after.
Answer<pid_t> parentIdByInfo(const Process& p);
// From /proc/<id>/stat; the pidfd is asked after the read whether p still
// has that id.
Answer<pid_t> parentIdByProc(const Process& p);
// Whether the running kernel answers PIDFD_GET_INFO (6.13 and later).
bool kernelHasPidfdInfo();

Answer<Process> parent(const Process& p, const ParentIdRead& read);
Answer<bool> isSelfOrDescendant(const Process& p, const Process& ancestor, const ParentIdRead& read);

}  // namespace sentrun::process::detail
