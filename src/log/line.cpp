#include "log/line.hpp"

#include <fmt/format.h>

#include <mutex>

#include "util/io.hpp"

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

void fallbackLog(std::string_view text, std::source_location where) {
  static std::mutex lock;
  std::string line = withPosition(where, text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard guard(lock);
  // A complaint that cannot be written is lost: there is nowhere else to say so.
  (void)io::writeAll(2, line);
}

}  // namespace sentrun::log
