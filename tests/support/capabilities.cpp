#include "support/capabilities.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>

namespace support {

namespace {

bool capGet(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &hdr, data) == 0;
}

constexpr unsigned kSetgid = 1u << CAP_SETGID;

}  // namespace

bool setgidPermitted() { return setgidSets().permitted; }

bool setgidEffective() { return setgidSets().effective; }

SetgidSets setgidSets() {
  __user_cap_data_struct data[2]{};
  if (!capGet(data)) return {};
  return {(data[0].permitted & kSetgid) != 0, (data[0].effective & kSetgid) != 0};
}

bool setSetgid(SetgidSets sets) {
  __user_cap_data_struct data[2]{};
  if (!capGet(data)) return false;
  data[0].permitted = sets.permitted ? data[0].permitted | kSetgid : data[0].permitted & ~kSetgid;
  data[0].effective = sets.effective ? data[0].effective | kSetgid : data[0].effective & ~kSetgid;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

bool setSetgidEffective(bool on) {
  SetgidSets sets = setgidSets();
  sets.effective = on;
  return setSetgid(sets);
}

}  // namespace support
