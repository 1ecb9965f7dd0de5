// Both questions about the capability go to libcap-ng, which only this file uses.
#include "privilege/privilege.hpp"

#include <cap-ng.h>
#include <linux/capability.h>

#include <cerrno>

#include "util/sys.hpp"

namespace sentrun::privilege {

bool checkCap() {
  // libcap-ng answers from its own copy of the sets, which is empty until it is
  // loaded; load it now so the answer is about what this process holds.
  if (capng_get_caps_process() != 0) return false;
  return capng_have_capability(CAPNG_EFFECTIVE, CAP_SETGID) == 1;
}

Status dropCapabilities() {
  capng_clear(CAPNG_SELECT_CAPS);
  errno = 0;
  if (capng_apply(CAPNG_SELECT_CAPS) != 0)
    return Error{"failed to drop capabilities: " + sysMessage(errno != 0 ? errno : EPERM)};
  return {};
}

}  // namespace sentrun::privilege
