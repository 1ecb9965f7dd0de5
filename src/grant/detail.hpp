// Private to the grant stage: the walk up the parent chain that the name-owner
// check makes where the bus gives only a process id. The unit tests include
// it to walk chains of their own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace sentrun::grant {

// The parent of a process, or nullopt when it cannot be read (gone, say).
using ParentOf = std::function<std::optional<pid_t>(pid_t)>;
// The parent as /proc/<pid>/stat gives it.
std::optional<pid_t> procParent(pid_t pid);
// True when pid is ancestor itself or one of its descendants, following the
// parent chain upwards.
bool isSelfOrDescendant(pid_t pid, pid_t ancestor, const ParentOf& parentOf = procParent);

}  // namespace sentrun::grant
