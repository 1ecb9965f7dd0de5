#include "log/line.hpp"
#include "log/logger.hpp"

#include <sys/uio.h>

#include <iterator>
#include <mutex>

#include "util/io.hpp"
#include "util/text.hpp"

namespace sentrun::log {

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string withPosition(std::source_location where, std::string_view text) {
  // Put together piece by piece: every message passes here, and fmt reads a
  // format anew at every call.
  const std::string_view file = baseName(where.file_name());
  std::string out;
  out.reserve(file.size() + 16 + text.size());
  out.append(file).append(1, ':');
  appendDecimal(out, where.line());
  out.append(": ").append(text);
  return out;
}

namespace {

bool isControlByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

}  // namespace

std::string escapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The bytes up to the next control byte go over in one piece.
    size_t run = i;
    while (run < text.size() && !isControlByte(text[run])) ++run;
    out.append(text.substr(i, run - i));
    if (run == text.size()) break;
    auto c = static_cast<unsigned char>(text[run]);
    const char escape[] = {'#', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7))};
    out.append(escape, sizeof escape);
    i = run + 1;
  }
  return out;
}

void fallbackLog(std::string_view text, std::string_view detail, std::source_location where) noexcept {
  static std::mutex lock;
  char number[24];
  const std::string_view digits = decimal(where.line(), number);
  const std::string_view file = baseName(where.file_name());
  const std::string_view last = detail.empty() ? text : detail;
  const bool endsLine = !last.empty() && last.back() == '\n';
  const std::string_view pieces[] = {file, ":", digits, ": ", text, detail, endsLine ? "" : "\n"};
  iovec iov[std::size(pieces)];
  for (size_t i = 0; i < std::size(pieces); ++i) iov[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  std::lock_guard guard(lock);
  // A complaint that cannot be written is lost: there is nowhere else to say so.
  (void)io::writevAll(2, iov, std::size(pieces));
}

}  // namespace sentrun::log
