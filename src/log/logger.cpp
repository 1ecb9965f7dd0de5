#include "log/logger.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>

#include "log/trace.hpp"

extern char** environ;

namespace sentrun::log {

namespace {

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Writes all of buf in one write call where the system allows; the rest is
// retried only after a short write, so a line is never mixed with another
// holder of the same lock.
void writeLine(int fd, const std::string& buf) {
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // failures are ignored: the line is lost
    off += static_cast<size_t>(n);
  }
}

class BackendConsole final : public Backend {
 public:
  BackendConsole(std::string name, int fd) : name_(std::move(name)), fd_(fd) {
    syslogMode_ = IsEnvExists("KVZ_DEBUG_CONSOLE");
  }
  Status close() override { return {}; }
  Status log(Priority level, const std::string& msg) override {
    auto tag = levelTag(level);
    if (tag.empty()) return levelError();
    std::string line;
    if (syslogMode_) {
      line = getSyslogPrefix(name_);
      line.push_back(' ');
    }
    line.append(tag);
    line.push_back(' ');
    line.append(msg);
    line.push_back('\n');
    std::lock_guard lock(consoleLock());
    writeLine(fd_, line);
    return {};
  }

 private:
  // One lock for every console backend of the process, since they share the descriptor.
  static std::mutex& consoleLock() {
    static std::mutex m;
    return m;
  }
  std::string name_;
  int fd_;
  bool syslogMode_ = false;
};

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The path part of a URI, percent-decoded; false when the URI does not parse.
bool uriPath(std::string_view uri, size_t sep, std::string& path) {
  if (!validScheme(uri.substr(0, sep))) return false;
  std::string_view rest = uri.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view raw = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  raw = raw.substr(0, raw.find_first_of("?#"));
  path.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))
      return false;
    path.push_back(static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

std::unique_ptr<Logger>& processLogger() {
  static std::unique_ptr<Logger> l;
  return l;
}

}  // namespace

const Error& levelError() {
  static const Error e{"unknown log level"};
  return e;
}

void fallbackLog(std::string_view text, std::source_location where) {
  static std::mutex lock;
  std::string line = fmt::format("{}:{}: {}", baseName(where.file_name()), where.line(), text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard guard(lock);
  writeLine(2, line);
}

std::string_view levelTag(Priority level) {
  switch (level) {
    case kFatal:
    case kPanic:
    case kError: return "<error>";
    case kWarning: return "<warning>";
    case kInfo: return "<info>";
    case kDebug: return "<debug>";
    default: return {};
  }
}

std::string getSyslogPrefix(const std::string& name) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char host[256] = "";
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  return fmt::format("{} {} {:02}:{:02}:{:02} {} {}[{}]:", months[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, host, name, getpid());
}

std::unique_ptr<Backend> newBackendConsole(const std::string& name, int fd) {
  return std::make_unique<BackendConsole>(name, fd);
}

bool Logger::AddBackend(std::unique_ptr<Backend> backend) {
  std::lock_guard lock(backendsLock_);
  if (!backend) return false;
  backends_.push_back(std::move(backend));
  return true;
}

bool Logger::AddBackendConsole() { return AddBackend(newBackendConsole(name_)); }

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
  std::string msg = fmt::format("{}:{}: {}", baseName(where.file_name()), where.line(), text);
  if (level >= kFatal && level <= kError) msg += callerTrace(site, baseName(where.file_name()), where.line());
  for (auto& b : backends_) (void)b->log(level, msg);
}

bool IsEnvExists(std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
      return true;
  }
  return false;
}

bool IsFileExist(const std::string& path) {
  std::string target = path;
  auto sep = path.find("://");
  if (sep != std::string::npos && sep > 0) {
    if (!uriPath(path, sep, target)) target.clear();
  }
  if (target.empty()) return false;
  struct stat st;
  return ::stat(target.c_str(), &st) == 0;
}

bool matchLogger(const std::string& name, const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) {
    fallbackLog(fmt::format("match variable ${} failed {}\n", "KVZ_DEBUG_MATCH", re.error()));
    return false;
  }
  return RE2::PartialMatch(name, re);
}

Priority getDefaultLogLevel(const std::string& name) {
  Priority level = kInfo;
  bool hasLevel = IsEnvExists("KVZ_DEBUG_LEVEL");
  if (hasLevel) {
    const char* v = getenv("KVZ_DEBUG_LEVEL");
    std::string_view value = v ? v : "";
    if (value == "disable") level = kDisable;
    else if (value == "fatal") level = kFatal;
    else if (value == "error") level = kError;
    else if (value == "warning") level = kWarning;
    else if (value == "info") level = kInfo;
    else if (value == "debug") level = kDebug;
    else level = kInfo;
  }
  if (!hasLevel && (IsEnvExists("KVZ_DEBUG") || IsFileExist("/var/cache/kvz_debug"))) level = kDebug;
  if (IsEnvExists("KVZ_DEBUG_MATCH")) {
    const char* v = getenv("KVZ_DEBUG_MATCH");
    if (matchLogger(name, v ? v : "")) {
      if (!hasLevel) level = kDebug;
    } else {
      level = kDisable;
    }
  }
  return level;
}

std::unique_ptr<Logger> NewLogger(std::string name) {
  auto l = std::make_unique<Logger>(std::move(name));
  try {
    l->setLevel(getDefaultLogLevel(l->name()));
    l->AddBackendConsole();
    l->AddBackendSyslog();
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
