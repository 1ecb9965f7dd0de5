// Values that cross stage boundaries.
#pragma once

#include <string>
#include <vector>

namespace sentrun {

// The absolute, link-free path that passed admission: the file that is executed.
// Kept apart from the command path as the caller wrote it, which stays argument zero.
struct AdmittedPath {
  std::string value;
};

// One service that must accept the child as a caller.
struct DbusMsg {
  std::string DbusName;
  std::string DbusPath;
  std::string DbusInterface;
  bool operator==(const DbusMsg&) const = default;
};

// The child's start-up message.
struct UniqueMsg {
  std::string UniqueName;
  std::vector<DbusMsg> DestList;
  std::string ErrorMsg;
  bool operator==(const UniqueMsg&) const = default;
};

}  // namespace sentrun
