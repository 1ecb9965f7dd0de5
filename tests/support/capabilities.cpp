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

bool setgidPermitted() {
  __user_cap_data_struct data[2]{};
  return capGet(data) && (data[0].permitted & kSetgid) != 0;
}

bool setgidEffective() {
  __user_cap_data_struct data[2]{};
  return capGet(data) && (data[0].effective & kSetgid) != 0;
}

bool setSetgidEffective(bool on) {
  __user_cap_data_struct data[2]{};
  if (!capGet(data)) return false;
  if (on)
    data[0].effective |= kSetgid;
  else
    data[0].effective &= ~kSetgid;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace support
