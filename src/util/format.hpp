// The default value form used for every {} in the launcher's texts and for
// log messages given as operands: strings unchanged, integers in decimal,
// booleans as true/false, errors as their text, lists as "[a b]".
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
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

// "{} {} ... {}" with N placeholders: the format of a log message given as
// N operands, each in its default form, joined by single blanks.
template <size_t N>
std::string_view operandsFormat() {
  if constexpr (N == 0) {
    return {};
  } else {
    static constexpr auto text = [] {
      std::array<char, 3 * N - 1> t{};
      for (size_t i = 0; i < N; ++i) {
        t[3 * i] = '{';
        t[3 * i + 1] = '}';
        if (i + 1 < N) t[3 * i + 2] = ' ';
      }
      return t;
    }();
    return {text.data(), text.size()};
  }
}

// The operands as a log message given as operands reads.
template <class... Args>
std::string joinOperands(const Args&... args) {
  return fmt::vformat(operandsFormat<sizeof...(Args)>(), fmt::make_format_args(args...));
}

}  // namespace sentrun
