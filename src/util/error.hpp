// Errors are values: an Error carries the exact text that reaches the log.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

namespace sentrun {

struct Error {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

// Builds an error from a format in the default value form, e.g.
// wrap("failed to start command: {}", err).
template <class... Args>
Error wrap(fmt::format_string<Args...> format, Args&&... args) {
  return Error{fmt::format(format, std::forward<Args>(args)...)};
}

// A value or an Error. Small on purpose: ok(), value(), error(). A module
// whose callers must tell its failures apart gives a richer error type in E.
template <class T, class E = Error>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(E error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success or an Error, for operations that give back nothing else.
class Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace sentrun

template <>
struct fmt::formatter<sentrun::Error> : fmt::formatter<std::string_view> {
  auto format(const sentrun::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
