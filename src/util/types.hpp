// Values that cross stage boundaries.
#pragma once

#include <string>

namespace sentrun {

// The absolute, link-free path that passed admission: the file that is executed.
// Kept apart from the command path as the caller wrote it, which stays argument zero.
struct AdmittedPath {
  std::string value;
};

}  // namespace sentrun
