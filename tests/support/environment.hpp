// The process environment for a test: variables set or removed for a while.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace support {

// Sets or removes environment variables while the object lives, and puts
// the values from before its first change to each back when it goes.
class EnvGuard {
 public:
  EnvGuard() = default;
  // One variable set to value at once.
  EnvGuard(const char* name, const std::string& value) { set(name, value.c_str()); }
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets name to value; a null value removes it.
  void set(const char* name, const char* value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace support
