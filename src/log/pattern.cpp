#include "log/pattern.hpp"

#include <re2/re2.h>

#include <exception>

namespace sentrun::log {

Result<bool> searchPattern(std::string_view text, std::string_view pattern) {
  // RE2 is linked in, built against the same C++ runtime as the launcher:
  // what it throws (no memory left, for a large pattern under a caller's
  // limit) is caught here like anything else the launcher calls.
  try {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    const re2::RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!re.ok()) return Error{re.error()};
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace sentrun::log
