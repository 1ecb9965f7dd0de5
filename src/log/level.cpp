#include "log/level.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "log/line.hpp"
#include "log/logger.hpp"
#include "log/pattern.hpp"
#include "util/text.hpp"

extern char** environ;

namespace sentrun::log {

namespace {

// ASCII letters and digits, as the C library's classes are in the C locale,
// which the launcher never leaves. Tested here, they are no symbols that the
// loader has to bind at every start.
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

bool validScheme(std::string_view s) {
  if (s.empty() || !asciiLetter(s[0])) return false;
  for (char c : s)
    if (!asciiLetter(c) && !asciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The path part of a URI, percent-decoded; false when the URI does not parse.
bool uriPath(std::string_view uri, size_t sep, std::string& path) {
  if (!validScheme(uri.substr(0, sep))) return false;
  std::string_view rest = uri.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view raw = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  raw = raw.substr(0, raw.find_first_of("?#"));
  auto decoded = percentDecode(raw);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

// Unanchored search of the pattern in the name; an invalid pattern (or an RE2
// that cannot be loaded) complains and fails.
bool matchLogger(const std::string& name, const std::string& pattern) {
  auto found = searchPattern(name, pattern);
  if (!found) {
    fallbackLog("match variable $KVZ_DEBUG_MATCH failed ", found.error().text + "\n");
    return false;
  }
  return found.value();
}

}  // namespace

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

}  // namespace sentrun::log
