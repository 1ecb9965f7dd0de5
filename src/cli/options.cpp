#include "cli/options.hpp"

#include <optional>

namespace sentrun::cli {

namespace {

constexpr std::string_view kGroup = "group";

ParseOutcome fail(std::string message) {
  ParseOutcome out;
  out.kind = ParseOutcome::Kind::Error;
  out.message = std::move(message);
  return out;
}

}  // namespace

int findSeparator(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--") return static_cast<int>(i);
  }
  return -1;
}

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or anything not starting with a dash ends the options; the rest is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    // "--" itself cannot be here: the caller splits the arguments at the first one.
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    if (name != kGroup) {
      if (name == "h" || name == "help") {
        out.kind = ParseOutcome::Kind::Help;
        return out;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // Without "=value" the next argument is the value, whatever it looks like.
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    out.options.group = std::string(*value);
  }
  return out;
}

std::string optionSummary(std::string_view argv0) {
  std::string text = "Usage of ";
  text += argv0;
  text += ":\n  -group string\n    \tSpecify the group\n";
  return text;
}

}  // namespace sentrun::cli
