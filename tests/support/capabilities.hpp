// CAP_SETGID in the sets of the calling thread, and a scratch process to
// change it in: a test that drops the capability does so in a child, so
// that the test process keeps its own sets.
#pragma once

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
