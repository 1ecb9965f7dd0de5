#include "log/logger.hpp"

namespace sentrun::log {

// The system-log backend arrives with its own module; until then nothing is appended.
bool Logger::AddBackendSyslog() { return false; }

}  // namespace sentrun::log
