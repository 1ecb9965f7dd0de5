/*
 * Changes environment variables and remembers each one's earlier state for the destructor to
 * restore.
 */
#include "support/environment.hpp"

#include <cstdlib>

namespace support {

void EnvGuard::set(const char* name, const char* value) {
  // Only the first change saves: with A at 1, set to 2 and then 3, A still returns to 1.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace support
