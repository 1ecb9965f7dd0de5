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

bool Logger::AddBackend(std::unique_ptr<Backend> backend, Priority level, bool carriesRecord) {
  std::lock_guard lock(backendsLock_);
  if (!backend) return false;
  backends_.push_back({std::move(backend), level, carriesRecord});
  carriesRecord_ = carriesRecord_ || carriesRecord;
  updateFilter();
  return true;
}

bool Logger::AddBackendConsole() { return AddBackend(newBackendConsole(name_)); }

namespace {

// With a file capability the caller owns the launcher's limits: the system
// log then carries the run's record, which must arrive whole.
Delivery syslogDelivery() { return secureExecution() ? Delivery::kWhole : Delivery::kBestEffort; }

}  // namespace

bool Logger::AddBackendSyslog() {
  return addSyslog(connectBackendSyslog(name_, defaultSyslogPaths(), syslogDelivery()));
}

bool Logger::addSyslog(Result<std::unique_ptr<Backend>> connected) {
  auto backend = newBackendSyslog(std::move(connected));
  // With a file capability the environment is the caller's. Its level
  // variables and the marker file then choose what the console shows, but
  // the system log holds the whole record of what the launcher did with its
  // privilege: the program it started, the start-up message, the groups and
  // every grant call, at debug level, as well as refusals and failures.
  if (secureExecution()) return AddBackend(std::move(backend), kDebug, /*carriesRecord=*/true);
  return AddBackend(std::move(backend));
}

Status Logger::recordWhole() const {
  std::lock_guard lock(recordLock_);
  if (!incomplete_) return {};
  return Error{incompleteWhy_.empty() ? "a record of this run was not delivered" : incompleteWhy_};
}

void Logger::incomplete(std::string_view why, std::string_view detail) noexcept {
  std::lock_guard lock(recordLock_);
  if (incomplete_) return;
  incomplete_ = true;
  try {
    incompleteWhy_.append(why).append(detail);
  } catch (...) {
    // No memory for the reason: recordWhole still says that the record is not whole.
    incompleteWhy_.clear();
  }
}

template <class Send>
Status Logger::deliver(bool carriesRecord, Send&& send) noexcept {
  // One backend's failure, whatever it is, neither stops the others nor
  // leaves the logger; it counts only where the run's record is concerned.
  Status st;
  try {
    st = send();
  } catch (const std::exception& e) {
    if (carriesRecord) incomplete("a record could not be made: ", e.what());
    return Error{};
  }
  if (!st && carriesRecord) incomplete(st.error().text);
  return st;
}

Status Logger::Audit(AuditSeverity severity, std::string_view text) {
  Status result;
  for (auto& e : backends_) {
    Status st = deliver(e.carriesRecord, [&] { return e.backend->audit(static_cast<int>(severity), text); });
    if (!st && e.carriesRecord && result) result = st;
  }
  return result;
}

[[gnu::noinline]] void Logger::emit(Priority level, std::source_location where, std::string_view format,
                                    fmt::format_args args) noexcept {
  // The return address lies in the function that holds the logging statement:
  // the caller trace starts with that function's caller.
  const void* site = __builtin_return_address(0);
  try {
    // A message that cannot be made whole is not sent at all: a record with
    // a placeholder where its values belong would tell less than none.
    Message msg{withPosition(where, fmt::vformat(format, args))};
    if (level >= kFatal && level <= kError) msg.trace = callerTrace(site, where);
    for (auto& e : backends_)
      if (level <= e.level.value_or(level_)) (void)deliver(e.carriesRecord, [&] { return e.backend->log(level, msg); });
  } catch (const std::exception& e) {
    if (carriesRecord_) incomplete("a record could not be made: ", e.what());
  }
}

std::unique_ptr<Logger> NewLogger(std::string name) {
  auto l = std::make_unique<Logger>(std::move(name));
  try {
    // The system log is reached before anything is written to the caller's
    // descriptors: a caller that holds the launcher on a full standard
    // error, at the complaint about its own level variables, could otherwise
    // lower the launcher's descriptor limit meanwhile and keep the run out of
    // the system log. Its complaint, if any, still comes after the level's.
    auto syslog = connectBackendSyslog(l->name(), defaultSyslogPaths(), syslogDelivery());
    l->setLevel(getDefaultLogLevel(l->name()));
    l->AddBackendConsole();
    l->addSyslog(std::move(syslog));
  } catch (const std::exception& e) {
    fallbackLog("<info> dbus unavailable, ", e.what());
    // The system log may be missing for want of memory, a limit the caller
    // sets: in secure-execution mode the run's record is then not whole.
    if (secureExecution()) l->incomplete("the logger could not be made: ", e.what());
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
