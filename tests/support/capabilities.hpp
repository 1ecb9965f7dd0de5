// CAP_SETGID in the sets of the calling thread, and a scratch process to
// change it in: a test that drops the capability does so in a child, so
// that the test process keeps its own sets.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.hpp"

namespace support {

// Whether CAP_SETGID is in the permitted set, and so may be made effective.
bool setgidPermitted();
// Whether CAP_SETGID is in the effective set: what the kernel checks now.
bool setgidEffective();
// Puts CAP_SETGID into the effective set or takes it out; false on failure.
bool setSetgidEffective(bool on);

// Where CAP_SETGID is: in the permitted set, in the effective set.
struct SetgidSets {
  bool permitted = false;
  bool effective = false;
  bool operator==(const SetgidSets&) const = default;
};
// Where it is now ({} when the sets cannot be read).
SetgidSets setgidSets();
// Puts it into the two sets or takes it out of them, as sets says; false
// on failure. Out of the permitted set it cannot come back.
bool setSetgid(SetgidSets sets);

// Runs body in a helper process (forkHelper) and gives back the status it
// returned (or -1 when the helper did not exit by itself). Exit codes make
// the steps of a body in a child tell which one went wrong.
template <class Body>
int inChild(Body body) {
  const pid_t pid = forkHelper(body);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace support
