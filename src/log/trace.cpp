#include "log/trace.hpp"

namespace sentrun::log {

std::string callerTrace(const void*, std::string_view, unsigned) { return {}; }

}  // namespace sentrun::log
