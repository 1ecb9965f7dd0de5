// The command line as the launcher splits it: the separator search and the
// option parser, on arguments made by cutting the input at zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.hpp"

using sentrun::cli::ParseOutcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv = {"sentrun"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  argv.push_back(std::move(current));

  int sep = sentrun::cli::findSeparator(argv);
  if (sep >= 0 && (static_cast<size_t>(sep) >= argv.size() || argv[static_cast<size_t>(sep)] != "--")) std::abort();
  // The launcher parses what stands between its name and the separator; with
  // no separator the fuzzer still parses everything after the name.
  size_t end = sep > 0 ? static_cast<size_t>(sep) : argv.size();
  auto out = sentrun::cli::parseOptions({argv.begin() + 1, argv.begin() + static_cast<std::ptrdiff_t>(end)});
  switch (out.kind) {
    case ParseOutcome::Kind::Error:
      if (out.message.empty()) std::abort();
      break;
    case ParseOutcome::Kind::Help:
    case ParseOutcome::Kind::Ok:
      if (!out.message.empty()) std::abort();
      break;
  }
  (void)sentrun::cli::optionSummary(argv[0]);
  return 0;
}
