// Every question about the capability, and every change to it, goes to
// libcap-ng, which only this file uses.
#include "privilege/privilege.hpp"

#include <cap-ng.h>
#include <linux/capability.h>

#include <cerrno>
#include <string>

#include "util/sys.hpp"

namespace sentrun::privilege {

namespace {

// Puts CAP_SETGID into the effective set or takes it out, from the sets the
// process holds now (libcap-ng's copy of them is loaded afresh first).
bool setSetgidEffective(capng_act_t action) {
  return capng_get_caps_process() == 0 && capng_update(action, CAPNG_EFFECTIVE, CAP_SETGID) == 0 &&
         capng_apply(CAPNG_SELECT_CAPS) == 0;
}

Error failed(const std::string& what) { return Error{"failed to " + what + ": " + sysMessage(errno != 0 ? errno : EPERM)}; }

}  // namespace

bool checkCap() {
  // libcap-ng answers from its own copy of the sets, which is empty until it is
  // loaded; load it now so the answer is about what this process holds.
  if (capng_get_caps_process() != 0) return false;
  return capng_have_capability(CAPNG_EFFECTIVE, CAP_SETGID) == 1;
}

Status lowerCap() {
  errno = 0;
  if (!setSetgidEffective(CAPNG_DROP)) return failed("lower capabilities");
  return {};
}

Status withCapSetgid(const std::function<Status()>& step) {
  (void)setSetgidEffective(CAPNG_ADD);
  Status st = step();
  errno = 0;
  if (!setSetgidEffective(CAPNG_DROP) && st) return failed("lower capabilities");
  return st;
}

Status dropCapabilities() {
  capng_clear(CAPNG_SELECT_CAPS);
  errno = 0;
  if (capng_apply(CAPNG_SELECT_CAPS) != 0) return failed("drop capabilities");
  return {};
}

}  // namespace sentrun::privilege
