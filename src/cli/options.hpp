// The launcher's command line: the separator, the single option `group`, and
// the texts the option parser prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sentrun::cli {

inline constexpr std::string_view kUsage =
    "Usage: sentrun --group lightdm,netdev -- /usr/libexec/kavrin/exec arg1 arg2 ...";

struct Options {
  std::string group;
};

// Index of the first element that is exactly "--", searching from element 0; -1 when none.
int findSeparator(const std::vector<std::string>& argv);

struct ParseOutcome {
  enum class Kind { Ok, Help, Error } kind = Kind::Ok;
  Options options;
  std::string message;  // for Error: the parser's one-line message, without the line feed
};

// Parses the launcher arguments (the elements strictly between element 0 and the separator).
ParseOutcome parseOptions(const std::vector<std::string>& args);

// The three-line option summary, each line ended by a line feed.
std::string optionSummary(std::string_view argv0);

}  // namespace sentrun::cli
