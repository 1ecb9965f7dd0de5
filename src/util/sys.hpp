// System helpers shared by every module: errno texts and owned descriptors.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace sentrun {

// The C library's message for an errno, first letter lowered
// ("no such file or directory"), as every system error reads in the log.
std::string sysMessage(int errnum);

// An Error whose text is "<op>: <system message>", or the bare message when op is empty.
Error sysError(std::string_view op, int errnum);

// True when the launcher runs in secure-execution mode: started through a
// file capability or set-id bit, by a caller who does not hold what it
// grants. The caller's environment must then steer nothing privileged.
bool secureExecution();

// The most room a user or group database answer may take.
inline constexpr size_t kMaxLookupBuffer = 1 << 20;

// Calls lookup(buffer, size), a reentrant user or group database lookup
// (getpwuid_r, getgrnam_r), with room that starts where sysconf(sizeHint)
// suggests and doubles while the lookup answers ERANGE, up to
// kMaxLookupBuffer. Gives the lookup's last answer: 0, an errno, or ERANGE
// when the answer needs more room than that.
template <class Lookup>
int lookupWithRoom(int sizeHint, std::vector<char>& buffer, Lookup&& lookup) {
  const long suggested = ::sysconf(sizeHint);
  buffer.resize(suggested > 0 && static_cast<size_t>(suggested) <= kMaxLookupBuffer ? static_cast<size_t>(suggested)
                                                                                     : 1024);
  for (;;) {
    const int rc = lookup(buffer.data(), buffer.size());
    if (rc != ERANGE || buffer.size() * 2 > kMaxLookupBuffer) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Written here, not in sys.cpp: util/io owns descriptors through this class
  // and uses nothing of sys.cpp, so that the child-side library can compile
  // it in alone.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result; the descriptor is gone either way.
  Status close();

 private:
  int fd_ = -1;
};

}  // namespace sentrun
