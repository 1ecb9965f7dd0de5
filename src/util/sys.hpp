// System helpers shared by every module: errno texts and owned descriptors.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>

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
