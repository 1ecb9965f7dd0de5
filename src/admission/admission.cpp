#include "admission/admission.hpp"
#include "admission/detail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "log/logger.hpp"
#include "util/sys.hpp"

namespace sentrun::admission {

namespace {

constexpr std::string_view kAllowedDir = "/usr/libexec/kavrin/";
constexpr std::array<std::string_view, 2> kAllowList = {"/usr/bin/quillet", "/usr/bin/quillet-helper"};
constexpr int kMaxLinks = 255;

// Index of the last separator in dest at or after volLen, or -1 when there is none.
long lastSeparator(const std::string& dest, size_t volLen) {
  for (long r = static_cast<long>(dest.size()) - 1; r >= static_cast<long>(volLen); --r) {
    if (dest[static_cast<size_t>(r)] == '/') return r;
  }
  return -1;
}

Result<std::string> readLink(const std::string& path) {
  // Links under /proc report a size of 0, so grow until the target fits.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return sysError("readlink " + path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> getWorkingDir() {
  // glibc allocates a buffer of the right size, so deep directories work too.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return sysError("getcwd", errno);
  return std::string(cwd.get());
}

bool inAllowedPlace(const std::string& absolute) {
  if (absolute.starts_with(kAllowedDir)) return true;
  for (std::string_view entry : kAllowList) {
    if (absolute == entry) return true;
  }
  return false;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // Length of out that a ".." may not eat into: the root, or leading ".." elements kept so far.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> evalSymlinks(const std::string& input) {
  std::string path = input;
  // vol is the part no ".." may climb above: "/" for an absolute path, nothing for a relative one.
  size_t volLen = !path.empty() && path[0] == '/' ? 1 : 0;
  std::string vol = path.substr(0, volLen);
  // dest is the resolved prefix so far: every component in it exists and holds no link.
  std::string dest = vol;
  int linksWalked = 0;

  for (size_t start = volLen, end = volLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;

    const std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem.empty()) break;
    if (elem == ".") continue;
    if (elem == "..") {
      // dest is already link-free, so dropping its last element walks up the real parent.
      long r = lastSeparator(dest, volLen);
      if (r < 0 || std::string_view(dest).substr(static_cast<size_t>(r) + 1) == "..") {
        // No element left to drop (or only ".." elements kept earlier): keep this one.
        if (dest.size() > volLen) dest.push_back('/');
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }

    if (!dest.empty() && dest.back() != '/') dest.push_back('/');
    dest += elem;

    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return sysError("lstat " + dest, errno);
    if (!S_ISLNK(st.st_mode)) {
      // Something other than a directory with more of the path after it. No call
      // failed here (the lstat succeeded), so the error is the bare system text,
      // whether the separator was written by the caller or came from a link.
      if (!S_ISDIR(st.st_mode) && end < path.size()) return Error{sysMessage(ENOTDIR)};
      continue;
    }

    if (++linksWalked > kMaxLinks) return Error{"EvalSymlinks: too many links"};
    auto link = readLink(dest);
    if (!link) return link.error();
    const std::string& target = link.value();

    // Walk the target next, followed by whatever was left of the path.
    path = target + path.substr(end);
    if (!target.empty() && target[0] == '/') {
      dest = "/";
      vol = "/";
      volLen = 1;
      end = 1;
    } else {
      // A relative target replaces the link's own element.
      long r = lastSeparator(dest, volLen);
      dest = r < 0 ? vol : dest.substr(0, static_cast<size_t>(r));
      end = 0;
    }
  }
  return cleanPath(dest);
}

bool isLinkFree(const std::string& absolute) {
  if (absolute.empty() || absolute[0] != '/') return false;
  auto again = evalSymlinks(absolute);
  return again && again.value() == absolute;
}

std::optional<AdmittedPath> isInAllowPath(const std::string& commandPath) {
  auto& log = log::logger();
  auto resolved = evalSymlinks(commandPath);
  if (!resolved) {
    log.Warning(resolved.error());
    return std::nullopt;
  }
  std::string absolute = std::move(resolved).value();
  if (absolute.empty() || absolute[0] != '/') {
    auto cwd = getWorkingDir();
    if (!cwd) {
      log.Warning(cwd.error());
      return std::nullopt;
    }
    absolute = cleanPath(cwd.value() + "/" + absolute);
  }

  if (!inAllowedPlace(absolute)) return std::nullopt;
  // The walk of a relative path looked things up against a working directory
  // that the caller can move at any moment, and getcwd ran later still, so the
  // absolute string may name a file the walk never saw (a link out of the
  // allowed directory, say). Walking that string once more and admitting it
  // only when it holds no link closes the gap: the directories above a file
  // in the allowed places belong to root, so it is the file that is started.
  if (!isLinkFree(absolute)) return std::nullopt;
  return AdmittedPath{absolute};
}

}  // namespace sentrun::admission
