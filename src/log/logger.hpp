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

// The severities an audit record carries (its facility is authpriv, where
// administrators look for privileged use).
enum class AuditSeverity { kErr = 3, kWarning = 4, kNotice = 5 };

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
  // Appends a backend that takes what its own level admits, whatever the
  // logger's. One that carries the run's record counts for recordWhole.
  bool AddBackend(std::unique_ptr<Backend> backend, Priority level, bool carriesRecord = false);
  bool AddBackendConsole();
  // Appends the system-log backend where the system log can be reached (see
  // addSyslog for secure-execution mode).
  bool AddBackendSyslog();

  // Succeeds when every message and audit record so far reached each
  // backend that carries the run's record, whole; otherwise fails with the
  // first cause: a message that could not be made (no memory left, say), a
  // record the system log did not take in time, or took only cut. A logger
  // without such a backend always succeeds. One state for the whole run,
  // never reset: the run sequence asks it before each privileged step.
  Status recordWhole() const;

  // An audit record at facility authpriv with this severity: the text as it
  // is, with no position, to every backend that writes to the system log,
  // whatever the level. Fails when a backend that carries the run's record
  // did not take it whole (and counts for recordWhole like any message).
  Status Audit(AuditSeverity severity, std::string_view text);

  // The level operations are always inlined into the logging statement's
  // function: emit takes its own return address as the start of the caller
  // trace, which must lie in that function even in an unoptimised build.
  // Nothing is built here: the text is made inside emit, where a failure to
  // make it (no memory left) is caught and counted as a record not made.
#define SENTRUN_LEVEL_OPS(Name, LEVEL)                                                              \
  template <class... Rest>                                                                          \
  [[gnu::always_inline]] void Name(Operand first, const Rest&... rest) {                            \
    if (LEVEL > filter_) return;                                                                    \
    emit(LEVEL, first.where(), operandsFormat<1 + sizeof...(Rest)>(), fmt::make_format_args(first, rest...)); \
  }                                                                                                 \
  [[gnu::always_inline]] void Name(std::source_location where = std::source_location::current()) {  \
    if (LEVEL > filter_) return;                                                                    \
    emit(LEVEL, where, {}, {});                                                                     \
  }                                                                                                 \
  template <class... Args>                                                                          \
  [[gnu::always_inline]] void Name##f(Format format, const Args&... args) {                         \
    if (LEVEL > filter_) return;                                                                    \
    emit(LEVEL, format.where, format.text, fmt::make_format_args(args...));                         \
  }

  SENTRUN_LEVEL_OPS(Warning, kWarning)
  SENTRUN_LEVEL_OPS(Info, kInfo)
  SENTRUN_LEVEL_OPS(Debug, kDebug)
#undef SENTRUN_LEVEL_OPS

  // Any level, for the library's users that need the severe ones.
  template <class... Rest>
  [[gnu::always_inline]] void Log(Priority level, Operand first, const Rest&... rest) {
    if (level > filter_) return;
    emit(level, first.where(), operandsFormat<1 + sizeof...(Rest)>(), fmt::make_format_args(first, rest...));
  }
  template <class... Args>
  [[gnu::always_inline]] void Logf(Priority level, Format format, const Args&... args) {
    if (level > filter_) return;
    emit(level, format.where, format.text, fmt::make_format_args(args...));
  }

 private:
  friend std::unique_ptr<Logger> NewLogger(std::string name);
  // Appends the system-log backend made by a connection tried earlier, or
  // reports once that the system log cannot be reached. In secure-execution
  // mode the environment is the caller's: the backend then takes every level,
  // debug included, whatever the level variables choose for the console, and
  // carries the run's record.
  bool addSyslog(Result<std::unique_ptr<Backend>> connected);
  // Makes the text, adds the position (and for levels 1 to 3 the caller
  // trace) and hands the message to every backend whose level admits it.
  // Nothing it meets leaves it: what fails is counted for recordWhole.
  void emit(Priority level, std::source_location where, std::string_view format, fmt::format_args args) noexcept;
  // Hands one message or record to a backend, and counts what it did not
  // take whole when the backend carries the run's record.
  template <class Send>
  Status deliver(bool carriesRecord, Send&& send) noexcept;
  // The run's record is no longer whole, for this reason (the first one is kept).
  void incomplete(std::string_view why, std::string_view detail = {}) noexcept;
  // The most verbose of the logger's level and the backends' own.
  void updateFilter();

  struct Entry {
    std::unique_ptr<Backend> backend;
    std::optional<Priority> level;  // none: the logger's level
    bool carriesRecord = false;
  };

  std::string name_;
  Priority level_ = kDisable;
  // What the level operations test before they build anything: a message
  // that no backend takes costs one comparison.
  Priority filter_ = kDisable;
  std::vector<Entry> backends_;
  std::mutex backendsLock_;
  // Whether a backend carries the run's record, and whether that record is
  // still whole; the first reason it is not, where it could be kept.
  bool carriesRecord_ = false;
  mutable std::mutex recordLock_;
  bool incomplete_ = false;
  std::string incompleteWhy_;
};

// Makes a logger with the level the environment selects, the console backend
// and, where reachable, the system-log backend. Never fails.
std::unique_ptr<Logger> NewLogger(std::string name);

// A line on standard error whatever the level: "<file>:<line>: <text><detail>",
// one write under a lock of its own. It carries the library's own complaints,
// and the launcher's where a failure must reach the caller even when the
// console shows nothing. It makes no copy of anything, so that it can still
// say what went wrong when no memory is left.
void fallbackLog(std::string_view text, std::string_view detail = {},
                 std::source_location where = std::source_location::current()) noexcept;

// The process-wide logger of the launcher; created once before the run sequence.
Logger& logger();
void setProcessLogger(std::unique_ptr<Logger> logger);

}  // namespace sentrun::log
