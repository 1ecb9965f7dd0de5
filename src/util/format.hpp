// The default value form used for every {} in the launcher's texts and for
// log messages given as operands: strings unchanged, integers in decimal,
// booleans as true/false, errors as their text, lists as "[a b]".
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "util/error.hpp"

template <class T, class A>
struct fmt::formatter<std::vector<T, A>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const std::vector<T, A>& v, fmt::format_context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) *out++ = ' ';
      first = false;
      out = fmt::format_to(out, "{}", e);
    }
    *out++ = ']';
    return out;
  }
};

namespace sentrun {

// Operands in their default form joined by single blanks: how a log message
// given as operands reads.
template <class... Args>
std::string joinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), fmt::format_to(std::back_inserter(out), "{}", args)), ...);
  return out;
}

}  // namespace sentrun
