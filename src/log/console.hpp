// The console backend: one line per message, "<tag> <message>", on a
// descriptor, the message's control bytes escaped; with KVZ_DEBUG_CONSOLE set
// (any value), each line starts with a prefix in system-log style.
#pragma once

#include <memory>
#include <string>

#include "log/backend.hpp"

namespace sentrun::log {

// The console backend, writing to a descriptor (standard output for the launcher).
std::unique_ptr<Backend> newBackendConsole(const std::string& name, int fd = 1);

// "Mon D HH:MM:SS host name[pid]:" for the console's system-log style.
std::string getSyslogPrefix(const std::string& name);

}  // namespace sentrun::log
