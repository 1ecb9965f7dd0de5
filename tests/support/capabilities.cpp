/*
 * Reads the calling thread's CAP_SETGID from its status file and changes it through the raw capget
 * and capset calls. setgidSets() parses the text afresh on each query, while setSetgid() fetches
 * the full sets, alters one bit in two of them and writes everything back. Nothing is cached.
 */
#include "support/capabilities.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>

#include <cstring>
#include <fstream>
#include <string>
#include <tuple>

namespace support {

namespace {

// Version 3 fills two structs, the first holding capabilities 0 to 31; pid 0 names the calling
// thread.
bool capGet(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &hdr, data) == 0;
}

constexpr unsigned kSetgid = 1u << CAP_SETGID;

}  // namespace

bool setgidPermitted() { return setgidSets().permitted; }

bool setgidEffective() { return setgidSets().effective; }

SetgidSets setgidSets() {
  // What the kernel says of the calling thread, read as the end-to-end tests
  // read the launcher's: the CapPrm and CapEff lines of its status file.
  const std::string path = "/proc/thread-self/status";
  std::ifstream in(path);
  SetgidSets sets;
  bool read[2] = {false, false};
  for (std::string line; std::getline(in, line);) {
    for (auto [name, field, seen] : {std::tuple{"CapPrm:", &sets.permitted, &read[0]},
                                     std::tuple{"CapEff:", &sets.effective, &read[1]}}) {
      if (line.rfind(name, 0) != 0) continue;
      *field = (std::stoull(line.substr(std::strlen(name)), nullptr, 16) >> CAP_SETGID) & 1;
      *seen = true;
    }
  }
  // One line without the other counts as unreadable, so no half-filled answer leaves.
  if (!read[0] || !read[1]) return {};
  return sets;
}

bool setSetgid(SetgidSets sets) {
  __user_cap_data_struct data[2]{};
  // capset replaces whole sets, so the other bits must come from here.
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
