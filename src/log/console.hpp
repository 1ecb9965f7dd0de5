// Private to the log module: the console backend, one line per message,
// "<tag> <message>", on a descriptor, the message's control bytes escaped;
// with KVZ_DEBUG_CONSOLE set (any value), each line starts with a prefix in
// system-log style. The unit tests include it to read what it writes.
#pragma once

#include <memory>
#include <string>

#include "log/backend.hpp"

namespace sentrun::log {

// The console backend, writing to a descriptor (standard output for the launcher).
std::unique_ptr<Backend> newBackendConsole(const std::string& name, int fd = 1);

}  // namespace sentrun::log
