#include "util/sys.hpp"

#include <sys/auxv.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "util/text.hpp"

namespace sentrun {

std::string sysMessage(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return lowerFirst(strerror_r(errnum, buf, sizeof buf));
}

bool secureExecution() { return ::getauxval(AT_SECURE) != 0; }

Error sysError(std::string_view op, int errnum) {
  if (op.empty()) return Error{sysMessage(errnum)};
  return Error{std::string(op) + ": " + sysMessage(errnum)};
}

Status UniqueFd::close() {
  int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0) return sysError("close", errno);
  return {};
}

}  // namespace sentrun
