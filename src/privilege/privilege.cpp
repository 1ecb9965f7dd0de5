// The capability: libcap-ng answers whether the launcher holds it, once, at
// the check; every later change (lowering it, raising it for the setgroups
// call, giving up every capability) is one capget and one capset of the
// calling thread's own sets, read afresh for every step, with no copy kept
// in between: a step acts on what the thread holds when it runs. (libcap-ng
// would read the bounding and ambient sets from /proc for each step, which
// no step here looks at.)
#include "privilege/privilege.hpp"

#include <cap-ng.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "util/sys.hpp"

namespace sentrun::privilege {

namespace {

// The effective, permitted and inheritable sets, each in two 32-bit words.
using CapSets = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

// CAP_SETGID lies in the first word.
static_assert(CAP_SETGID < 32);
constexpr uint32_t kSetgid = 1u << CAP_SETGID;

bool readSets(CapSets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, sets) == 0;
}

bool writeSets(CapSets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, sets) == 0;
}

// Puts CAP_SETGID into the effective set or takes it out; every other bit of
// every set stays as the thread holds it now.
bool setSetgidEffective(bool effective) {
  CapSets sets{};
  if (!readSets(sets)) return false;
  sets[0].effective = effective ? sets[0].effective | kSetgid : sets[0].effective & ~kSetgid;
  return writeSets(sets);
}

Error failed(const std::string& what) { return Error{"failed to " + what + ": " + sysMessage(errno != 0 ? errno : EPERM)}; }

}  // namespace

bool checkCap() {
  // The sets are loaded here, once, so that the answer is about what the
  // process holds now; sets that cannot be read count as not holding it.
  if (capng_get_caps_process() != 0) return false;
  return capng_have_capability(CAPNG_EFFECTIVE, CAP_SETGID) == 1;
}

Status lowerCap() {
  errno = 0;
  if (!setSetgidEffective(false)) return failed("lower capabilities");
  return {};
}

Status withCapSetgid(const std::function<Status()>& step) {
  (void)setSetgidEffective(true);
  Status st = step();
  errno = 0;
  if (!setSetgidEffective(false) && st) return failed("lower capabilities");
  return st;
}

Status dropCapabilities() {
  CapSets none{};
  errno = 0;
  if (!writeSets(none)) return failed("drop capabilities");
  return {};
}

}  // namespace sentrun::privilege
