// The logging library: one Logger per name, a level filter that runs before any
// text is built, messages carrying the calling statement's position, and
// backends (console, system log) that each get every message that passes.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "log/backend.hpp"
#include "util/format.hpp"

namespace sentrun::log {

// The first operand of a joining level operation. Its constructor runs at the
// call site, so its defaulted argument is the calling statement's position;
// it keeps only a reference, so a filtered message builds nothing. It formats
// as the value it refers to, in that value's default form.
class Operand {
 public:
  template <class T>
  Operand(const T& value, std::source_location where = std::source_location::current())
      : ptr_(&value), format_(&formatAs<T>), where_(where) {}
  fmt::appender formatTo(fmt::appender out) const { return format_(out, ptr_); }
  std::source_location where() const { return where_; }

 private:
  template <class T>
  static fmt::appender formatAs(fmt::appender out, const void* p) {
    return fmt::format_to(out, "{}", *static_cast<const T*>(p));
  }
  const void* ptr_;
  fmt::appender (*format_)(fmt::appender, const void*);
  std::source_location where_;
};

}  // namespace sentrun::log

template <>
struct fmt::formatter<sentrun::log::Operand> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const sentrun::log::Operand& operand, fmt::format_context& ctx) const {
    return operand.formatTo(ctx.out());
  }
};

namespace sentrun::log {

// The format of a formatting level operation (fmt syntax, "{}" in the default
// value form), with the calling statement's position.
struct Format {
  Format(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  Format(std::string_view text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  // The logger's level: what a backend without a level of its own takes.
  Priority level() const { return level_; }
  void setLevel(Priority level);

  // Appends a backend that takes what the logger's level admits; an absent
  // (null) backend is refused with false.
  bool AddBackend(std::unique_ptr<Backend> backend);
  // Appends a backend that takes what its own level admits, whatever the logger's.
  bool AddBackend(std::unique_ptr<Backend> backend, Priority level);
  bool AddBackendConsole();
  // Appends the system-log backend where the system log can be reached (see
  // addSyslog for secure-execution mode).
  bool AddBackendSyslog();

  // Succeeds when no backend holds on to a message it has yet to deliver:
  // in secure-execution mode, when the system log has every record so far.
  // Records it could not take for a cause within the caller's reach (a
  // descriptor or memory limit) are handed over again first; the error is
  // that cause when they still cannot be.
  Status recordKept();

  // The level operations are always inlined into the logging statement's
  // function: emit takes its own return address as the start of the caller
  // trace, which must lie in that function even in an unoptimised build.
#define SENTRUN_LEVEL_OPS(Name, LEVEL)                                                              \
  template <class... Rest>                                                                          \
  [[gnu::always_inline]] void Name(Operand first, const Rest&... rest) {                            \
    if (LEVEL > filter_) return;                                                                    \
    emit(LEVEL, joinOperands(first, rest...), first.where());                                       \
  }                                                                                                 \
  [[gnu::always_inline]] void Name(std::source_location where = std::source_location::current()) {  \
    if (LEVEL > filter_) return;                                                                    \
    emit(LEVEL, std::string(), where);                                                              \
  }                                                                                                 \
  template <class... Args>                                                                          \
  [[gnu::always_inline]] void Name##f(Format format, const Args&... args) {                         \
    if (LEVEL > filter_) return;                                                                    \
    emit(LEVEL, applyFormat(format.text, fmt::make_format_args(args...)), format.where);            \
  }

  SENTRUN_LEVEL_OPS(Warning, kWarning)
  SENTRUN_LEVEL_OPS(Info, kInfo)
  SENTRUN_LEVEL_OPS(Debug, kDebug)
#undef SENTRUN_LEVEL_OPS

  // Any level, for the library's users that need the severe ones.
  template <class... Rest>
  [[gnu::always_inline]] void Log(Priority level, Operand first, const Rest&... rest) {
    if (level > filter_) return;
    emit(level, joinOperands(first, rest...), first.where());
  }
  template <class... Args>
  [[gnu::always_inline]] void Logf(Priority level, Format format, const Args&... args) {
    if (level > filter_) return;
    emit(level, applyFormat(format.text, fmt::make_format_args(args...)), format.where);
  }

 private:
  friend std::unique_ptr<Logger> NewLogger(std::string name);
  // Appends the system-log backend made by a connection tried earlier, or
  // reports once that the system log cannot be reached. In secure-execution
  // mode the environment is the caller's: the backend then takes every level,
  // debug included, whatever the level variables choose for the console, and
  // keeps what a limit of the caller's kept from the daemon.
  bool addSyslog(Result<std::unique_ptr<Backend>> connected);
  static std::string applyFormat(std::string_view format, fmt::format_args args);
  // Adds the position (and for levels 1 to 3 the caller trace) and hands the
  // message to every backend whose level admits it.
  void emit(Priority level, std::string text, std::source_location where);
  // The most verbose of the logger's level and the backends' own.
  void updateFilter();

  struct Entry {
    std::unique_ptr<Backend> backend;
    std::optional<Priority> level;  // none: the logger's level
  };

  std::string name_;
  Priority level_ = kDisable;
  // What the level operations test before they build anything: a message
  // that no backend takes costs one comparison.
  Priority filter_ = kDisable;
  std::vector<Entry> backends_;
  std::mutex backendsLock_;
};

// Makes a logger with the level the environment selects, the console backend
// and, where reachable, the system-log backend. Never fails.
std::unique_ptr<Logger> NewLogger(std::string name);

// The process-wide logger of the launcher; created once before the run sequence.
Logger& logger();
void setProcessLogger(std::unique_ptr<Logger> logger);

}  // namespace sentrun::log
