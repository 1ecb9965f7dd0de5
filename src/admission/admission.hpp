// The gate before anything is started: where the program lives.
#pragma once

#include <optional>
#include <string>

#include "util/types.hpp"

namespace sentrun::admission {

// Admitted path when the command path resolves into the allowed directory or
// onto the allow list and that absolute path is link-free when looked at again;
// resolution failures are logged here at warning level.
std::optional<AdmittedPath> isInAllowPath(const std::string& commandPath);

}  // namespace sentrun::admission
