/*
 * Converts between raw bytes and values: hexadecimal digits, percent escapes, decimal numbers and
 * UTF-8. Malformed input is reported through the result, not by an exception. Percent decoding
 * builds on the digit lookup, and UTF-8 decoding on the length check, which alone decides what is
 * well formed.
 */
#include "util/text.hpp"

#include <charconv>
#include <iterator>

namespace sentrun {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text, so a final "%4" is refused; "%41" gives 4 * 16 + 1 =
    // 65, 'A'.
    int hi = i + 2 < text.size() ? hexDigit(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The view points into buf, without a terminating NUL, and is valid only while buf is.
std::string_view decimal(long long value, char (&buf)[24]) {
  return {buf, static_cast<size_t>(std::to_chars(std::begin(buf), std::end(buf), value).ptr - buf)};
}

void appendDecimal(std::string& out, long long value) {
  char digits[24];
  out.append(decimal(value, digits));
}

std::string lowerFirst(std::string text) {
  // ASCII only, as tolower is in the C locale, which the launcher never leaves.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

size_t utf8SeqLen(std::string_view s, size_t i) {
  // Past the end reads as -1, which no range below accepts, so a truncated sequence gives 0.
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  int c = at(0);
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  if (c < 0x80) return c < 0 ? 0 : 1;
  if (in(c, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  if (in(c, 0xE0, 0xEF)) {
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F a surrogate.
    int lo = c == 0xE0 ? 0xA0 : 0x80;
    int hi = c == 0xED ? 0x9F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(c, 0xF0, 0xF4)) {
    int lo = c == 0xF0 ? 0x90 : 0x80;
    int hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

char32_t decodeUtf8(std::string_view s, size_t i, size_t& len) {
  len = utf8SeqLen(s, i);
  // A NUL byte also returns 0, but with len 1.
  if (len == 0) return 0;
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace sentrun
