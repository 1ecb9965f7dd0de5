#include "log/logger.hpp"

#include <algorithm>
#include <exception>

#include "log/console.hpp"
#include "log/level.hpp"
#include "log/line.hpp"
#include "log/syslog.hpp"
#include "log/trace.hpp"
#include "util/sys.hpp"

namespace sentrun::log {

namespace {

std::unique_ptr<Logger>& processLogger() {
  static std::unique_ptr<Logger> l;
  return l;
}

}  // namespace

void Logger::setLevel(Priority level) {
  std::lock_guard lock(backendsLock_);
  level_ = level;
  updateFilter();
}

void Logger::updateFilter() {
  filter_ = level_;
  for (const auto& e : backends_)
    if (e.level) filter_ = std::max(filter_, *e.level);
}

bool Logger::AddBackend(std::unique_ptr<Backend> backend) {
  std::lock_guard lock(backendsLock_);
  if (!backend) return false;
  backends_.push_back({std::move(backend), std::nullopt});
  return true;
}

bool Logger::AddBackend(std::unique_ptr<Backend> backend, Priority level) {
  std::lock_guard lock(backendsLock_);
  if (!backend) return false;
  backends_.push_back({std::move(backend), level});
  updateFilter();
  return true;
}

bool Logger::AddBackendConsole() { return AddBackend(newBackendConsole(name_)); }

namespace {

// What the system-log backend does with a record that a limit of the
// caller's kept from the daemon.
Undelivered undeliveredRecords() { return secureExecution() ? Undelivered::kKept : Undelivered::kLost; }

}  // namespace

bool Logger::AddBackendSyslog() {
  return addSyslog(connectBackendSyslog(name_, defaultSyslogPaths(), undeliveredRecords()));
}

bool Logger::addSyslog(Result<std::unique_ptr<Backend>> connected) {
  auto backend = newBackendSyslog(std::move(connected));
  // With a file capability the environment is the caller's. Its level
  // variables and the marker file then choose what the console shows, but
  // the system log holds the whole record of what the launcher did with its
  // privilege: the program it started, the start-up message, the groups and
  // every grant call, at debug level, as well as refusals and failures.
  if (secureExecution()) return AddBackend(std::move(backend), kDebug);
  return AddBackend(std::move(backend));
}

Status Logger::recordKept() {
  for (auto& e : backends_)
    if (Status st = e.backend->kept(); !st.ok()) return st;
  return {};
}

std::string Logger::applyFormat(std::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch (const std::exception&) {
    // A malformed format is the developer's slip; the message still goes out.
    return std::string(format);
  }
}

[[gnu::noinline]] void Logger::emit(Priority level, std::string text, std::source_location where) {
  // The return address lies in the function that holds the logging statement:
  // the caller trace starts with that function's caller.
  const void* site = __builtin_return_address(0);
  Message msg{withPosition(where, text)};
  if (level >= kFatal && level <= kError) msg.trace = callerTrace(site, where);
  for (auto& e : backends_)
    if (level <= e.level.value_or(level_)) (void)e.backend->log(level, msg);
}

std::unique_ptr<Logger> NewLogger(std::string name) {
  auto l = std::make_unique<Logger>(std::move(name));
  try {
    // The system log is reached before anything is written to the caller's
    // descriptors: a caller that holds the launcher on a full standard
    // error, at the complaint about its own level variables, could otherwise
    // lower the launcher's descriptor limit meanwhile and keep the run out of
    // the system log. Its complaint, if any, still comes after the level's.
    auto syslog = connectBackendSyslog(l->name(), defaultSyslogPaths(), undeliveredRecords());
    l->setLevel(getDefaultLogLevel(l->name()));
    l->AddBackendConsole();
    l->addSyslog(std::move(syslog));
  } catch (const std::exception& e) {
    fallbackLog(fmt::format("<info> dbus unavailable, {}", e.what()));
  }
  return l;
}

Logger& logger() {
  auto& l = processLogger();
  if (!l) l = std::make_unique<Logger>("sentrun");  // a silent stand-in until main sets the real one
  return *l;
}

void setProcessLogger(std::unique_ptr<Logger> l) { processLogger() = std::move(l); }

}  // namespace sentrun::log
