#include "log/line.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace sentrun::log {

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string withPosition(std::source_location where, std::string_view text) {
  return fmt::format("{}:{}: {}", baseName(where.file_name()), where.line(), text);
}

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += '#';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    } else {
      out += ch;
    }
  }
  return out;
}

void writeLine(int fd, std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void fallbackLog(std::string_view text, std::source_location where) {
  static std::mutex lock;
  std::string line = withPosition(where, text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard guard(lock);
  writeLine(2, line);
}

}  // namespace sentrun::log
