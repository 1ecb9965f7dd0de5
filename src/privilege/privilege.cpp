// The capability through libcap-ng alone: the process's sets are loaded once,
// at the check, into libcap-ng's state; each later step (lowering CAP_SETGID,
// raising it for the setgroups call, giving up every capability) updates that
// state and applies it, which is one capset of the calling thread's
// effective, permitted and inheritable sets. Nothing else in the launcher
// changes them, so the loaded state stays what the thread holds.
#include "privilege/privilege.hpp"

#include <cap-ng.h>

#include <cerrno>
#include <string>

#include "util/sys.hpp"

namespace sentrun::privilege {

namespace {

// libcap-ng reports a failed capset by its return value; the system's reason
// is in errno, or, where libcap-ng refused by itself, taken as EPERM.
Error failed(const std::string& what, int err) { return Error{"failed to " + what + ": " + sysMessage(err != 0 ? err : EPERM)}; }

// Puts CAP_SETGID into the effective set or takes it out, and applies the sets.
bool setSetgidEffective(bool effective) {
  errno = 0;
  if (capng_update(effective ? CAPNG_ADD : CAPNG_DROP, CAPNG_EFFECTIVE, CAP_SETGID) != 0) return false;
  return capng_apply(CAPNG_SELECT_CAPS) == 0;
}

}  // namespace

bool checkCap() {
  // Sets that cannot be read count as not holding it.
  if (capng_get_caps_process() != 0) return false;
  return capng_have_capability(CAPNG_EFFECTIVE, CAP_SETGID) == 1;
}

Status lowerCap() {
  if (!setSetgidEffective(false)) return failed("lower capabilities", errno);
  return {};
}

Status withCapSetgid(const std::function<Status()>& step) {
  if (!setSetgidEffective(true)) {
    const Error why = failed("raise capabilities", errno);
    // What was raised, if anything, is lowered again; the step does not run.
    (void)setSetgidEffective(false);
    return why;
  }
  Status st = step();
  if (!setSetgidEffective(false)) {
    const int err = errno;
    if (st) return failed("lower capabilities", err);
  }
  return st;
}

Status dropCapabilities() {
  errno = 0;
  capng_clear(CAPNG_SELECT_CAPS);
  if (capng_apply(CAPNG_SELECT_CAPS) != 0) return failed("drop capabilities", errno);
  return {};
}

}  // namespace sentrun::privilege
