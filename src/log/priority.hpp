// The level scale. Smaller is more severe; a logger emits a message whose
// level is at most its own, so level 0 emits nothing.
#pragma once

#include <string_view>

namespace sentrun::log {

using Priority = int;
inline constexpr Priority kDisable = 0;
inline constexpr Priority kFatal = 1;
inline constexpr Priority kPanic = 2;
inline constexpr Priority kError = 3;
inline constexpr Priority kWarning = 4;
inline constexpr Priority kInfo = 5;
inline constexpr Priority kDebug = 6;

// The tag that starts a console line of the level; empty for a level outside 1 to 6.
constexpr std::string_view levelTag(Priority level) {
  switch (level) {
    case kFatal:
    case kPanic:
    case kError: return "<error>";
    case kWarning: return "<warning>";
    case kInfo: return "<info>";
    case kDebug: return "<debug>";
    default: return {};
  }
}

}  // namespace sentrun::log
