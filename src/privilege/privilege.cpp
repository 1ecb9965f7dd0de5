// Every question about the capability, and every change to it, is one capget
// or capset of the calling thread's own sets. They are read afresh for every
// step, with no copy kept in between: a step acts on what the thread holds
// when it runs.
#include "privilege/privilege.hpp"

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
  CapSets sets{};
  return readSets(sets) && (sets[0].effective & kSetgid) != 0;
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
