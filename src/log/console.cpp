#include "log/console.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string_view>

#include "log/level.hpp"
#include "log/line.hpp"
#include "util/io.hpp"

namespace sentrun::log {

namespace {

// "Mon D HH:MM:SS host name[pid]:" for the console's system-log style.
std::string getSyslogPrefix(const std::string& name) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char host[256] = "";
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';
  return fmt::format("{} {} {:02}:{:02}:{:02} {} {}[{}]:", kMonthNames[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, host, name, getpid());
}

class BackendConsole final : public Backend {
 public:
  BackendConsole(std::string name, int fd) : name_(std::move(name)), fd_(fd) {
    syslogMode_ = IsEnvExists("KVZ_DEBUG_CONSOLE");
  }
  Status close() override { return {}; }
  Status log(Priority level, const Message& msg) override {
    auto tag = levelTag(level);
    if (tag.empty()) return levelError();
    std::string line;
    if (syslogMode_) {
      line = getSyslogPrefix(name_);
      line.push_back(' ');
    }
    line.append(tag);
    line.push_back(' ');
    // No control byte of the text reaches the terminal as it is: a carriage
    // return, an escape sequence or a line feed from outside would rewrite
    // or fake what the reader sees. One final line end stays the line's own
    // (the message then ends in an empty line), and the caller trace keeps
    // one line per frame.
    std::string_view text = msg.text;
    const bool endsLine = !text.empty() && text.back() == '\n';
    if (endsLine) text.remove_suffix(1);
    line.append(escapeControlBytes(text));
    if (endsLine) line.push_back('\n');
    line.append(msg.trace);
    line.push_back('\n');
    std::lock_guard lock(consoleLock());
    // One request for the whole line, so that lines of concurrent callers
    // never mix; a line that cannot be written is lost.
    (void)io::writeAll(fd_, line);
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

}  // namespace

std::unique_ptr<Backend> newBackendConsole(const std::string& name, int fd) {
  return std::make_unique<BackendConsole>(name, fd);
}

}  // namespace sentrun::log
