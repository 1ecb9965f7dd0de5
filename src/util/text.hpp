// Small byte-level text helpers that several modules read input with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sentrun {

// The value of one hexadecimal digit (either letter case), or -1.
int hexDigit(char c);

// The text with every %xx escape decoded, or nullopt when a '%' is not
// followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

// The value in decimal, written into buf.
std::string_view decimal(long long value, char (&buf)[24]);
// Appends the value in decimal.
void appendDecimal(std::string& out, long long value);

// The text with its first letter lowered, the way every system message reads
// in the log ("no such file or directory").
std::string lowerFirst(std::string text);

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when the bytes there
// are not one.
size_t utf8SeqLen(std::string_view s, size_t i);

// The code point of the well-formed UTF-8 sequence at s[i], with its length
// in len; len is 0 when the bytes there are not one.
char32_t decodeUtf8(std::string_view s, size_t i, size_t& len);

}  // namespace sentrun
